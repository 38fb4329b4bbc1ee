// The macOS tools that qv-macos stands in for, one row each: the tool's macOS path and its
// handler, which says whether a call has a form the daemon issues.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/macos/ip.h"

namespace qv::macos {

// A tool's answer from its state, for calls no script rule took.
struct Answer {
  std::string out{};
  std::string err{};
  int exit = 0;
};

struct Tool {
  // The path on a Mac; the tool folder holds a link to qv-macos at the same path below it.
  std::string_view path;
  // Whether the tool takes input on standard input (rule sets); others never read it.
  bool reads_stdin = false;
  // "" when the daemon issues calls of this form; otherwise why the call is refused.
  std::string (*check)(const std::vector<std::string>& args) = nullptr;
  // Translate mode: carries a checked call out inside the caller's namespace.
  Translation (*translate)(const ToolCall& call) = nullptr;
  // Answers calls that no rule took from the folder's standin/state (read-only); null: such
  // calls fail for want of a rule.
  Answer (*answer)(const std::string& state_dir, const std::vector<std::string>& args) = nullptr;
  // Translate mode: its calls keep no state of their own, so they reach ip without waiting for
  // each other (the kernel takes each change whole); the others run one at a time.
  bool concurrent = false;
};

// Every tool, in a fixed order.
const std::vector<Tool>& Tools();

// The tool whose macOS path ends argv0, and the folder before it (non-empty); null when argv0
// names no tool below a folder.
const Tool* FindTool(std::string_view argv0, std::string* folder);

// Handlers, one file each.
std::string CheckRoute(const std::vector<std::string>& args);
std::string CheckIfconfig(const std::vector<std::string>& args);
std::string CheckIoreg(const std::vector<std::string>& args);
Answer AnswerIoreg(const std::string& state_dir, const std::vector<std::string>& args);
std::string CheckScutil(const std::vector<std::string>& args);
std::string CheckNetworksetup(const std::vector<std::string>& args);
std::string CheckIpconfig(const std::vector<std::string>& args);
std::string CheckSysctl(const std::vector<std::string>& args);
std::string CheckPfctl(const std::vector<std::string>& args);
std::string CheckDscacheutil(const std::vector<std::string>& args);
std::string CheckKillall(const std::vector<std::string>& args);

}  // namespace qv::macos
