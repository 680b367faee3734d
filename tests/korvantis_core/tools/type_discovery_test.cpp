/*
 * Tests ClassScanner against in-binary modules registered with KORVANTIS_MODULE, the framework's
 * own modules, and a plug-in package found on the search path. find_classes_instances collects
 * bound values, either instances of a base or, by default, every non-class value, keyed
 * "module.name". It walks a package's submodules and then scans its own module. find_classes
 * collects classes keyed by their home module and leaves the package's own module out. Load
 * failures inside a walk are logged and skipped, while failures of the named module reach the
 * caller, and loads() counts loader runs so tests can see what was loaded again.
 */
#include <korvantis_core/tools/type_discovery.hpp>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvantis/modules/module.hpp>
#include <korvantis_core/logger/journal_.hpp>

#include "shapes.hpp"
#include "support.hpp"

namespace scantest {

struct Router {
  virtual ~Router() = default;
  // Set only on x, to "x", so a predicate can tell x apart from the other routers, whose labels
  // stay empty.
  std::string label;
};
struct Widget {};
struct FancyRouter : Router {};
struct Outside {};
struct OwnOnly {};

// Registers each type with a home module and, for FancyRouter, the base Router. Class-search keys
// follow the home module rather than the module that binds the class, as Outside shows.
KORVANTIS_DEFINE_CLASS(Router, "scan_pkg.a")
KORVANTIS_DEFINE_CLASS(Widget, "scan_pkg.a")
KORVANTIS_DEFINE_CLASS(FancyRouter, "scan_pkg.sub2.deep", Router)
KORVANTIS_DEFINE_CLASS(Outside, "elsewhere.mod")
KORVANTIS_DEFINE_CLASS(OwnOnly, "scan_pkg")

std::map<std::string, int>& loads() {
  // Counts loader runs per module name and keeps them across tests in the process.
  static std::map<std::string, int> counts;
  return counts;
}

// Statics, so tests can compare scan results against their addresses.
Router x;
Router own;
FancyRouter fancy;

}  // namespace scantest

using korvantis::modules::Module;

// scan_pkg: a, b, broken, sub (fails to load; sub.inner), sub2 (sub2.deep),
// and its own module, which brings x in from scan_pkg.a.
KORVANTIS_MODULE("scan_pkg", [](Module& m) {
  ++scantest::loads()[m.name()];
  // Re-exports x from scan_pkg.a, so the package's own module holds the same object as
  // "scan_pkg.x".
  m.bind_from("scan_pkg.a", "x");
  m.bind("own", scantest::own);
  // OwnOnly is bound only here, which shows that class searches leave the own module out.
  m.bind_class<scantest::OwnOnly>();
});
KORVANTIS_MODULE("scan_pkg.a", [](Module& m) {
  ++scantest::loads()[m.name()];
  scantest::x.label = "x";
  m.bind("x", scantest::x);
  m.bind_class<scantest::Router>();
  m.bind_class<scantest::Widget>();
  m.bind("text", std::make_shared<std::string>("plain"));
  // The root is a class, so the default instance search passes over it, and class searches never
  // report it.
  m.bind("object", korvantis::modules::ClassInfo::root());
});
KORVANTIS_MODULE("scan_pkg.b", [](Module& m) {
  ++scantest::loads()[m.name()];
  m.bind_from("scan_pkg.a", "x");
  // Widget is bound a second time, yet the class search still reports it once, under its home
  // module.
  m.bind_from("scan_pkg.a", "Widget");
  // Outside's home module is elsewhere.mod, so its class key comes from there even though b binds
  // it.
  m.bind_class<scantest::Outside>();
});
KORVANTIS_MODULE("scan_pkg.broken", [](Module& m) {
  ++scantest::loads()[m.name()];
  // Throws on every load, so each scan tries this module again and logs the failure.
  throw std::runtime_error("broken on load");
});
KORVANTIS_MODULE("scan_pkg.sub", [](Module& m) {
  ++scantest::loads()[m.name()];
  // sub fails, so its child sub.inner is never loaded and "hidden" is never found.
  throw std::runtime_error("sub on load");
});
KORVANTIS_MODULE("scan_pkg.sub.inner", [](Module& m) {
  ++scantest::loads()[m.name()];
  m.bind("hidden", std::make_shared<scantest::Router>());
});
KORVANTIS_MODULE("scan_pkg.sub2", [](Module& m) {
  ++scantest::loads()[m.name()];
  m.bind("pkg_router", std::make_shared<scantest::Router>());
});
KORVANTIS_MODULE("scan_pkg.sub2.deep", [](Module& m) {
  ++scantest::loads()[m.name()];
  m.bind("fancy", scantest::fancy);
  m.bind_class<scantest::FancyRouter>();
});

