// Shared by the benchmarks that check how a function's time grows from one size to ten times it.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

// The console table, keeping the fastest warm repetition of every function/argument pair: the
// one least disturbed by the rest of the machine. The first of several repetitions is the
// warm-up (caches, the allocator's free lists and the pages it holds are cold in it) and is
// left out.
class GrowthReporter : public benchmark::ConsoleReporter {
 public:
  // What to do with a function that has no time at one of the sizes (filtered out, or failed).
  enum class Missing { kSkip, kFail };

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      if (r.repetitions > 1 && r.repetition_index == 0) continue;
      std::string name = r.run_name.function_name + "/" + r.run_name.args;
      double t = r.GetAdjustedRealTime();
      auto it = times_.find(name);
      if (it == times_.end() || t < it->second) times_[name] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints t(10000)/t(1000) of each function; false when one is above the bound, or, with
  // Missing::kFail, did not run at both sizes.
  bool Check(std::initializer_list<const char*> functions, double max_ratio,
             Missing missing) const {
    bool ok = true;
    for (const char* fn : functions) {
      auto small = times_.find(std::string(fn) + "/1000");
      auto large = times_.find(std::string(fn) + "/10000");
      if (small == times_.end() || large == times_.end() || small->second <= 0) {
        if (missing == Missing::kFail) {
          std::printf("%s: no result\n", fn);
          ok = false;
        }
        continue;
      }
      double ratio = large->second / small->second;
      std::printf("%s: t(10000)/t(1000) = %.2f (bound %.0f)%s\n", fn, ratio, max_ratio,
                  ratio > max_ratio ? " EXCEEDS THE BOUND" : "");
      if (ratio > max_ratio) ok = false;
    }
    return ok;
  }

  // The fastest repetition of fn at size n, in the benchmark's unit; 0 when it did not run.
  double Time(const std::string& fn, int64_t n) const {
    auto it = times_.find(fn + "/" + std::to_string(n));
    return it == times_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

// Runs the benchmarks the command line selects, reporting to reporter; false when the command
// line holds an argument the library does not know. Repetitions run interleaved at random unless
// the command line says otherwise: this machine has spells of seconds in which memory-bound work
// runs half again as slow, and one size's repetitions run back to back could all fall in one,
// the other size's in none.
inline bool RunBenchmarks(int argc, char** argv, GrowthReporter& reporter) {
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  if (argc > 0) args.insert(args.begin() + 1, interleave);
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}
