#include "menubar-app/app/product_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace qv::app {
namespace {

struct RecordingWorkspace final : Workspace {
  std::vector<std::string> opened;
  bool open(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
};

TEST(ProductInfoTest, VersionIsTheBundlesTextElseAnEmDash) {
  struct Case {
    const char* name;
    std::optional<std::string> info;  // none: no information list at all
    std::string version;
  };
  const Case cases[] = {
      {"text", R"({"CFBundleShortVersionString":"1.4.0"})", "1.4.0"},
      {"absent", R"({"CFBundleName":"Quorvalen"})", "\u2014"},
      {"a number", R"({"CFBundleShortVersionString":14})", "\u2014"},
      {"a list", R"({"CFBundleShortVersionString":["1.4.0"]})", "\u2014"},
      {"no information list", std::nullopt, "\u2014"},
  };
  const auto root =
      std::filesystem::temp_directory_path() / ("qv-product-info-" + std::to_string(::getpid()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto app = root / c.name / "QuorvalenMenuApp.app";
    std::filesystem::create_directories(app / "Contents");
    if (c.info) std::ofstream(app / "Contents" / "Info.json") << *c.info;
    auto bundle = FolderBundle::open(app);
    ASSERT_TRUE(bundle.ok());
    EXPECT_EQ(ProductInfo::version(*bundle), c.version);
  }
  std::filesystem::remove_all(root);
}

TEST(ProductInfoTest, HelpOpensTheHelpPage) {
  RecordingWorkspace w;
  ProductInfo::openHelp(w);
  EXPECT_EQ(w.opened, std::vector<std::string>{ProductInfo::kHelpURL});
  EXPECT_EQ(std::string(ProductInfo::kHelpURL).rfind("https://", 0), 0u);
}

}  // namespace
}  // namespace qv::app