// Binding from a nonexistent module makes this module fail as if the missing name were its own.
KORVANTIS_MODULE("needs_absent", [](Module& m) { m.bind_from("absent.module", "thing"); });

namespace korvantis_core {
namespace {

using korvantis::modules::class_of;
using korvantis::modules::ClassInfo;
using korvantis::modules::Value;
using korvantis::testing::LogCapture;
using scantest::Router;

class Scanner : public ::testing::Test {
 protected:
  void SetUp() override {
    // Enough for every framework module to load.
    korvantis::testing::use_settings(
        "SmartKorvan:\n"
        "  environment: {model: dev, journal_level: DEBUG}\n"
        "  auth: {token_jwt_secret_key: scanner-test-key-of-at-least-32-bytes}\n"
        "  generate_snowflake: {instance_id: 1, epoch_time: 1288834974657}\n");
    Logger_::instance();
  }
  // Builds the expected ERROR line for a message, with the markers the logger puts around it.
  std::string error_line(const std::string& text) { return "SmartKorvan:ERROR  : ❌ " + text + " ❌"; }
  // Starts capturing when the fixture is constructed, before SetUp runs.
  LogCapture capture_{"SmartKorvan"};
};

// The lines a walk of scan_pkg logs: one for each failing loader, then a separate import error for
// the package sub.
const std::vector<std::string> kPackageErrors{
    "SmartKorvan:ERROR  : ❌ 导入模块 scan_pkg.broken 失败: broken on load ❌",
    "SmartKorvan:ERROR  : ❌ 导入模块 scan_pkg.sub 失败: sub on load ❌",
    "SmartKorvan:ERROR  : ❌ 导入错误: scan_pkg.sub ❌",
};

TEST_F(Scanner, MissingNameLogsOneLineAndFindsNothing) {
  EXPECT_TRUE(ClassScanner::find_classes_instances("no_such.pkg").empty());
  EXPECT_TRUE(ClassScanner::find_classes("no_such_pkg").empty());
  // Each unknown name logs one line naming its first missing dotted component, e.g. "no_such" for
  // "no_such.pkg".
  EXPECT_EQ(capture_.lines(), (std::vector<std::string>{
                                  error_line("无法导入包 no_such.pkg: No module named 'no_such'"),
                                  error_line("无法导入包 no_such_pkg: No module named 'no_such_pkg'"),
                              }));
}

TEST_F(Scanner, ModuleMissingInsideALoadIsNotFoundToo) {
  // The failure comes from the bind_from inside this loader, yet it is reported as the package
  // being unimportable, naming 'absent'.
  EXPECT_TRUE(ClassScanner::find_classes_instances("needs_absent").empty());
  EXPECT_EQ(capture_.lines(),
            std::vector<std::string>{error_line("无法导入包 needs_absent: No module named 'absent'")});
}

TEST_F(Scanner, PlainModuleIsScannedAloneWithoutAWalk) {
  // scan_pkg.a is scanned alone. x is its only Router instance; the Router class itself is not an
  // instance.
  ScanResult found = ClassScanner::find_classes_instances("scan_pkg.a", class_of<Router>());
  EXPECT_EQ(found.keys(), std::vector<std::string>{"scan_pkg.a.x"});
  EXPECT_EQ(found.find("scan_pkg.a.x")->as<Router>(), &scantest::x);
  // b was never loaded, which shows that no walk happened.
  EXPECT_EQ(korvantis::modules::loaded_module("scan_pkg.b"), nullptr);
  EXPECT_TRUE(capture_.lines().empty());
}

TEST_F(Scanner, InstanceSearchWalksSkipsFailuresAndScansTheOwnModuleLast) {
  // Expected order: the walked submodules a, b, sub2 and sub2.deep, then the own module's own and
  // x. broken and sub are logged and skipped.
  ScanResult found = ClassScanner::find_classes_instances("scan_pkg", class_of<Router>());
  EXPECT_EQ(found.keys(), (std::vector<std::string>{"scan_pkg.a.x", "scan_pkg.b.x", "scan_pkg.sub2.pkg_router",
                                                    "scan_pkg.sub2.deep.fancy", "scan_pkg.own", "scan_pkg.x"}));
  // One object, found under each module that holds it.
  EXPECT_TRUE(found.find("scan_pkg.b.x")->same(*found.find("scan_pkg.a.x")));
  EXPECT_TRUE(found.find("scan_pkg.x")->same(*found.find("scan_pkg.a.x")));
  EXPECT_EQ(capture_.lines(), kPackageErrors);
  EXPECT_EQ(scantest::loads().count("scan_pkg.sub.inner"), 0u);
}

TEST_F(Scanner, SecondSearchLoadsNothingAgain) {
  ScanResult first = ClassScanner::find_classes_instances("scan_pkg", class_of<Router>());
  auto loads_after_first = scantest::loads();
  ScanResult second = ClassScanner::find_classes_instances("scan_pkg", class_of<Router>());
  EXPECT_EQ(second.keys(), first.keys());
  // Only the modules that failed are tried again.
  for (const auto& [name, count] : scantest::loads()) {
    bool failed = name == "scan_pkg.broken" || name == "scan_pkg.sub";
    EXPECT_EQ(count, loads_after_first[name] * (failed ? 2 : 1)) << name;
  }
  EXPECT_EQ(scantest::loads()["scan_pkg.a"], 1);
}

TEST_F(Scanner, DefaultBaseFindsEveryValueThatIsNoClass) {
  // With no base, every non-class value counts: the string and x remain, while Router, Widget and
  // the root are left out.
  ScanResult found = ClassScanner::find_classes_instances("scan_pkg.a");
  EXPECT_EQ(found.keys(), (std::vector<std::string>{"scan_pkg.a.text", "scan_pkg.a.x"}));
}

TEST_F(Scanner, ClassSearchKeysByHomeModuleAndSkipsTheOwnModule) {
  ScanResult found = ClassScanner::find_classes("scan_pkg");
  // Widget is held by a and b: one entry. OwnOnly lives only in the package's
  // own module, which the class search does not scan. The root never counts.
  EXPECT_EQ(found.keys(), (std::vector<std::string>{"scan_pkg.a.Router", "scan_pkg.a.Widget", "elsewhere.mod.Outside",
                                                    "scan_pkg.sub2.deep.FancyRouter"}));
  // The entry holds the registered class itself.
  EXPECT_EQ(found.find("scan_pkg.a.Widget")->as_class(), &class_of<scantest::Widget>());
  EXPECT_EQ(capture_.lines(), kPackageErrors);
}

TEST_F(Scanner, ClassSearchLeavesOutTheBaseItself) {
  // The base is excluded, and only its registered subclass remains.
  ScanResult found = ClassScanner::find_classes("scan_pkg", class_of<Router>());
  EXPECT_EQ(found.keys(), std::vector<std::string>{"scan_pkg.sub2.deep.FancyRouter"});
}

TEST_F(Scanner, PredicateIsAskedOnlyAboutCandidatesThatPassed) {
  std::vector<std::string> asked;
  auto only_fancy = [&](const Value& value) -> int {  // any value with a truth serves
    const ClassInfo* cls = value.as_class();
    asked.push_back(cls->name());
    return cls->name() == "FancyRouter" ? 7 : 0;
  };
  // With the root as base, every class is a candidate; the predicate sees only FancyRouter, not
  // the instance fancy bound beside it.
  ScanResult found = ClassScanner::find_classes("scan_pkg.sub2.deep", ClassInfo::root(), only_fancy);
  EXPECT_EQ(found.keys(), std::vector<std::string>{"scan_pkg.sub2.deep.FancyRouter"});
  EXPECT_EQ(asked, std::vector<std::string>{"FancyRouter"});

  ScanResult labelled = ClassScanner::find_classes_instances(
      "scan_pkg", class_of<Router>(), [](const Value& value) { return !value.as<Router>()->label.empty(); });
  EXPECT_EQ(labelled.keys(), (std::vector<std::string>{"scan_pkg.a.x", "scan_pkg.b.x", "scan_pkg.x"}));
}

TEST_F(Scanner, FailingPredicateSkipsThatModuleButNotTheOthers) {
  ScanResult found = ClassScanner::find_classes_instances("scan_pkg.sub2", class_of<Router>(), [](const Value& value) {
    // A throw from the predicate fails all of sub2.deep, logged like a load failure, while sub2's
    // own pkg_router is still kept.
    if (value.as<Router>() == &scantest::fancy) throw std::runtime_error("no fancy");
    return true;
  });
  EXPECT_EQ(found.keys(), std::vector<std::string>{"scan_pkg.sub2.pkg_router"});
  EXPECT_EQ(capture_.lines(),
            std::vector<std::string>{error_line("导入模块 scan_pkg.sub2.deep 失败: no fancy")});
}

TEST_F(Scanner, FailuresOfTheNamedModuleReachTheCaller) {
  // broken is the named module itself, so its load error propagates instead of being logged.
  EXPECT_THROW(ClassScanner::find_classes_instances("scan_pkg.broken"), std::runtime_error);
  // The own module is scanned outside the walk's protection.
  auto refuse_own = [](const Value& value) {
    if (value.as<Router>() == &scantest::own) throw std::logic_error("own");
    return true;
  };
  // refuse_own throws only for own, which lives in scan_pkg's own module, so the exception escapes
  // to the caller.
  EXPECT_THROW(ClassScanner::find_classes_instances("scan_pkg", class_of<Router>(), refuse_own), std::logic_error);
}

TEST_F(Scanner, FrameworkPackageLoadsEveryDeliverable) {
  // Scanning the framework package loads each listed module, and the empty log shows that none
  // failed under the SetUp settings.
  ScanResult found = ClassScanner::find_classes("korvantis_core");
  EXPECT_TRUE(found.contains("korvantis_core.tools.type_discovery.ClassScanner"));
  for (const char* name : {"korvantis_core.config.settings_loader", "korvantis_core.config.live_naming",
                           "korvantis_core.logger.journal_", "korvantis_core.utils.common_kit",
                           "korvantis_core.utils.serial_minter", "korvantis_core.tools.type_discovery"}) {
    EXPECT_NE(korvantis::modules::loaded_module(name), nullptr) << name;
  }
  EXPECT_TRUE(capture_.lines().empty()) << capture_.lines().front();
}

TEST_F(Scanner, PlugInPackageFromTheSearchPath) {
  // Points module lookup at the plug-in directory, so "plug" is loaded from disk.
  korvantis::modules::set_search_path({KORVANTIS_TEST_PLUGIN_ROOT});
  using korvantis::modules::testing::Shape;
  ScanResult found = ClassScanner::find_classes_instances("plug", class_of<Shape>());
  // Instances from the routes submodule come first, then the one in plug's own module.
  EXPECT_EQ(found.keys(), (std::vector<std::string>{"plug.routes.board", "plug.routes.triangle", "plug.triangle"}));
  EXPECT_EQ(found.find("plug.routes.board")->as<Shape>()->corners, 4);
  // plug/silent.so registers another name: that module fails, the others load.
  ASSERT_EQ(capture_.lines().size(), 1u);
  EXPECT_TRUE(capture_.lines()[0].starts_with("SmartKorvan:ERROR  : ❌ 导入模块 plug.silent 失败: ")) << capture_.lines()[0];
  // The class search lists only Board, keyed by its home module plug.routes.
  EXPECT_EQ(ClassScanner::find_classes("plug", class_of<Shape>()).keys(),
            std::vector<std::string>{"plug.routes.Board"});
}

}  // namespace
}  // namespace korvantis_core
