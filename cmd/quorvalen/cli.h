// The command-line client: status, exit choice and name lookups through the daemon's local API.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace qv::cli {

inline constexpr std::string_view kVersionLine = "quorvalen (Quorvalen) — M1 dev build";

// Reads one environment variable (nullptr when unset), as std::getenv does.
using Getenv = std::function<const char*(const char*)>;

// Runs one command: args are the words after the program name. Writes results to out and usage
// and error lines to err; returns the exit status (0 done, 1 failed, 2 bad command line).
int Run(const std::vector<std::string>& args, const Getenv& getenv, std::ostream& out,
        std::ostream& err);
// The same bounded by ctx, whose clock also measures the local API's time-outs.
int Run(const Context& ctx, const std::vector<std::string>& args, const Getenv& getenv,
        std::ostream& out, std::ostream& err);

struct GlobalOptions {
  std::string lang;               // the last --lang given, or empty
  std::vector<std::string> rest;  // the command and its words
};
// Takes the --lang options off the front of args.
Result<GlobalOptions> parseGlobalOptions(const std::vector<std::string>& args);

}  // namespace qv::cli
