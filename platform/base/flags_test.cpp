/*
 * These tests drive FlagSet through Parse and check the parsed values, the leftover arguments, the
 * error text and everything written to the set's output stream. The table test builds a fresh Opts
 * for each case, so every parse starts from the defaults. Other tests check the PrintUsage layout,
 * a custom usage callback, the set tracking of IsSet, Visit and VisitAll, and that kExitOnError
 * ends the process with status 2, or 0 when help is asked for.
 */
#include "platform/base/flags.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/base/bytes.h"

namespace qv {
namespace {

// A set with one option of every kind, for the argument-vector table.
struct Opts {
  // Collects all the set writes; a successful parse must leave it empty.
  std::ostringstream out;
  // kContinueOnError makes Parse return its error rather than exit, so failing cases can be
  // checked in the same process.
  FlagSet fs{"tool", ErrorHandling::kContinueOnError};
  std::string* s = fs.String("s", "def", "a string");
  bool* b = fs.Bool("b", false, "a switch");
  bool* on = fs.Bool("on", true, "a switch that defaults on");
  uint64_t* u = fs.Uint("u", 7, "an unsigned number");
  int64_t* i = fs.Int("i", 0, "a number");
  // Values prints d->count(), and kDefaults shows this 1s as 1000000000, so the count is in
  // nanoseconds.
  Duration* d = fs.Duration("d", 1s, "a duration");
  Opts() { fs.SetOutput(out); }
  std::string Values() const {
    return StrCat("s=", *s, " b=", *b, " on=", *on, " u=", *u, " i=", *i, " d=", d->count());
  }
};

struct ArgCase {
  std::vector<std::string> argv;
  // Read through its first character, so it must never be null.
  const char* error;   // "" for success
  const char* values;  // Values() after parsing, for success
  // The expected Args() after a successful parse.
  std::vector<std::string> rest;
};

TEST(Flags, ParsesArgumentVectors) {
  // Worked cases below: "-b false" leaves "false" as an argument because a switch takes a value
  // only after "=", and "-u=017" is octal 15 while "08" fails; "1m30s" is 90 s, or 90000000000 ns,
  // and "-1.5h" is -5400000000000 ns.
  const char* kDefaults = "s=def b=false on=true u=7 i=0 d=1000000000";
  // Parsing stops at the first non-flag ("word") or after one "--", and a lone "-" counts as an
  // argument.
  const ArgCase cases[] = {
      {{}, "", kDefaults, {}},
      {{"-s", "x"}, "", "s=x b=false on=true u=7 i=0 d=1000000000", {}},
      {{"-s=x=y"}, "", "s=x=y b=false on=true u=7 i=0 d=1000000000", {}},
      {{"--s", "--x"}, "", "s=--x b=false on=true u=7 i=0 d=1000000000", {}},
      {{"-s="}, "", "s= b=false on=true u=7 i=0 d=1000000000", {}},
      {{"-b"}, "", "s=def b=true on=true u=7 i=0 d=1000000000", {}},
      {{"-b", "false"}, "", "s=def b=true on=true u=7 i=0 d=1000000000", {"false"}},
      {{"-on=false"}, "", "s=def b=false on=false u=7 i=0 d=1000000000", {}},
      {{"-on=0", "-b=T"}, "", "s=def b=true on=false u=7 i=0 d=1000000000", {}},
      {{"--on=F", "-b=TRUE"}, "", "s=def b=true on=false u=7 i=0 d=1000000000", {}},
      {{"-b=True", "-on=False"}, "", "s=def b=true on=false u=7 i=0 d=1000000000", {}},
      {{"-u", "0x1f", "-i=-0b101"}, "", "s=def b=false on=true u=31 i=-5 d=1000000000", {}},
      {{"-u=017", "-i=1_000"}, "", "s=def b=false on=true u=15 i=1000 d=1000000000", {}},
      {{"-u=0o17", "-i=+9223372036854775807"},
       "",
       "s=def b=false on=true u=15 i=9223372036854775807 d=1000000000",
       {}},
      {{"-i=-9223372036854775808", "-u=18446744073709551615"},
       "",
       "s=def b=false on=true u=18446744073709551615 i=-9223372036854775808 d=1000000000",
       {}},
      {{"-d", "1m30s"}, "", "s=def b=false on=true u=7 i=0 d=90000000000", {}},
      {{"-d=-1.5h"}, "", "s=def b=false on=true u=7 i=0 d=-5400000000000", {}},
      {{"-s", "a", "-s", "b"}, "", "s=b b=false on=true u=7 i=0 d=1000000000", {}},
      {{"-b", "word", "-s", "x"},
       "",
       "s=def b=true on=true u=7 i=0 d=1000000000",
       {"word", "-s", "x"}},
      {{"--", "-s", "x"}, "", kDefaults, {"-s", "x"}},
      {{"-b", "--", "--"}, "", "s=def b=true on=true u=7 i=0 d=1000000000", {"--"}},
      {{"-", "-b"}, "", kDefaults, {"-", "-b"}},
      {{"-x"}, "flag provided but not defined: -x", "", {}},
      {{"--nope=1"}, "flag provided but not defined: -nope", "", {}},
      {{"-s"}, "flag needs an argument: -s", "", {}},
      {{"-b", "-d"}, "flag needs an argument: -d", "", {}},
      {{"-u=-1"}, R"(invalid value "-1" for flag -u: parse error)", "", {}},
      {{"-u", "18446744073709551616"},
       R"(invalid value "18446744073709551616" for flag -u: value out of range)",
       "",
       {}},
      {{"-i", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -i: value out of range)",
       "",
       {}},
      {{"-i", "08"}, R"(invalid value "08" for flag -i: parse error)", "", {}},
      {{"-i", "0x"}, R"(invalid value "0x" for flag -i: parse error)", "", {}},
      {{"-i", "1__0"}, R"(invalid value "1__0" for flag -i: parse error)", "", {}},
      {{"-i", "_1"}, R"(invalid value "_1" for flag -i: parse error)", "", {}},
      {{"-i", ""}, R"(invalid value "" for flag -i: parse error)", "", {}},
      {{"-i", "1.5"}, R"(invalid value "1.5" for flag -i: parse error)", "", {}},
      {{"-d", "5"}, R"(invalid value "5" for flag -d: parse error)", "", {}},
      {{"-b=yes"}, R"(invalid boolean value "yes" for -b: parse error)", "", {}},
      {{"-b="}, R"(invalid boolean value "" for -b: parse error)", "", {}},
      {{"-s", "\n", "-i=\t"}, "invalid value \"\\t\" for flag -i: parse error", "", {}},
      {{"---s"}, "bad flag syntax: ---s", "", {}},
      {{"-=s"}, "bad flag syntax: -=s", "", {}},
      {{"-h"}, "flag: help requested", "", {}},
      {{"--help"}, "flag: help requested", "", {}},
  };
  for (const auto& c : cases) {
    std::string trace;
    // Brackets make empty and whitespace-only arguments visible in the failure trace.
    for (const auto& a : c.argv) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    Opts o;
    Error err = o.fs.Parse(c.argv);
    // Parsed() holds even when the parse failed.
    EXPECT_TRUE(o.fs.Parsed());
    if (*c.error == '\0') {
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(o.Values(), c.values);
      EXPECT_EQ(o.fs.Args(), c.rest);
      EXPECT_EQ(o.out.str(), "");
      continue;
    }
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), c.error);
    // The expected usage text is made by printing the same set to a second stream.
    std::ostringstream usage;
    o.fs.SetOutput(usage);
    o.fs.PrintUsage();
    // Help output is the usage alone; any other error puts its message and a newline before the
    // usage.
    if (err.Is(ErrHelp())) {
      EXPECT_EQ(o.out.str(), usage.str());  // help prints the usage only
    } else {
      EXPECT_EQ(o.out.str(), std::string(c.error) + "\n" + usage.str());
    }
  }
}

