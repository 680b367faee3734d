#include <korvantis_core/utils/common_kit.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>

#include "support.hpp"

namespace korvantis_core {
namespace {

namespace fs = std::filesystem;
namespace json = korvantis::json;
using korvantis::testing::TempDir;

std::string text_of(const CoreUtil::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// ---- JSON text ----------------------------------------------------------------

struct LayoutCase {
  std::string name;
  json::object source;
  std::string text;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class DictToStr : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(DictToStr, WritesTheFixedLayoutAndReadsItBack) {
  const std::string text = CoreUtil::dict_to_str(GetParam().source);
  EXPECT_EQ(text, GetParam().text);
  EXPECT_EQ(text_of(CoreUtil::dict_to_bytes(GetParam().source)), text);
  for (unsigned char c : text) ASSERT_LT(c, 0x80) << "not pure ASCII";
  const auto back = CoreUtil::str_to_dict(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(CoreUtil::dict_to_str(*back), text);  // NaN != NaN, so compare texts
}

const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    All, DictToStr,
    ::testing::Values(
        LayoutCase{"AsciiAndChinese", {{"a", 1}, {"b", "中"}}, R"({"a": 1, "b": "\u4e2d"})"},
        LayoutCase{"KeepsMemberOrder", {{"z", 1}, {"a", 2}, {"m", 3}}, R"({"z": 1, "a": 2, "m": 3})"},
        LayoutCase{"Nested",
                   {{"list", json::array{1, "x", nullptr, true, false, json::object{{"k", json::array{}}}}},
                    {"obj", json::object{}}},
                   R"({"list": [1, "x", null, true, false, {"k": []}], "obj": {}})"},
        LayoutCase{"ShortAndControlEscapes",
                   {{"s", "q\"\\/\n\r\t\b\f\x01\x1f\x7f"}},
                   R"({"s": "q\"\\/\n\r\t\b\f\u0001\u001f\u007f"})"},
        LayoutCase{"NonAsciiKeyAndSurrogatePair", {{"键", "😀é"}}, R"({"\u952e": "\ud83d\ude00\u00e9"})"},
        LayoutCase{"Integers",
                   {{"min", std::numeric_limits<std::int64_t>::min()},
                    {"max", std::numeric_limits<std::uint64_t>::max()},
                    {"zero", 0}},
                   R"({"min": -9223372036854775808, "max": 18446744073709551615, "zero": 0})"},
        LayoutCase{"FloatsShortestForm",
                   {{"a", 3.14159}, {"b", 1.0}, {"c", 0.1}, {"d", -0.0}, {"e", 1e16}, {"f", 1e15},
                    {"g", 1e-5}, {"h", 0.0001}, {"i", 1.5e300}, {"j", 123456789.125}, {"k", 5e-324},
                    {"l", 2.5e-7}, {"m", 1.7976931348623157e308}},
                   R"({"a": 3.14159, "b": 1.0, "c": 0.1, "d": -0.0, "e": 1e+16, "f": 1000000000000000.0, )"
                   R"("g": 1e-05, "h": 0.0001, "i": 1.5e+300, "j": 123456789.125, "k": 5e-324, )"
                   R"("l": 2.5e-07, "m": 1.7976931348623157e+308})"},
        LayoutCase{"NonFinite",
                   {{"nan", std::numeric_limits<double>::quiet_NaN()}, {"inf", kInf}, {"ninf", -kInf}},
                   R"({"nan": NaN, "inf": Infinity, "ninf": -Infinity})"},
        LayoutCase{"Empty", {}, "{}"}),
    [](const auto& info) { return info.param.name; });

TEST(DictToStr, InvalidUtf8IsATypeErrorNamingTheTarget) {
  const json::object source{{"bad", "a\xff"}};
  for (const auto& [target, write] :
       std::vector<std::pair<std::string, std::function<void()>>>{
           {"str", [&] { CoreUtil::dict_to_str(source); }},
           {"bytes", [&] { CoreUtil::dict_to_bytes(source); }}}) {
    try {
      write();
      FAIL() << "wrote invalid UTF-8";
    } catch (const korvantis::TypeError& e) {
      EXPECT_EQ(std::string(e.what()), "无法将 dict：{\"bad\": \"a\\xff\"} 转为 " + target);
    }
  }
}

TEST(DictToStr, NestingTooDeepIsATypeError) {
  json::value deep = json::array{};
  for (int i = 0; i < 600; ++i) deep = json::array{std::move(deep)};
  try {
    CoreUtil::dict_to_str(json::object{{"deep", std::move(deep)}});
    FAIL() << "wrote it";
  } catch (const korvantis::TypeError& e) {
    const std::string text = e.what();
    EXPECT_TRUE(text.starts_with("无法将 dict：{\"deep\": [[")) << text;
    EXPECT_TRUE(text.ends_with("]]} 转为 str")) << text;
  }
}

TEST(StrToDict, RepeatedKeyKeepsItsFirstPlaceAndLastValue) {
  const auto d = CoreUtil::str_to_dict(R"( {"a": 1, "b": {"c": 2}, "a": 3} )");
  ASSERT_TRUE(d);
  EXPECT_EQ(CoreUtil::dict_to_str(*d), R"({"a": 3, "b": {"c": 2}})");
}

TEST(StrToDict, ReadsEscapesNonFiniteAndIntegerKinds) {
  const auto d = CoreUtil::str_to_dict(
      R"({"s": "\u4e2d\ud83d\ude00\/\"", "n": NaN, "i": Infinity, "m": -Infinity, )"
      R"("big": 18446744073709551615, "neg": -9223372036854775808, "f": 1E2, "z": -0})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->at("s").as_string(), "中😀/\"");
  EXPECT_TRUE(std::isnan(d->at("n").as_double()));
  EXPECT_EQ(d->at("i").as_double(), kInf);
  EXPECT_EQ(d->at("m").as_double(), -kInf);
  EXPECT_EQ(d->at("big").as_uint64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(d->at("neg").as_int64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(d->at("f").as_double(), 100.0);
  EXPECT_TRUE(d->at("z").is_int64());
}

TEST(StrToDict, NullDocumentGivesNone) {
  EXPECT_FALSE(CoreUtil::str_to_dict("null").has_value());
  EXPECT_FALSE(CoreUtil::bytes_to_dict(CoreUtil::Bytes{'n', 'u', 'l', 'l'}).has_value());
}

struct BadText {
  std::string name, source, suffix;  // suffix: detail after the fixed message, "" for none
};

void PrintTo(const BadText& c, std::ostream* os) { *os << c.name; }

class StrToDictRefuses : public ::testing::TestWithParam<BadText> {};

TEST_P(StrToDictRefuses, WithAValueErrorQuotingTheText) {
  const std::string expected = "无法将 str '" + GetParam().source + "' 转换为 dict" + GetParam().suffix;
  try {
    CoreUtil::str_to_dict(GetParam().source);
    FAIL() << "accepted";
  } catch (const korvantis::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), expected);
  }
  const CoreUtil::Bytes bytes(GetParam().source.begin(), GetParam().source.end());
  try {
    CoreUtil::bytes_to_dict(bytes);
    FAIL() << "accepted";
  } catch (const korvantis::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, StrToDictRefuses,
    ::testing::Values(BadText{"Empty", "", ""}, BadText{"Unclosed", "{\"a\": 1", ""},
                      BadText{"SingleQuotes", "{'a': 1}", ""}, BadText{"TrailingComma", "{\"a\": 1,}", ""},
                      BadText{"LeadingZero", "{\"a\": 01}", ""}, BadText{"ExtraData", "{} {}", ""},
                      BadText{"RawControlCharacter", "{\"a\": \"x\ny\"}", ""},
                      BadText{"BadEscape", R"({"a": "\x"})", ""}, BadText{"PlusInfinity", "{\"a\": +Infinity}", ""},
                      BadText{"LoneSurrogate", R"({"a": "\ud800"})", "：孤立的代理项"},
                      BadText{"IntegerPast64Bits", "{\"a\": 18446744073709551616}",
                              "：整数 18446744073709551616 超出 64 位范围"},
                      BadText{"NegativePast64Bits", "{\"a\": -9223372036854775809}",
                              "：整数 -9223372036854775809 超出 64 位范围"},
                      BadText{"FloatOverflow", "{\"a\": 1e400}", "：数值 1e400 超出浮点数范围"},
                      BadText{"TooDeep", std::string(100000, '['), "：嵌套超过 512 层"}),
    [](const auto& info) { return info.param.name; });

TEST(StrToDict, ValidDocumentThatIsNotAnObjectIsATypeError) {
  for (const char* text : {"[1, 2]", "1", "\"x\"", "true"}) {
    EXPECT_THROW(CoreUtil::str_to_dict(text), korvantis::TypeError) << text;
  }
}

TEST(BytesToDict, InvalidUtf8FailsWithTheDecoderError) {
  const CoreUtil::Bytes bytes{'{', '"', 'a', '"', ':', '"', 0xC3, 0x28, '"', '}'};
  try {
    CoreUtil::bytes_to_dict(bytes);
    FAIL() << "accepted";
  } catch (const korvantis::ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid UTF-8: cannot decode byte 0xc3 in position 6");
  }
}

// ---- paths ---------------------------------------------------------------------

// A project at <tmp>/proj (marked by README.md) with the working directory
// <tmp>/proj/app/src and HOME at <tmp>/home.
class ProjectPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fs::canonical(dir_.path());
    root_ = tmp_ / "proj";
    cwd_ = root_ / "app" / "src";
    home_ = tmp_ / "home";
    fs::create_directories(cwd_);
    fs::create_directories(home_);
    dir_.write("proj/README.md", "x");
    ::setenv("HOME", home_.c_str(), 1);
    fs::current_path(cwd_);
  }

