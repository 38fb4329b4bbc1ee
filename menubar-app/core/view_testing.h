// What tests read and drive a view tree with: a text dump that golden files compare against, and
// helpers that find nodes and act on them as a user would.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "menubar-app/core/view_tree.h"

namespace qv::app::view {

// One node per line, indented two spaces a level: the kind, a keyed row's id or an explicit key,
// the node's text in quotes, then the properties that differ from their defaults in a fixed
// order. Texts are printed as they are (UTF-8), with quotes, backslashes, control characters and
// invalid bytes escaped, so every dump is one line per node and the same tree always dumps the
// same.
std::string dump(const ViewNode& root);

struct Found {
  const ViewNode* node = nullptr;
  std::string path;       // identity path from the root
  bool disabled = false;  // the node or one of its ancestors is disabled
  explicit operator bool() const { return node != nullptr; }
};

// Every node, in document order, for which pred holds.
std::vector<Found> findAll(const ViewNode& root, const std::function<bool(const ViewNode&)>& pred);
// The first such node; an empty Found when there is none.
Found find(const ViewNode& root, const std::function<bool(const ViewNode&)>& pred);
// A text or label whose text is exactly text.
Found findText(const ViewNode& root, std::string_view text);
Found findButton(const ViewNode& root, std::string_view label);
// The row of a keyed list with this id (the first, should ids repeat).
Found findRow(const ViewNode& root, std::string_view id);
Found findPath(const ViewNode& root, std::string_view path);

// Act on the first node that matches as a user would, failing (and doing nothing) when it is
// missing, disabled or has no action; scope narrows the search to a subtree (a row found by
// findRow).
::testing::AssertionResult click(const ViewNode& scope, std::string_view buttonLabel);
::testing::AssertionResult toggle(const ViewNode& scope, std::string_view checkboxLabel);
// Chooses the entry with tag in the picker with this label; failing when no entry has the tag.
::testing::AssertionResult choose(const ViewNode& scope, std::string_view pickerLabel,
                                  std::string_view tag);
// Replaces the text of the secure field with this placeholder.
::testing::AssertionResult type(const ViewNode& scope, std::string_view placeholder,
                                std::string_view text);

}  // namespace qv::app::view