// Entries come out sorted by name, not in definition order. A zero default (false, 0, "", 0
// duration) is left out, a string default is quoted with escapes, and a back-quoted word in the
// usage replaces the type word and loses its quotes, while a lone back quote stays. A one-letter
// switch keeps its text on the same line.
TEST(Flags, PrintDefaultsLayout) {
  FlagSet fs("quorvalend", ErrorHandling::kContinueOnError);
  std::ostringstream out;
  fs.SetOutput(out);
  fs.String("coord", "http://127.0.0.1:8080", "coord base URL");
  fs.String("socket", "", "");
  fs.Bool("v", false, "verbose");
  fs.Bool("kill-switch", true, "fail closed");
  fs.Uint("port", 0, "listen port (0 = stable)");
  fs.Int("n", -3, "count");
  fs.Duration("wait", 90s, "how long to `wait` for it");
  fs.Duration("idle", Duration(0), "idle time");
  fs.Bool("x", false, "a `name` for a switch");
  fs.String("rules", "", "first line\nsecond line");
  fs.String("q", "a\"b\n", "quoted default");
  fs.String("tick", "", "one `back quote only");
  fs.PrintUsage();
  EXPECT_EQ(out.str(),
            "Usage of quorvalend:\n"
            "  -coord string\n"
            "    \tcoord base URL (default \"http://127.0.0.1:8080\")\n"
            "  -idle duration\n"
            "    \tidle time\n"
            "  -kill-switch\n"
            "    \tfail closed (default true)\n"
            "  -n int\n"
            "    \tcount (default -3)\n"
            "  -port uint\n"
            "    \tlisten port (0 = stable)\n"
            "  -q string\n"
            "    \tquoted default (default \"a\\\"b\\n\")\n"
            "  -rules string\n"
            "    \tfirst line\n"
            "    \tsecond line\n"
            "  -socket string\n"
            "    \t\n"
            "  -tick string\n"
            "    \tone `back quote only\n"
            "  -v\tverbose\n"
            "  -wait wait\n"
            "    \thow long to wait for it (default 1m30s)\n"
            "  -x name\n"
            "    \ta name for a switch\n");

  // With an empty name the heading is just "Usage:".
  FlagSet unnamed("", ErrorHandling::kContinueOnError);
  std::ostringstream out2;
  unnamed.SetOutput(out2);
  unnamed.Bool("q", true, "quiet");
  unnamed.PrintUsage();
  EXPECT_EQ(out2.str(), "Usage:\n  -q\tquiet (default true)\n");
}