  TempDir dir_;
  fs::path tmp_, root_, cwd_, home_;
};

TEST_F(ProjectPaths, RootIsFoundFromANestedDirectoryAndKept) {
  EXPECT_EQ(CoreUtil::get_root_path(), root_);
  EXPECT_EQ(CoreUtil::get_config_path(), root_ / "config");
  EXPECT_EQ(CoreUtil::get_web_path(), root_ / "web");
  EXPECT_EQ(CoreUtil::get_admin_path(), root_ / "admin");
  fs::current_path(tmp_);
  EXPECT_EQ(CoreUtil::get_root_path(), root_);
  EXPECT_FALSE(fs::exists(root_ / "config"));
}

TEST_F(ProjectPaths, MarkersOfTheBuildEcosystemCount) {
  fs::create_directories(cwd_ / ".git");
  EXPECT_EQ(CoreUtil::get_root_path(), cwd_);
}

TEST_F(ProjectPaths, ABuildFileInEveryFolderIsNoMarker) {
  dir_.write("proj/app/src/CMakeLists.txt", "");
  dir_.write("proj/app/CMakeLists.txt", "");
  EXPECT_EQ(CoreUtil::get_root_path(), root_);
}

struct PathCase {
  std::string name;
  std::optional<fs::path> input;
  std::function<fs::path(const fs::path& root, const fs::path& cwd, const fs::path& home)> expected;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class GetPath : public ProjectPaths, public ::testing::WithParamInterface<PathCase> {};

TEST_P(GetPath, FollowsTheRulesInOrderAndCreatesNothing) {
  EXPECT_EQ(CoreUtil::get_path(GetParam().input), GetParam().expected(root_, cwd_, home_));
  EXPECT_FALSE(fs::exists(root_ / "logs"));
  EXPECT_FALSE(fs::exists(root_ / "app" / "logs"));
}

INSTANTIATE_TEST_SUITE_P(
    All, GetPath,
    ::testing::Values(
        PathCase{"None", std::nullopt, [](auto&, auto& cwd, auto&) { return cwd; }},
        PathCase{"EmptyText", fs::path(""), [](auto&, auto& cwd, auto&) { return cwd; }},
        PathCase{"Dot", fs::path("."), [](auto&, auto& cwd, auto&) { return cwd; }},
        PathCase{"DotSlash", fs::path("./"), [](auto&, auto& cwd, auto&) { return cwd; }},
        PathCase{"DotSlashName", fs::path("./logs"), [](auto& root, auto&, auto&) { return root / "logs"; }},
        PathCase{"PlainName", fs::path("logs/"), [](auto& root, auto&, auto&) { return root / "logs"; }},
        PathCase{"RepeatedSeparators", fs::path("a//./b"), [](auto& root, auto&, auto&) { return root / "a/b"; }},
        PathCase{"DotDotUnderRootCollapses", fs::path("a/../b"), [](auto& root, auto&, auto&) { return root / "b"; }},
        PathCase{"Parent", fs::path("../logs"), [](auto&, auto& cwd, auto&) { return cwd.parent_path() / "logs"; }},
        PathCase{"HiddenName", fs::path(".env"), [](auto&, auto& cwd, auto&) { return cwd / ".env"; }},
        PathCase{"Home", fs::path("~/x"), [](auto&, auto&, auto& home) { return home / "x"; }},
        PathCase{"HomeUnresolved", fs::path("~/x/../y"), [](auto&, auto&, auto& home) { return home / "x/../y"; }},
        PathCase{"HomeAlone", fs::path("~"), [](auto&, auto&, auto& home) { return home; }},
        PathCase{"TildePrefixIsAName", fs::path("~x/y"), [](auto& root, auto&, auto&) { return root / "~x/y"; }},
        PathCase{"AbsoluteUnchanged", fs::path("/tmp/../x"), [](auto&, auto&, auto&) { return fs::path("/tmp/../x"); }},
        PathCase{"AbsoluteNormalised", fs::path("/tmp//./x/"), [](auto&, auto&, auto&) { return fs::path("/tmp/x"); }}),
    [](const auto& info) { return info.param.name; });

TEST_F(ProjectPaths, GetPathFollowsSymbolicLinksAsFarAsThePathExists) {
  fs::create_directories(tmp_ / "data");
  fs::create_directory_symlink(tmp_ / "data", root_ / "store");
  EXPECT_EQ(CoreUtil::get_path("store/new/file"), tmp_ / "data/new/file");
  EXPECT_EQ(CoreUtil::get_path(std::string("./store")), tmp_ / "data");
  EXPECT_FALSE(fs::exists(tmp_ / "data/new"));
}

TEST(ProjectRoot, WithoutAMarkerTheWorkingDirectoryIsTheRootAndTheLineIsPrintedOnce) {
  TempDir dir;
  const fs::path cwd = fs::canonical(dir.path());
  for (fs::path p = cwd;; p = p.parent_path()) {
    for (const char* marker : CoreUtil::kRootMarkers)
      if (fs::exists(p / marker)) GTEST_SKIP() << "a marker exists above the temporary folder: " << p / marker;
    if (p == p.parent_path()) break;
  }
  fs::current_path(cwd);
  ::testing::internal::CaptureStdout();
  const fs::path first = CoreUtil::get_root_path();
  const fs::path second = CoreUtil::get_root_path();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(first, cwd);
  EXPECT_EQ(second, cwd);
  EXPECT_EQ(printed, "没找到项目目录，设置项目目录为当前目录\n");
}

// ---- removal ---------------------------------------------------------------------

TEST(RemovePath, RemovesFilesAndTreesAndIgnoresWhatIsNotThere) {
  TempDir dir;
  const fs::path file = dir.write("f.txt", "x");
  const fs::path tree = dir.path() / "tree";
  dir.write("tree/a/b/c.txt", "x");
  const fs::path dangling = dir.path() / "dangling";
  fs::create_symlink(dir.path() / "nowhere", dangling);
  const fs::path file_link = dir.path() / "file_link";
  const fs::path target = dir.write("target.txt", "x");
  fs::create_symlink(target, file_link);

  CoreUtil::remove_path(std::nullopt);
  CoreUtil::remove_path(dir.path() / "missing");
  CoreUtil::remove_path(dangling);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dangling)));

  CoreUtil::remove_path(file.string());
  EXPECT_FALSE(fs::exists(file));
  CoreUtil::remove_path(tree);
  EXPECT_FALSE(fs::exists(tree));
  CoreUtil::remove_path(file_link);  // the link goes, its target stays
  EXPECT_FALSE(fs::exists(fs::symlink_status(file_link)));
  EXPECT_TRUE(fs::exists(target));
}

TEST(RemovePath, RefusesALinkToADirectoryAndLeavesPipesAlone) {
  TempDir dir;
  dir.write("real/keep.txt", "x");
  const fs::path link = dir.path() / "link";
  fs::create_directory_symlink(dir.path() / "real", link);
  EXPECT_THROW(CoreUtil::remove_path(link), fs::filesystem_error);
  EXPECT_TRUE(fs::exists(dir.path() / "real/keep.txt"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));

  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  CoreUtil::remove_path(fifo);
  EXPECT_TRUE(fs::exists(fifo));
}

}  // namespace
}  // namespace korvantis_core
