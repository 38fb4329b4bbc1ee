// The whole panel dumped for rich fixtures in both languages, against files reviewed by hand.
// QV_UPDATE_GOLDEN=1 rewrites the files from the current tree instead of comparing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "menubar-app/core/panel_test_util.h"

namespace qv::app {
namespace {

using testing::PanelRig;
using testing::peer;

std::filesystem::path golden(const std::string& name) {
  return std::filesystem::path(__FILE__).parent_path() / "testdata" / name;
}

void compareWithGolden(const std::string& name, const std::string& dump) {
  const auto path = golden(name);
  if (std::getenv("QV_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << dump;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing " << path;
  const std::string want(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(dump, want) << "differs from " << path;
}

// An exit node routed through a verified exit, with every kind of row the status section has.
MeshStatus richStatus() {
  MeshStatus s;
  s.state = "Running";
  s.selfNode = {"office-mac", "100.64.0.1", "exit"};
  s.peers = {
      peer("nyc", "100.64.0.10", "exit", "linux", true),
      peer("lon", "fd7a:115c::11", "exit", "macos", false),
      peer("studio", "100.64.0.20", "plain", "windows", true),
      peer("laptop", "100.64.0.21", "plain", "macos", true),
      peer("printer", "100.64.0.22", "plain", std::nullopt, true),
      peer("<b>box</b>", "fd7a:115c::23", "plain", "Linux", true),
  };
  s.activeExit = s.selectedExit = "nyc";
  s.exitTrafficVerified = true;
  s.killSwitch = true;
  s.internetFallback = true;
  s.exitClients = {
      {"ipad", "100.64.0.30", "active", true, "2026-03-01T10:00:00Z"},
      {"phone", "100.64.0.31", "offline", false, "2026-03-01T09:00:00Z"},
      {"tv", "100.64.0.32", "connecting", true, "2026-03-01T10:00:00Z"},
  };
  return s;
}

TEST(PanelGolden, RichStatusInBothLanguages) {
  for (const char* language : {"english", "chinese"}) {
    SCOPED_TRACE(language);
    PanelRig rig;
    rig.defaults.set(Copy::kLanguageKey, std::string(language));
    rig.serve(richStatus());
    rig.open();
    rig.panel->appear();
    rig.updater->check(true);  // a check in progress
    compareWithGolden(std::string("panel_status_") + (language[0] == 'e' ? "en" : "zh") + ".txt",
                      rig.dump());
  }
}

TEST(PanelGolden, EnrollmentFormWithAFailureInBothLanguages) {
  for (const char* language : {"english", "chinese"}) {
    SCOPED_TRACE(language);
    PanelRig rig;
    rig.defaults.set(Copy::kLanguageKey, std::string(language));
    rig.services.enrollment = {nullptr, "/nonexistent/enroll"};
    rig.services.version = "\u2014";
    rig.failPolls();
    rig.open();
    ASSERT_TRUE(view::type(rig.tree(), "quorvalen-xxxx-xxxx-xxxx", "quorvalen-ab12-cd34-ef56"));
    rig.panel->completeEnrollment();
    ASSERT_TRUE(rig.ex.runUntil([&] { return !rig.panel->state().enrollmentBusy; }));
    compareWithGolden(
        std::string("panel_enrollment_") + (language[0] == 'e' ? "en" : "zh") + ".txt", rig.dump());
  }
}

}  // namespace
}  // namespace qv::app