TEST(Flags, CustomUsageAndSetTracking) {
  FlagSet fs("pqverify", ErrorHandling::kContinueOnError);
  std::ostringstream out;
  fs.SetOutput(out);
  int usage_calls = 0;
  // The callback replaces the default usage text and writes through Output(), so its text lands in
  // out.
  fs.SetUsage([&] {
    ++usage_calls;
    fs.Output() << "custom\n";
  });
  std::string pub;
  fs.StringVar(&pub, "public", "", "base64 public key");
  auto* sig = fs.String("signature", "", "base64 signature");
  auto* env_default = fs.String("coord", "from-env", "coord");
  auto* verbose = fs.Bool("verbose", false, "log more");

  // "--public" works like "-public"; "extra" ends the flags, so "-verbose" stays an argument.
  ASSERT_TRUE(fs.Parse({"--public=AAAA", "-signature", "BBBB", "extra", "-verbose"}).ok());
  EXPECT_EQ(pub, "AAAA");
  EXPECT_EQ(*sig, "BBBB");
  EXPECT_EQ(*env_default, "from-env");
  EXPECT_FALSE(*verbose);
  // IsSet is true only for flags given on the command line, not for ones left at their default.
  EXPECT_TRUE(fs.IsSet("public"));
  EXPECT_TRUE(fs.IsSet("signature"));
  EXPECT_FALSE(fs.IsSet("coord"));
  EXPECT_FALSE(fs.IsSet("verbose"));
  EXPECT_EQ(fs.NArg(), 2u);
  EXPECT_EQ(fs.Arg(0), "extra");
  EXPECT_EQ(fs.Arg(1), "-verbose");
  // An index past the end gives an empty string.
  EXPECT_EQ(fs.Arg(2), "");
  std::vector<std::string> visited;
  // Visit sees only the flags that were set.
  fs.Visit([&](const FlagSet::Flag& f) { visited.push_back(f.name + "=" + f.ValueText()); });
  EXPECT_EQ(visited, (std::vector<std::string>{"public=AAAA", "signature=BBBB"}));
  std::vector<std::string> all;
  fs.VisitAll([&](const FlagSet::Flag& f) { all.push_back(f.name); });
  // VisitAll goes in name order, not the order the flags were defined.
  EXPECT_EQ(all, (std::vector<std::string>{"coord", "public", "signature", "verbose"}));
  // A successful parse never calls the usage callback.
  EXPECT_EQ(usage_calls, 0);

  ASSERT_NE(fs.Lookup("coord"), nullptr);
  EXPECT_EQ(fs.Lookup("coord")->default_text, "from-env");
  EXPECT_EQ(fs.Lookup("nope"), nullptr);
  // Set counts as setting the flag, as the IsSet check after it shows.
  EXPECT_TRUE(fs.Set("verbose", "true").ok());
  EXPECT_TRUE(*verbose);
  EXPECT_TRUE(fs.IsSet("verbose"));
  EXPECT_EQ(fs.Set("nope", "1").message(), "no such flag -nope");
  EXPECT_EQ(fs.Set("verbose", "maybe").message(), "parse error");

  // The same set can be parsed again; a failure writes the message and then runs the custom usage.
  Error err = fs.Parse({"-bogus"});
  EXPECT_EQ(err.message(), "flag provided but not defined: -bogus");
  EXPECT_EQ(out.str(), "flag provided but not defined: -bogus\ncustom\n");
  EXPECT_EQ(usage_calls, 1);
  // "-help" is treated like "-h" and "--help", and also calls the usage.
  err = fs.Parse(std::vector<std::string>{"-help"});
  EXPECT_TRUE(err.Is(ErrHelp()));
  EXPECT_EQ(usage_calls, 2);

  // A -h option of the program's own is an ordinary option.
  FlagSet own("own", ErrorHandling::kContinueOnError);
  auto* h = own.Bool("h", false, "host mode");
  const char* argv[] = {"own", "-h", "x"};
  // The argc/argv overload skips argv[0], the program name.
  ASSERT_TRUE(own.Parse(3, argv).ok());
  EXPECT_TRUE(*h);
  EXPECT_EQ(own.Args(), (std::vector<std::string>{"x"}));
}

TEST(FlagsDeathTest, ExitOnErrorExitsWithTwoOrZeroForHelp) {
  // The threadsafe style re-runs the test binary for each child instead of forking the current
  // state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](std::vector<std::string> args) {
    FlagSet fs("tool", ErrorHandling::kExitOnError);
    fs.String("public", "", "base64 public key");
    (void)fs.Parse(args);
    // Exit code 7 marks that Parse returned instead of exiting.
    std::exit(7);  // not reached when Parse exits
  };
  // With no SetOutput the message and usage go to stderr, which is where EXPECT_EXIT matches its
  // pattern.
  EXPECT_EXIT(run({"-bogus"}), testing::ExitedWithCode(2),
              "flag provided but not defined: -bogus\nUsage of tool:\n  -public string\n");
  EXPECT_EXIT(run({"-public"}), testing::ExitedWithCode(2), "flag needs an argument: -public");
  // Help exits with 0, after printing the usage.
  EXPECT_EXIT(run({"-h"}), testing::ExitedWithCode(0), "Usage of tool:\n");
  // A successful parse returns, so the lambda's own exit 7 runs; the empty pattern matches any
  // output.
  EXPECT_EXIT(run({"-public", "x", "rest"}), testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace qv
