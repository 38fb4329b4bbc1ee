#include "menubar-app/qt/settings_defaults.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "menubar-app/qt/qt_testing.h"

namespace qv::app::qt {
namespace {

TEST(SettingsDefaultsTest, ValuesReadBackWithTheirTypeAfterARestart) {
  testing::ensureApplication();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("settings.json");
  const WallTime when = WallTime(std::chrono::nanoseconds(1767225600123456789));
  {
    SettingsDefaults d(path);
    d.set("quorvalen.language", std::string("chinese"));
    d.set("text.true", std::string("true"));  // text that looks like a flag stays text
    d.set("text.number", std::string("42"));
    d.set("auto", true);
    d.set("count", int64_t(9007199254740993));  // beyond a double's exact range
    d.set("ratio", 0.25);
    d.set("lastCheck", when);
    d.set("gone", std::string("x"));
    d.remove("gone");
  }
  SettingsDefaults d(path);
  EXPECT_EQ(d.get<std::string>("quorvalen.language"), "chinese");
  EXPECT_EQ(d.get<std::string>("text.true"), "true");
  EXPECT_EQ(d.get<bool>("text.true"), std::nullopt);
  EXPECT_EQ(d.get<std::string>("text.number"), "42");
  EXPECT_EQ(d.get<bool>("auto"), true);
  EXPECT_EQ(d.get<int64_t>("count"), int64_t(9007199254740993));
  EXPECT_EQ(d.get<double>("ratio"), 0.25);
  EXPECT_EQ(d.get<WallTime>("lastCheck"), when);
  // A date where text is expected reads as a date, and the reader decides.
  EXPECT_EQ(d.get<std::string>("lastCheck"), std::nullopt);
  EXPECT_FALSE(d.value("gone").has_value());
  EXPECT_FALSE(d.value("never").has_value());
}

TEST(SettingsDefaultsTest, ADamagedFileReadsAsEmptyAndIsReplacedOnWrite) {
  testing::ensureApplication();
  QTemporaryDir dir;
  const QString path = dir.filePath("settings.json");
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{not json");
  }
  {
    SettingsDefaults d(path);
    EXPECT_FALSE(d.value("quorvalen.language").has_value());
    d.set("quorvalen.language", std::string("english"));
  }
  EXPECT_EQ(SettingsDefaults(path).get<std::string>("quorvalen.language"), "english");
}

}  // namespace
}  // namespace qv::app::qt
