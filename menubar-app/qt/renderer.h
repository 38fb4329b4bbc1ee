// Turns the panel's view tree into widgets and keeps them across rebuilds: each render matches
// the new tree against the widgets of the last one by identity (a node's path of ids from the
// root), changes only what differs and makes widgets only for nodes that are new. A focused
// field keeps its text, cursor and focus, an open picker stays open and the scroll position
// stays where it was, however often the tree is rebuilt.
//
// Inputs are controlled: a click, a choice or an edit goes to the node's action and the widget
// then shows what the tree says again, so a toggle whose model did not change snaps back.
#pragma once

#include <QPointer>
#include <QScrollArea>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "menubar-app/core/view_tree.h"

namespace qv::app::qt {

class Renderer {
 public:
  Renderer();
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // What a window shows: the tree's widgets in a scroll area that scrolls when the panel is
  // taller than the room it is given.
  QScrollArea* widget() const { return scroll_; }
  // The root node's widget; null before the first render.
  QWidget* content() const;

  // Matches tree against what is on screen and updates the widgets; the tree is not kept.
  // Called from within an action (a synchronous rebuild), it runs once that render is done.
  void render(const view::ViewNode& tree);

  // The size the panel asks for: its content's, with the height at most maxHeight (and the
  // scroll bar's width added when it then scrolls).
  QSize preferredSize(int maxHeight) const;

  // The widget of the node at this identity path (view::childPath from the root, "" for the
  // root itself), or null.
  QWidget* widgetAt(std::string_view path) const;

 private:
  struct Mounted;
  enum class Type : uint8_t;

  std::shared_ptr<Mounted> create(const view::ViewNode& n, const Mounted* parent, QWidget* host);
  void update(const std::shared_ptr<Mounted>& m, const view::ViewNode& n, const Mounted* parent);
  void apply(const std::shared_ptr<Mounted>& m, const view::ViewNode* old, const view::ViewNode& n,
             const Mounted* parent);
  void reconcileChildren(Mounted& m, const std::vector<view::ViewNode>& kids, QWidget* host);
  void place(Mounted& m);
  void unmount(Mounted& m);
  void connectInput(const std::shared_ptr<Mounted>& m);

  QPointer<QScrollArea> scroll_;
  std::shared_ptr<Mounted> root_;
  bool rendering_ = false;
  std::optional<view::ViewNode> pending_;
};

}  // namespace qv::app::qt
