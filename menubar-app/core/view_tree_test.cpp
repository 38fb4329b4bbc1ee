#include "menubar-app/core/view_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "menubar-app/core/view_testing.h"

namespace qv::app::view {
namespace {

struct Row {
  std::string id;
  std::string name;
};

// A small panel-like tree: a header, an optional notice, a keyed list with a button per row, a
// group of several pieces and a keyed footer.
struct Model {
  bool notice = false;
  bool locked = false;
  std::vector<Row> rows;
  std::vector<std::string> pressed;
};

ViewNode build(Model& m) {
  return VStack(HStack(Label("Title", "shield.lefthalf.filled").font(Font::headline), Spacer()),
                If(m.notice, [] { return Text("Notice").foreground(Color::orange); }),
                ForEach(
                    m.rows, [](const Row& r) { return r.id; },
                    [&](const Row& r) {
                      return HStack(Text(r.name).lineLimit(1), Spacer(),
                                    Button("Open", [&m, id = r.id] { m.pressed.push_back(id); }))
                          .alignment(Alignment::top);
                    }),
                Group(Divider(), Text("Group end"),
                      ForEach(
                          m.rows, [](const Row& r) { return r.id; },
                          [](const Row& r) { return Text("also " + r.name); })),
                VStack(Button("Quit", [&m] { m.pressed.push_back("quit"); })).key("footer"),
                If(m.notice, [] { return Group(Text("Warning"), Text("Details")); }))
      .alignment(Alignment::leading)
      .spacing(10)
      .disabled(m.locked);
}

TEST(ViewTree, IdentityIsTheSlotPathWithRowIdsAndKeysWhateverElseIsShown) {
  Model m;
  m.rows = {{"a", "alpha"}, {"b", "beta"}};
  struct Case {
    bool notice;
    std::vector<Row> rows;
    std::string path;
    std::string text;  // a text of the node at path or below it
  };
  const std::vector<Case> cases = {
      {false, m.rows, "/0/0", "Title"},
      {true, m.rows, "/1", "Notice"},
      // The absent notice keeps its slot: the rows stay at slot 2 either way.
      {false, m.rows, "/2#a/0", "alpha"},
      {true, m.rows, "/2#a/0", "alpha"},
      // A row keeps its identity when the list is reordered or shrinks around it.
      {false, {{"b", "beta"}, {"a", "alpha"}}, "/2#a/0", "alpha"},
      {false, {{"b", "beta"}}, "/2#b/0", "beta"},
      // Group pieces sit below the group's slot, not at their place in the parent.
      {false, {}, "/3.1", "Group end"},
      {true, m.rows, "/3.1", "Group end"},
      // Rows inside a group: below the group's slot and the rows' own.
      {false, {{"b", "beta"}, {"a", "alpha"}}, "/3.2#a", "also alpha"},
      {false, {}, "/@footer/0", "Quit"},
      {true, {}, "/5.1", "Details"},
  };
  for (const Case& c : cases) {
    Model mm;
    mm.notice = c.notice;
    mm.rows = c.rows;
    ViewNode tree = build(mm);
    Found f = findPath(tree, c.path);
    ASSERT_TRUE(f) << c.path << " notice=" << c.notice << "\n" << dump(tree);
    EXPECT_EQ(f.node->text, c.text) << c.path;
    EXPECT_EQ(f.path, c.path);
  }

  // The path findAll reports is the same identity the builder gave.
  Model mm;
  mm.rows = m.rows;
  ViewNode tree = build(mm);
  std::vector<std::string> paths;
  for (const Found& f : findAll(tree, [](const ViewNode& n) { return n.kind == Kind::button; })) {
    paths.push_back(f.path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/2#a/2", "/2#b/2", "/@footer/0"}));
  EXPECT_EQ(rowId(tree.children[1]), "a");
  EXPECT_EQ(rowId(tree.children[0]), "");
  EXPECT_FALSE(findPath(tree, "/2#c"));
  EXPECT_FALSE(findPath(tree, "/9"));
}

TEST(ViewTree, DumpPrintsEveryKindAndPropertyInOneFixedForm) {
  bool on = true;
  std::string code = "abc";
  ViewNode tree =
      VStack(HStack(Label("Quorvalen", "shield.lefthalf.filled").font(Font::headline), Spacer(),
                    Picker("Language", "chinese",
                           {{"system", "system", "跟随系统"},
                            {"chinese", "chinese", "简体中文"},
                            {"english", "english", "English"}},
                           [](const std::string&) {})
                        .labelHidden()
                        .width(120)),
             HStack(ProgressView().small(), Text("EXIT verified · nyc").font(Font::headline))
                 .spacing(7)
                 .padding(9)
                 .fillWidth(Alignment::leading)
                 .background(Card{Color::green, 0.1, 9}),
             Grid(GridRow(Text("State").foreground(Color::secondary), Text("Running")),
                  GridRow(Text("This device").foreground(Color::secondary),
                          Text("100.64.0.1  mac").lineLimit(1)))
                 .alignment(Alignment::leading)
                 .spacing(12)
                 .rowSpacing(5),
             Divider(),
             HStack(Button("✓ EXIT verified", [] {}).routeStyle({true, Color::green}),
                    Button("Use DIRECT", [] {}).routeStyle({false, Color::blue}).disabled(true)),
             SecureField("quorvalen-xxxx-xxxx-xxxx", code, [](const std::string&) {}),
             Button("Complete setup", [] {}).shortcut(Shortcut::defaultAction),
             Checkbox("Automatic updates", on, [](bool) {}),
             HStack(Circle(Color::green).width(9).height(9),
                    Text("v1.2").font(Font::caption).accessibilityLabel("Version 1.2"),
                    Image("wifi.slash").foreground(Color::secondary)),
             Text("error: \"x\"\tline\nnext \\ \x7f\xc2\x85 \xff end").selectable())
          .alignment(Alignment::leading)
          .spacing(10)
          .padding(Insets{5, 10, 5, 10})
          .width(430);
  const std::string want =
      R"(vstack alignment=leading spacing=10 padding=5,10,5,10 width=430
  hstack alignment=center
    label "Quorvalen" symbol=shield.lefthalf.filled font=headline
    spacer
    picker "Language" selection="chinese" width=120 label-hidden
      entry #"system" "跟随系统" tag="system"
      entry #"chinese" "简体中文" tag="chinese" selected
      entry #"english" "English" tag="english"
  hstack alignment=center spacing=7 padding=9 fill-width=leading background=card(green,0.1,9)
    progress small
    text "EXIT verified · nyc" font=headline
  grid alignment=leading spacing=12 row-spacing=5
    row
      text "State" color=secondary
      text "Running"
    row
      text "This device" color=secondary
      text "100.64.0.1  mac" line-limit=1
  divider
  hstack alignment=center
    button "✓ EXIT verified" style=route(selected,green)
    button "Use DIRECT" style=route(unselected,blue) disabled
  secure-field "quorvalen-xxxx-xxxx-xxxx" value="abc"
  button "Complete setup" shortcut=default-action
  checkbox "Automatic updates" on
  hstack alignment=center
    circle width=9 height=9 fill=green
    text "v1.2" font=caption accessibility-label="Version 1.2"
    image symbol=wifi.slash color=secondary
  text "error: \"x\"\tline\nnext \\ \u{7f}\u{85} \x{ff} end" selectable
)";
  EXPECT_EQ(dump(tree), want);
}

TEST(ViewTree, DumpShowsRowIdsAndKeysAndFollowsTheModel) {
  Model m;
  m.rows = {{"100.64.0.2|nyc", "nyc"}, {"id \"q\"", "quoted"}};
  const std::string before = dump(build(m));
  EXPECT_EQ(before, R"(vstack alignment=leading spacing=10
  hstack alignment=center
    label "Title" symbol=shield.lefthalf.filled font=headline
    spacer
  hstack #"100.64.0.2|nyc" alignment=top
    text "nyc" line-limit=1
    spacer
    button "Open"
  hstack #"id \"q\"" alignment=top
    text "quoted" line-limit=1
    spacer
    button "Open"
  divider
  text "Group end"
  text #"100.64.0.2|nyc" "also nyc"
  text #"id \"q\"" "also quoted"
  vstack @footer alignment=center
    button "Quit"
)");
  // Built again from the same model: the same text, byte for byte.
  EXPECT_EQ(dump(build(m)), before);
  m.notice = true;
  m.locked = true;
  const std::string after = dump(build(m));
  EXPECT_NE(after.find("vstack alignment=leading spacing=10 disabled\n"), std::string::npos);
  EXPECT_NE(after.find("\n  text \"Notice\" color=orange\n  hstack #\"100.64.0.2|nyc\""),
            std::string::npos)
      << after;
}

TEST(ViewTree, HelpersFindAndActLikeAUserAndRefuseWhatAUserCannotDo) {
  Model m;
  m.rows = {{"a", "alpha"}, {"b", "beta"}};
  ViewNode tree = build(m);

  // Two buttons share a label: a row found by id narrows the click to its own.
  Found row = findRow(tree, "b");
  ASSERT_TRUE(row);
  EXPECT_EQ(row.path, "/2#b");
  EXPECT_TRUE(click(*row.node, "Open"));
  EXPECT_TRUE(click(tree, "Quit"));
  EXPECT_EQ(m.pressed, (std::vector<std::string>{"b", "quit"}));

  EXPECT_TRUE(findText(tree, "Title"));  // labels count as text
  EXPECT_FALSE(findText(tree, "Open"));  // buttons do not
  EXPECT_FALSE(findText(tree, "Titl"));
  EXPECT_FALSE(click(tree, "Missing"));

  // Disabled on an ancestor: nothing inside can be pressed.
  m.locked = true;
  m.pressed.clear();
  tree = build(m);
  EXPECT_TRUE(findButton(tree, "Quit").disabled);
  EXPECT_FALSE(click(tree, "Quit"));
  EXPECT_TRUE(m.pressed.empty());

  // Toggle, choose and type hand the new value to the node's action.
  std::vector<std::string> got;
  ViewNode form = VStack(
      Checkbox("Auto", false, [&](bool v) { got.push_back(v ? "on" : "off"); }),
      Picker("Exit", "", {{"1", "nyc", "nyc (100.64.0.2)"}, {"2", "lon", "lon (100.64.0.3)"}},
             [&](const std::string& tag) { got.push_back("pick " + tag); }),
      SecureField("code", "", [&](const std::string& t) { got.push_back("type " + t); }),
      SecureField("locked", "", [&](const std::string& t) { got.push_back(t); }).disabled(true),
      Button("No action", nullptr));
  EXPECT_TRUE(toggle(form, "Auto"));
  EXPECT_TRUE(choose(form, "Exit", "lon"));
  EXPECT_FALSE(choose(form, "Exit", "2"));  // entries are chosen by tag, not by id
  EXPECT_TRUE(type(form, "code", "quorvalen-abcd"));
  EXPECT_FALSE(type(form, "locked", "x"));
  EXPECT_FALSE(click(form, "No action"));
  EXPECT_EQ(got, (std::vector<std::string>{"on", "pick lon", "type quorvalen-abcd"}));
}

// The panel at a thousand peers: every peer a row of seven nodes with two buttons and an entry
// in the picker. It is rebuilt every two seconds, and the golden tests dump it.
TEST(ViewTree, AThousandPeerPanelIsBuiltAndDumped) {
  struct P {
    std::string id, name, ip;
  };
  std::vector<P> peers;
  for (int i = 0; i < 1000; ++i) {
    std::string ip = "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    std::string name = "peer-number-" + std::to_string(i);
    peers.push_back({ip + "|" + name, name, ip});
  }
  int opened = 0;
  auto make = [&] {
    std::vector<PickerEntry> entries;
    entries.reserve(peers.size());
    for (const P& p : peers) entries.push_back({p.id, p.name, p.name + " (" + p.ip + ")"});
    return VStack(
               Picker("Exit device", peers[3].name, std::move(entries), [](const std::string&) {}),
               ForEach(
                   peers, [](const P& p) { return p.id; },
                   [&](const P& p) {
                     return HStack(
                         VStack(Text(p.name).lineLimit(1), Text(p.ip + " · linux")
                                                               .font(Font::caption)
                                                               .foreground(Color::secondary))
                             .alignment(Alignment::leading)
                             .spacing(2),
                         Spacer(), Button("SSH", [&opened, &p] { opened += !p.ip.empty(); }),
                         Button("VNC", [&opened, &p] { opened += !p.ip.empty(); }));
                   }),
               Text("The target service must already be enabled.").font(Font::caption))
        .alignment(Alignment::leading)
        .spacing(10)
        .padding(14)
        .width(430);
  };
  // Its speed is the panel benchmark's (bench/app_panel_bench); here the whole tree is there and
  // its last row still acts.
  EXPECT_GT(dump(make()).size(), 1000u * 100);
  ViewNode tree = make();
  EXPECT_TRUE(click(*findRow(tree, peers[999].id).node, "VNC"));
  EXPECT_EQ(opened, 1);
}

}  // namespace
}  // namespace qv::app::view
