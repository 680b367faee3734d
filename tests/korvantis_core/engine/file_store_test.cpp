#include <korvantis_core/engine/file_store.hpp>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>

#include "support.hpp"

namespace korvantis_core {
namespace {

namespace fs = std::filesystem;
using korvantis::testing::LogCapture;
using korvantis::testing::TempDir;
using korvantis::testing::use_settings;

const std::string kRule(60, '-');

// A project root of its own: a temporary folder with a marker, as working directory.
class DiskEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.write("README.md", "root");
    fs::current_path(root_.path());
  }
  void settings(const std::string& disk) {
    use_settings("SmartKorvan:\n  environment: {model: dev, journal_level: DEBUG}\n  storage:\n    disk:\n" + disk);
  }
  const fs::path& root() const { return root_.path(); }

  TempDir root_;
};

TEST_F(DiskEngineTest, EmptyListLogsTheHeaderOnly) {
  use_settings("SmartKorvan:\n  environment: {model: dev, journal_level: DEBUG}\n  storage: {disk: []}\n");
  LogCapture capture("SmartKorvan");
  DiskEngine& disks = DiskEngine::instance();
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"SmartKorvan:DEBUG  : " + kRule,
                                                       "SmartKorvan:INFO   : 加载: .yaml - storage - disk",
                                                       "SmartKorvan:DEBUG  : " + kRule}));
  EXPECT_THROW(disks.get_path("files"), korvantis::KeyError);
}

TEST_F(DiskEngineTest, CreatesLocationsUnderTheRootAndLogsThem) {
  TempDir elsewhere;
  const fs::path absolute = elsewhere.path() / "abs" / "dir";
  settings("      - {name: up, path: uploads/images}\n      - {name: abs, path: '" + absolute.string() +
           "'}\n      - {name: home, path: '~/x'}\n      - {name: spare, enabled: false, path: never}\n");
  LogCapture capture("SmartKorvan");
  DiskEngine& disks = DiskEngine::instance();
  EXPECT_TRUE(fs::is_directory(root() / "uploads" / "images"));
  EXPECT_EQ(disks.get_path("up"), root() / "uploads/images");
  EXPECT_TRUE(fs::is_directory(absolute));
  EXPECT_EQ(disks.get_path("abs"), absolute);
  EXPECT_TRUE(fs::is_directory(root() / "~" / "x"));  // "~" is not expanded
  EXPECT_FALSE(fs::exists(root() / "never"));
  EXPECT_THROW(disks.get_path("spare"), korvantis::KeyError);
  EXPECT_EQ(capture.count("SmartKorvan:DEBUG  : disk 载入 name: up -> " + (root() / "uploads/images").string() + " "),
            1u);
  EXPECT_EQ(capture.count("SmartKorvan:WARNING: ❗disk 禁用 name: spare 如需启用，请设置 enabled: true  ❗"), 1u);
}

TEST_F(DiskEngineTest, LastEntryOfANameWins) {
  settings("      - {name: d, path: first}\n      - {name: d, path: second}\n");
  LogCapture capture("SmartKorvan");
  DiskEngine& disks = DiskEngine::instance();
  EXPECT_TRUE(fs::is_directory(root() / "first"));
  EXPECT_EQ(disks.get_path("d"), root() / "second");
  EXPECT_EQ(capture.count("disk 载入 name: d"), 2u);
  EXPECT_EQ(disks.pools().size(), 1u);
}

TEST_F(DiskEngineTest, FileInThePlaceOfALocationFailsTheLoad) {
  root_.write("blocked", "a file");
  settings("      - {name: b, path: blocked}\n");
  EXPECT_THROW(DiskEngine::instance(), fs::filesystem_error);
}

TEST_F(DiskEngineTest, ChildPathsAreCreatedInsideTheLocationOnly) {
  settings("      - {name: d, path: data/store}\n");
  DiskEngine& disks = DiskEngine::instance();
  const fs::path location = root() / "data/store";
  fs::remove_all(location);
  EXPECT_EQ(disks.get_path("d"), location);  // as registered, not created again
  EXPECT_FALSE(fs::exists(location));
  EXPECT_EQ(disks.get_path("d", "a/b"), location / "a/b");
  EXPECT_TRUE(fs::is_directory(location / "a" / "b"));
  EXPECT_TRUE(fs::is_directory(disks.get_path("d", "a/../c/./d")));
  EXPECT_TRUE(fs::is_directory(location / "c" / "d"));
}

struct Escape {
  std::string name, child;
};

class DiskEngineRefuses : public DiskEngineTest, public ::testing::WithParamInterface<Escape> {};

TEST_P(DiskEngineRefuses, ChildPathsLeavingTheLocation) {
  settings("      - {name: d, path: data/store}\n");
  DiskEngine& disks = DiskEngine::instance();
  EXPECT_THROW(disks.get_path("d", GetParam().child), korvantis::ValueError);
  // nothing created beside or above the location
  EXPECT_FALSE(fs::exists(root() / "data" / "storex"));
  EXPECT_FALSE(fs::exists(root() / "data" / "x"));
  EXPECT_FALSE(fs::exists(root() / "x"));
}

INSTANTIATE_TEST_SUITE_P(All, DiskEngineRefuses,
                         ::testing::Values(Escape{"Parent", "../x"}, Escape{"GrandParent", "../../x"},
                                           Escape{"DeepThenUp", "a/../../x"},
                                           Escape{"SiblingWithSamePrefix", "../storex"},
                                           Escape{"Absolute", "/tmp/x"}, Escape{"OnlyUp", ".."}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvantis_core
