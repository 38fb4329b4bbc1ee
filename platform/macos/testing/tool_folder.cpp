#include "platform/macos/testing/tool_folder.h"

#include <stdlib.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/macos/folder.h"

#ifndef QV_MACOS_PATH
#error "QV_MACOS_PATH must name the qv-macos binary"
#endif

namespace qv::macos::testing {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

std::string ReadText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Writes to a sibling ".tmp" file and renames it over the target, so a reader never sees a
// half-written file. The inner scope closes the stream so the text is flushed before the rename.
void WriteText(const fs::path& p, const std::string& text) {
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
  }
  fs::rename(tmp, p);
}

// A missing file reads as empty text and gives an empty vector. A line that is not a JSON object
// is reported as a test failure and skipped, and parsing goes on with the next line.
std::vector<json::object> JsonLines(const fs::path& p) {
  std::vector<json::object> out;
  std::istringstream lines(ReadText(p));
  std::string line;
  while (std::getline(lines, line)) {
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    if (ec || !v.is_object()) {
      ADD_FAILURE() << p << " holds a line that is not a JSON object";
      continue;
    }
    out.push_back(v.as_object());
  }
  return out;
}

}  // namespace

ToolFolder::ToolFolder() {
  // mkdtemp replaces the XXXXXX in place, which is why the buffer of tmpl is passed.
  std::string tmpl = (fs::temp_directory_path() / "qv-tools.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a tool folder";
    // root_ stays empty here, so the destructor does nothing.
    return;
  }
  root_ = tmpl;
  if (Error err = MakeToolFolder(root_.string(), QV_MACOS_PATH, "record"); !err.ok()) {
    ADD_FAILURE() << err.message();
  }
  // With no rules added yet, this writes an empty rule list so the script exists from the start.
  WriteRules();
}

ToolFolder::~ToolFolder() {
  if (root_.empty()) return;
  // Refusals the test never collected with TakeRefusals are reported as failures here.
  std::vector<std::string> left = TakeRefusals();
  for (const auto& r : left) ADD_FAILURE() << "the stand-in refused a call: " << r;
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::string ToolFolder::Tool(std::string_view mac_path) const {
  // relative_path drops the leading "/", so "/usr/sbin/sysctl" maps to root_/usr/sbin/sysctl.
  return (root_ / fs::path(mac_path).relative_path()).string();
}

std::string ToolFolder::StateFile(std::string_view name) const {
  return (root_ / "standin" / "state" / name).string();
}

void ToolFolder::Add(Rule rule) {
  rules_.push_back(std::move(rule));
  WriteRules();
}

void ToolFolder::Reply(std::vector<std::string> argv, std::string stdout_text, int exit,
                       std::string stderr_text) {
  // Builds an exact-argv rule (prefix false) with times 0, so the rule is written without a
  // "times" limit.
  Add(Rule{std::move(argv), false, std::move(stdout_text), std::move(stderr_text), exit, 0});
}

void ToolFolder::WriteRules() const {
  json::array rules;
  for (const auto& r : rules_) {
    json::object o;
    json::array argv;
    for (const auto& a : r.argv) argv.emplace_back(a);
    // Prefix rules are written under "argv_prefix" and exact rules under "argv".
    o[r.prefix ? "argv_prefix" : "argv"] = argv;
    // A times value of zero or less is left out of the JSON.
    if (r.times > 0) o["times"] = r.times;
    o["stdout"] = r.stdout_text;
    o["stderr"] = r.stderr_text;
    o["exit"] = r.exit;
    rules.push_back(o);
  }
  json::object doc;
  doc["rules"] = rules;
  WriteScript(json::serialize(doc));
}

void ToolFolder::WriteScript(const std::string& json_text) const {
  WriteText(root_ / "standin" / "script.json", json_text);
}

void ToolFolder::SetMode(const std::string& mode) const {
  WriteText(root_ / "standin" / "mode", mode + "\n");
}

void ToolFolder::SetPlatformUUID(const std::optional<std::string>& uuid) const {
  const fs::path p = root_ / "standin" / "state" / "IOPlatformUUID";
  // nullopt deletes the file, and a missing file is ignored.
  if (uuid) {
    WriteText(p, *uuid);
  } else {
    std::error_code ec;
    fs::remove(p, ec);
  }
}

std::vector<LoggedCall> ToolFolder::Calls() const {
  std::vector<LoggedCall> out;
  for (const auto& o : JsonLines(root_ / "standin" / "log.jsonl")) {
    LoggedCall c;
    // argv starts with the tool name, followed by the string entries of "args". Entries that are
    // not strings are dropped.
    if (auto* t = o.if_contains("tool"); t && t->is_string()) c.argv.emplace_back(t->as_string());
    if (auto* a = o.if_contains("args"); a && a->is_array()) {
      for (const auto& e : a->as_array()) {
        if (e.is_string()) c.argv.emplace_back(e.as_string());
      }
    }
    if (auto* s = o.if_contains("stdin"); s && s->is_string())
      c.input = std::string(s->as_string());
    if (auto* r = o.if_contains("rule"); r && r->is_int64())
      c.rule = static_cast<int>(r->as_int64());
    if (auto* e = o.if_contains("exit"); e && e->is_int64())
      c.exit = static_cast<int>(e->as_int64());
    if (auto* r = o.if_contains("refused"); r && r->is_string())
      c.refused = std::string(r->as_string());
    // Each entry of "ip" becomes one argument list. An entry that is not an object, or has no
    // "args" array, gives an empty list.
    if (auto* ip = o.if_contains("ip"); ip && ip->is_array()) {
      for (const auto& run : ip->as_array()) {
        std::vector<std::string> args;
        const json::value* a = run.is_object() ? run.as_object().if_contains("args") : nullptr;
        if (a && a->is_array()) {
          for (const auto& e : a->as_array()) {
            if (e.is_string()) args.emplace_back(e.as_string());
          }
        }
        c.ip.push_back(std::move(args));
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::vector<std::string>> ToolFolder::argvs() const {
  std::vector<std::vector<std::string>> out;
  for (auto& c : Calls()) out.push_back(std::move(c.argv));
  return out;
}

std::vector<std::string> ToolFolder::TakeRefusals() {
  fs::path p = root_ / "standin" / "refused";
  std::vector<std::string> out;
  if (!fs::exists(p)) return out;
  for (const auto& o : JsonLines(p)) {
    std::string text;
    if (auto* t = o.if_contains("tool"); t && t->is_string()) text = std::string(t->as_string());
    if (auto* a = o.if_contains("args"); a && a->is_array()) {
      for (const auto& e : a->as_array()) {
        if (e.is_string()) text += " " + std::string(e.as_string());
      }
    }
    if (auto* r = o.if_contains("reason"); r && r->is_string()) {
      text += ": " + std::string(r->as_string());
    }
    out.push_back(std::move(text));
  }
  // Deleting the file means the next call returns only newer refusals. Without an error_code, this
  // remove throws if it fails.
  fs::remove(p);
  return out;
}

void ToolFolder::ClearLog() const {
  std::error_code ec;
  fs::remove(root_ / "standin" / "log.jsonl", ec);
}

}  // namespace qv::macos::testing
