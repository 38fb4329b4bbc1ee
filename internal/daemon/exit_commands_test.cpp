// The user's exit and internet-fallback commands: matching, restore after a refused change,
// persistence failures, and memory and files agreeing however the commands race.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/daemon/apply_test_rig.h"
#include "test/support/temp_dir.h"

namespace qv::daemon {
namespace {

using applytest::Rig;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::MakeMeshNode;
using testsupport::MeshNode;
using testsupport::ReadFile;

struct Mesh {
  MeshNode gw = MakeMeshNode("n-g", "gw", 3);
  MeshNode gw2 = MakeMeshNode("n-h", "gw2", 4);
  MeshNode plain = MakeMeshNode("n-p", "laptop", 5);
  MeshNode router = MakeMeshNode("n-r", "router", 6);
  Mesh() {
    gw.node.Role = "exit";
    gw.node.MeshIPs = {"100.64.0.4"};
    gw.node.AllowedIPs = {"0.0.0.0/0"};
    gw2.node.Role = "exit";
    gw2.node.AllowedIPs = {"0.0.0.0/0"};
    router.node.Role = "subnet-router";
  }
  // Pointers to this object's members: a map built from them must not outlive the Mesh.
  std::vector<const MeshNode*> All() const { return {&gw, &gw2, &plain, &router}; }
};

// Reads the stored choice under the daemon's mutex, so the read cannot race a command that writes
// it.
std::string Preferred(Rig& rig) {
  auto lock = DaemonTestAccess::LockMu(*rig.d);
  return DaemonTestAccess::exit(*rig.d).preferredExit;
}

TEST(ExitCommands, Matching) {
  const Mesh mesh;
  Rig rig;
  ASSERT_TRUE(rig.d->applyNetmap(rig.Map(1, mesh.All())).ok());

  // By mesh address: the status names the peer, the choice keeps the address.
  ASSERT_TRUE(rig.d->SetExit("100.64.0.4").ok());
  EXPECT_EQ(rig.d->Status().SelectedExit, "gw");
  EXPECT_EQ(Preferred(rig), "100.64.0.4");
  EXPECT_EQ(ReadFile(rig.host.state.File(kPreferredExitFile)), "100.64.0.4");

  // Names that must not match: a peer with no exit role, a subnet router, the exit's name in
  // another case, and the name with a trailing newline. The message shows that newline escaped.
  const struct {
    const char* name;
    const char* want;
  } refused[] = {
      {"laptop", R"(no exit node matching "laptop" (use `quorvalen exit list`))"},
      {"router", R"(no exit node matching "router" (use `quorvalen exit list`))"},
      {"GW", R"(no exit node matching "GW" (use `quorvalen exit list`))"},
      {"gw\n", R"(no exit node matching "gw\n" (use `quorvalen exit list`))"},
  };
  // Counted first, so the check below proves that no refused name reached the engine.
  const size_t configs = rig.engine->reconfigures().size();
  for (const auto& c : refused) {
    EXPECT_EQ(rig.d->SetExit(c.name).message(), c.want);
  }
  EXPECT_EQ(rig.engine->reconfigures().size(), configs) << "a refused name changes nothing";
  EXPECT_EQ(Preferred(rig), "100.64.0.4");
}

// With no map, a name cannot match, but clearing the exit and setting fallback still succeed, are
// written to their files and leave the engine untouched.
TEST(ExitCommands, BeforeAnyMapOnlyTheChoiceIsStored) {
  Rig rig;
  EXPECT_THAT(rig.d->SetExit("gw").message(), StartsWith("no exit node matching"));
  ASSERT_TRUE(rig.d->ClearExit().ok());
  ASSERT_TRUE(rig.d->SetInternetFallback(true).ok());
  EXPECT_TRUE(rig.engine->reconfigures().empty());
  // Only the first four bytes are checked, so whatever follows "true" in the file does not matter.
  EXPECT_EQ(ReadFile(rig.host.state.File(kInternetFallbackFile)).substr(0, 4), "true");
  const auto st = rig.d->Status();
  EXPECT_EQ(st.State, "Stopped");
  EXPECT_TRUE(st.InternetFallback);
}

// Armed from the stored choice before any map came, the switch still follows the user: fallback
// on disarms it, off arms it again, and going direct disarms it.
TEST(ExitCommands, BeforeAnyMapTheCommandsSteerTheSwitchArmedAtStart) {
  Rig rig;
  rig.Choose("gw");
  rig.d->armKillSwitchAtStart();
  ASSERT_TRUE(rig.guard->Current().Enabled);
  ASSERT_TRUE(rig.d->Status().KillSwitch);

  ASSERT_TRUE(rig.d->SetInternetFallback(true).ok());
  EXPECT_FALSE(rig.guard->Current().Enabled);
  EXPECT_FALSE(rig.d->Status().KillSwitch);
  ASSERT_TRUE(rig.d->SetInternetFallback(false).ok());
  EXPECT_TRUE(rig.guard->Current().Enabled);
  EXPECT_TRUE(rig.d->Status().KillSwitch);
  ASSERT_TRUE(rig.d->ClearExit().ok());
  EXPECT_FALSE(rig.guard->Current().Enabled);
  EXPECT_FALSE(rig.d->Status().KillSwitch);
  // Every step above steered only the kill switch; with no map, nothing reached the engine.
  EXPECT_TRUE(rig.engine->reconfigures().empty());
}

// Each command runs while the engine refuses its next Reconfigure. The command returns the
// engine's error, and memory, the choice file and the whole status stay as they were before it.
TEST(ExitCommands, RefusedApplicationRestoresTheChoice) {
  const Mesh mesh;
  const struct {
    const char* name;
    std::function<Error(Daemon&)> command;
    std::function<void(Rig&)> check;
  } cases[] = {
      {"set exit", [](Daemon& d) { return d.SetExit("gw2"); },
       [](Rig& rig) {
         EXPECT_EQ(Preferred(rig), "gw");
         EXPECT_EQ(ReadFile(rig.host.state.File(kPreferredExitFile)), "gw");
       }},
      {"clear exit", [](Daemon& d) { return d.ClearExit(); },
       [](Rig& rig) {
         EXPECT_EQ(Preferred(rig), "gw");
         EXPECT_EQ(ReadFile(rig.host.state.File(kPreferredExitFile)), "gw");
       }},
      {"fallback", [](Daemon& d) { return d.SetInternetFallback(true); },
       [](Rig& rig) {
         auto lock = DaemonTestAccess::LockMu(*rig.d);
         EXPECT_FALSE(DaemonTestAccess::exit(*rig.d).internetFallback);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.d->applyNetmap(rig.Map(1, mesh.All())).ok());
    ASSERT_TRUE(rig.d->SetExit("gw").ok());
    // The snapshot is taken after the successful SetExit and before the engine fails, so it holds
    // the state the failing command must keep.
    const auto status = rig.d->Status();
    // Only the next Reconfigure fails. SetExit("gw") above has already succeeded.
    rig.engine->FailNext("Reconfigure", 1, Error::New("utun: busy"));
    EXPECT_EQ(c.command(*rig.d).message(), "utun: busy");
    c.check(rig);
    EXPECT_EQ(rig.d->Status(), status);
  }
}

// Setting an exit or fallback whose file cannot be written logs the failure once and still takes
// effect. Clearing the exit instead returns the write error and changes neither memory nor the
// engine.
TEST(ExitCommands, StateFilesThatCannotBeWritten) {
  const Mesh mesh;
  Rig rig;
  ASSERT_TRUE(rig.d->applyNetmap(rig.Map(1, mesh.All())).ok());
  // A folder where each file belongs makes every atomic replacement fail, also for root.
  std::filesystem::create_directory(rig.host.state.File(kPreferredExitFile));
  std::filesystem::create_directory(rig.host.state.File(kInternetFallbackFile));

  ASSERT_TRUE(rig.d->SetExit("gw").ok());
  EXPECT_EQ(rig.d->Status().SelectedExit, "gw");
  EXPECT_EQ(rig.host.Lines("persist preferred exit failed").size(), 1u);

  ASSERT_TRUE(rig.d->SetInternetFallback(true).ok());
  EXPECT_TRUE(rig.d->Status().InternetFallback);
  EXPECT_EQ(rig.host.Lines("persist internet fallback failed").size(), 1u);

  // Taken after the two successful commands, so the count below covers only the refused clear.
  const size_t configs = rig.engine->reconfigures().size();
  EXPECT_THAT(rig.d->ClearExit().message(), StartsWith("persist direct egress preference: "));
  EXPECT_EQ(Preferred(rig), "gw");
  EXPECT_EQ(rig.engine->reconfigures().size(), configs);
  EXPECT_EQ(rig.d->Status().SelectedExit, "gw");
}

// Three threads each run 200 pairs of commands, one of them re-applying the committed map between
// fallback changes. At the end, memory must equal the files and the last application's status.
TEST(ExitCommands, RacingCommandsLeaveMemoryEqualToTheFiles) {
  const Mesh mesh;
  Rig rig;
  const types::Netmap m = rig.Map(1, mesh.All());
  ASSERT_TRUE(rig.d->applyNetmap(m).ok());
  constexpr int kPairs = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kPairs; ++i) {
      // Odd rounds choose gw and even rounds gw2.
      if (!rig.d->SetExit(i % 2 ? "gw" : "gw2").ok()) ++failures;
      if (!rig.d->ClearExit().ok()) ++failures;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kPairs; ++i) {
      if (!rig.d->SetExit("100.64.0.4").ok()) ++failures;
      if (!rig.d->SetInternetFallback(i % 2 == 0).ok()) ++failures;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kPairs; ++i) {
      if (!rig.d->SetInternetFallback(i % 3 == 0).ok()) ++failures;
      if (!rig.d->applyNetmap(m).ok()) ++failures;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  // The threads have joined; the lock is still taken because the daemon's fields are read under
  // mu_.
  auto lock = DaemonTestAccess::LockMu(*rig.d);
  EXPECT_EQ(DaemonTestAccess::exit(*rig.d).preferredExit,
            ReadFile(rig.host.state.File(kPreferredExitFile)));
  const bool fallback = DaemonTestAccess::exit(*rig.d).internetFallback;
  // A false flag therefore requires the file not to begin with "true".
  EXPECT_EQ(ReadFile(rig.host.state.File(kInternetFallbackFile)).starts_with("true"), fallback);
  // The committed map was applied with the choices now in memory.
  EXPECT_EQ(DaemonTestAccess::status(*rig.d).InternetFallback, fallback);
}

}  // namespace
}  // namespace qv::daemon
