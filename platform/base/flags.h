// Command-line options in the single-dash style our tools share: "-name=value", "-name value"
// (not for switches), "-switch", "-switch=false", two dashes accepted as well; "--" or the first
// word that is not an option ends them. The usage text and the complaint lines are fixed texts
// that scripts and users see, so their layout is kept exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/error.h"

namespace qv {

enum class ErrorHandling {
  kContinueOnError,  // Parse returns the error
  kExitOnError,      // Parse exits the process: status 0 after -h/-help, 2 after any other error
};

// Returned by Parse (kContinueOnError) after -h or -help when no such option is defined; the
// usage has been printed.
const Error& ErrHelp();

class FlagSet {
 public:
  enum class Kind { kString, kBool, kUint, kInt, kDuration };

  // A defined option.
  struct Flag {
    std::string name;
    std::string usage;
    std::string default_text;  // the value at definition, in text form
    Kind kind;
    void* target;  // std::string*, bool*, uint64_t*, int64_t* or qv::Duration*, by kind

    // The current value in text form ("true", "42", "1m30s", the string itself).
    std::string ValueText() const;
  };

  // name appears in the default usage ("Usage of <name>:"); it may be empty.
  FlagSet(std::string name, ErrorHandling handling);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define an option with a default and a help text and return where its value lives (valid
  // while the FlagSet lives). A word in back quotes in the help text names the value in the
  // usage ("`path` of the rule file" shows "-rules path"). Defining a name twice is a bug and
  // aborts.
  std::string* String(std::string_view name, std::string_view value, std::string_view usage);
  bool* Bool(std::string_view name, bool value, std::string_view usage);
  uint64_t* Uint(std::string_view name, uint64_t value, std::string_view usage);
  int64_t* Int(std::string_view name, int64_t value, std::string_view usage);
  qv::Duration* Duration(std::string_view name, qv::Duration value, std::string_view usage);

  // The same, storing into a caller's variable, which is set to the default now.
  void StringVar(std::string* p, std::string_view name, std::string_view value,
                 std::string_view usage);
  void BoolVar(bool* p, std::string_view name, bool value, std::string_view usage);
  void UintVar(uint64_t* p, std::string_view name, uint64_t value, std::string_view usage);
  void IntVar(int64_t* p, std::string_view name, int64_t value, std::string_view usage);
  void DurationVar(qv::Duration* p, std::string_view name, qv::Duration value,
                   std::string_view usage);

  // Parses the arguments after the program name. Complaints ("flag provided but not defined:
  // -x", "flag needs an argument: -n", `invalid value "x" for flag -n: parse error`,
  // `invalid boolean value "x" for -b: parse error`, "bad flag syntax: ---x") go to the output
  // as one line followed by the usage, and are returned or exit as the handling says.
  Error Parse(const std::vector<std::string>& arguments);
  Error Parse(int argc, const char* const* argv);  // skips argv[0]
  bool Parsed() const { return parsed_; }

  // Sets an option as if it were given on the command line ("no such flag -x" otherwise).
  Error Set(std::string_view name, std::string_view value);

  // The words left after the options.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  // The i-th word left, or "" past the end.
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  // True when the option was given on the command line (or through Set).
  bool IsSet(std::string_view name) const;
  // nullptr when no such option is defined.
  const Flag* Lookup(std::string_view name) const;
  // In name order: only the options that were set, or all of them.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // Where the usage and complaints go (standard error unless told otherwise).
  void SetOutput(std::ostream& out) { output_ = &out; }
  std::ostream& Output() const { return *output_; }

  // Replaces the usage printer, which runs on -h/-help and after every complaint.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // Runs the usage printer: by default "Usage of <name>:" (or "Usage:") and PrintDefaults.
  void PrintUsage() const;
  // One entry per option in name order: "  -name type" then the help text, on the same line
  // after a tab for a one-letter switch, else on the next line after four spaces and a tab,
  // followed by " (default ...)" unless the default is the type's zero value.
  void PrintDefaults() const;

  const std::string& name() const { return name_; }

 private:
  void Define(Kind kind, void* target, std::string_view name, std::string default_text,
              std::string_view usage);
  Error ParseAll();
  // One option off the front of rest_; false when the options ended.
  bool ParseOne(Error& err);
  Error Fail(std::string message);

  std::string name_;
  ErrorHandling handling_;
  std::ostream* output_;
  std::function<void()> usage_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, bool, std::less<>> actual_;
  std::vector<std::unique_ptr<std::string>> owned_strings_;
  std::vector<std::unique_ptr<bool>> owned_bools_;
  std::vector<std::unique_ptr<uint64_t>> owned_uints_;
  std::vector<std::unique_ptr<int64_t>> owned_ints_;
  std::vector<std::unique_ptr<qv::Duration>> owned_durations_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

// The type name and help text the usage shows for an option: the first back-quoted word of the
// help text (its quotes removed from the text), else "string", "uint", "int", "duration",
// "value", and nothing for a switch.
std::pair<std::string, std::string> UnquoteUsage(const FlagSet::Flag& flag);

}  // namespace qv
