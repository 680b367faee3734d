/*
 * Tests the module registry. Load functions are registered at namespace scope for dotted names,
 * and import_module runs them on demand. The checks cover loading parents before children, caching
 * each module, leaving nothing published after a failure (so a later import retries), cycle
 * detection, not-found errors, concurrent imports and walk_packages. loads() records each load
 * function as it runs, and the expectations on it assume that each test starts with nothing loaded
 * and an empty record. Any prefix of a registered dotted name acts as a package even without a
 * load function.
 */
#include <korvantis/modules/module.hpp>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>

#include "shapes.hpp"

namespace korvantis::modules {
namespace {

using testing::Shape;

// Holds the names of load functions in the order they ran.
std::vector<std::string>& loads() {
  static std::vector<std::string> names;
  return names;
}

// flaky's load function throws while this is true. The retry test clears it part way through.
bool g_flaky_fails = true;

// Bound into tree.alpha as an object it does not own, so tests can compare addresses against it.
Shape g_shared_shape;

}  // namespace
}  // namespace korvantis::modules

using korvantis::modules::loads;

// tree: tree.alpha, tree.pkg (own module), tree.pkg.leaf, tree.pkg.inner.x,
// tree.zeta; "tree" and "tree.pkg.inner" are packages without a module.
KORVANTIS_MODULE("tree.pkg.leaf", [](korvantis::modules::Module& m) {
  // Binding order is zebra, apple, mango, while members come back in name order. The second
  // "mango" replaces the first.
  loads().push_back(m.name());
  m.bind("zebra", std::make_shared<std::string>("z"));
  m.bind("apple", std::make_shared<std::string>("a"));
  m.bind("mango", std::make_shared<std::string>("m1"));
  m.bind("mango", std::make_shared<std::string>("m2"));
});
KORVANTIS_MODULE("tree.pkg", [](korvantis::modules::Module& m) { loads().push_back(m.name()); });
KORVANTIS_MODULE("tree.alpha", [](korvantis::modules::Module& m) {
  loads().push_back(m.name());
  m.bind("shape", korvantis::modules::g_shared_shape);
});
KORVANTIS_MODULE("tree.zeta", [](korvantis::modules::Module& m) {
  loads().push_back(m.name());
  // Imports tree.alpha from inside tree.zeta's load, so zeta is recorded first, then alpha.
  m.bind_from("tree.alpha", "shape", "same_shape");
});
KORVANTIS_MODULE("tree.pkg.inner.x", [](korvantis::modules::Module& m) { loads().push_back(m.name()); });

// flaky fails until told otherwise; its child loads only below a loaded parent.
KORVANTIS_MODULE("flaky", [](korvantis::modules::Module& m) {
  loads().push_back(m.name());
  m.bind("half", std::make_shared<int>(1));
  // The member is bound before the throw. A failed load must still publish nothing.
  if (korvantis::modules::g_flaky_fails) throw std::runtime_error("flaky failed");
});
KORVANTIS_MODULE("flaky.child", [](korvantis::modules::Module& m) { loads().push_back(m.name()); });

// walk: a failing sub-package between two good ones.
KORVANTIS_MODULE("walk.a", [](korvantis::modules::Module&) {});
// Its child walk.bad.hidden can't be reached by a walk, since walk.bad never loads.
KORVANTIS_MODULE("walk.bad", [](korvantis::modules::Module&) { throw std::runtime_error("bad package"); });
KORVANTIS_MODULE("walk.bad.hidden", [](korvantis::modules::Module&) {});
// walk.c has no load function, so it appears only as an implied package.
KORVANTIS_MODULE("walk.c.d", [](korvantis::modules::Module&) {});

// Each of the two imports the other, which forms a cycle.
KORVANTIS_MODULE("cycle.one", [](korvantis::modules::Module& m) { m.bind_from("cycle.two", "x"); });
KORVANTIS_MODULE("cycle.two", [](korvantis::modules::Module& m) { m.bind_from("cycle.one", "x"); });

// A package's own module that imports its child while it loads.
KORVANTIS_MODULE("eager", [](korvantis::modules::Module& m) { m.bind_from("eager.part", "value"); });
KORVANTIS_MODULE("eager.part", [](korvantis::modules::Module& m) { m.bind("value", std::make_shared<int>(7)); });

// The same name registered twice makes importing it fail.
KORVANTIS_MODULE("twice", [](korvantis::modules::Module&) {});
KORVANTIS_MODULE("twice", [](korvantis::modules::Module&) {});

// Atomic because eight threads may call into this load at once. It counts how many times the load
// ran.
std::atomic<int> g_contended_loads{0};
KORVANTIS_MODULE("contended.mod", [](korvantis::modules::Module& m) {
  ++g_contended_loads;
  m.bind("value", std::make_shared<int>(1));
});

KORVANTIS_MODULE("needs_missing", [](korvantis::modules::Module& m) { m.bind_from("not_there", "x"); });

namespace korvantis::modules {
namespace {

// Returns member names in the order members() yields them.
std::vector<std::string> names_of(const Module& module) {
  std::vector<std::string> names;
  for (const Member& member : module.members()) names.push_back(member.name);
  return names;
}

TEST(Modules, ImportLoadsParentsFirstAndOnce) {
  Module& leaf = import_module("tree.pkg.leaf");
  // The parent tree.pkg runs before the leaf, and "tree" has no load function.
  EXPECT_EQ(loads(), (std::vector<std::string>{"tree.pkg", "tree.pkg.leaf"}));
  EXPECT_EQ(&import_module("tree.pkg.leaf"), &leaf);
  // loaded_module returns the cached module without loading.
  EXPECT_EQ(&import_module("tree.pkg"), loaded_module("tree.pkg"));
  EXPECT_EQ(loads().size(), 2u);
  EXPECT_EQ(leaf.name(), "tree.pkg.leaf");
  EXPECT_FALSE(leaf.is_package());
  EXPECT_TRUE(import_module("tree.pkg").is_package());
}

TEST(Modules, MembersArePublishedInNameOrderAndRebindingReplaces) {
  const Module& leaf = import_module("tree.pkg.leaf");
  EXPECT_EQ(names_of(leaf), (std::vector<std::string>{"apple", "mango", "zebra"}));
  // The later binding wins.
  EXPECT_EQ(*leaf.get("mango").as<std::string>(), "m2");
  // find reports a missing member as null, while get throws KeyError.
  EXPECT_EQ(leaf.find("pear"), nullptr);
  EXPECT_THROW(leaf.get("pear"), KeyError);
}

TEST(Modules, EveryDottedPrefixIsAPackage) {
  const Module& tree = import_module("tree");
  EXPECT_TRUE(tree.is_package());
  // A prefix with no load function is an empty package.
  EXPECT_TRUE(tree.members().empty());
  EXPECT_TRUE(import_module("tree.pkg.inner").is_package());
  // Importing tree.pkg.inner loads its parent tree.pkg, and nothing else runs.
  EXPECT_EQ(loads(), std::vector<std::string>{"tree.pkg"});  // "tree" and "tree.pkg.inner" ran nothing
}

TEST(Modules, BoundFromAnotherModuleIsTheSameObject) {
  const Value& here = import_module("tree.zeta").get("same_shape");
  EXPECT_TRUE(here.same(import_module("tree.alpha").get("shape")));
  EXPECT_EQ(here.as<testing::Shape>(), &g_shared_shape);
  EXPECT_EQ(loads(), (std::vector<std::string>{"tree.zeta", "tree.alpha"}));
}

TEST(Modules, FailedLoadPublishesNothingAndIsRetried) {
  EXPECT_THROW(import_module("flaky"), std::runtime_error);
  EXPECT_EQ(loaded_module("flaky"), nullptr);
  // Importing the child loads the parent again, which fails again, so the child's function never
  // runs.
  EXPECT_THROW(import_module("flaky.child"), std::runtime_error);  // its parent fails again
  EXPECT_EQ(loaded_module("flaky.child"), nullptr);
  g_flaky_fails = false;
  EXPECT_EQ(import_module("flaky.child").name(), "flaky.child");
  // Two failed runs of flaky, then one that succeeds, then the child once.
  EXPECT_EQ(loads(), (std::vector<std::string>{"flaky", "flaky", "flaky", "flaky.child"}));
  EXPECT_EQ(names_of(import_module("flaky")), std::vector<std::string>{"half"});
}

class MissingName : public ::testing::TestWithParam<const char*> {};

// Each name must throw ModuleNotFoundError that carries the whole name in the error and its
// message.
TEST_P(MissingName, IsNotFound) {
  try {
    import_module(GetParam());
    FAIL() << "imported " << GetParam();
  } catch (const ModuleNotFoundError& e) {
    EXPECT_EQ(e.name(), GetParam());
    EXPECT_EQ(std::string(e.what()), "No module named '" + std::string(GetParam()) + "'");
  }
}

// The names include malformed dotted forms, path-like text, a leading digit, and a child below a
// plain module.
INSTANTIATE_TEST_SUITE_P(Names, MissingName,
                         ::testing::Values("nothing", "tree.nothing", "", "tree..pkg", "tree.", ".tree",
                                           "../tree", "tree/pkg", "1tree", "tree.pkg.leaf.more"));

TEST(Modules, MissingParentIsNamedInTheError) {
  try {
    import_module("nowhere.at.all");
    FAIL();
  } catch (const ModuleNotFoundError& e) {
    // When a parent is missing, the error names the first missing part, not the full name.
    EXPECT_EQ(std::string(e.what()), "No module named 'nowhere'");
  }
}

TEST(Modules, NotFoundInsideALoadFunctionReachesTheImporter) {
  // The error from the load function's own import reaches the caller, and the importing module
  // stays unpublished.
  EXPECT_THROW(import_module("needs_missing"), ModuleNotFoundError);
  EXPECT_EQ(loaded_module("needs_missing"), nullptr);
}

TEST(Modules, CircularImportFails) {
  EXPECT_THROW(import_module("cycle.one"), ImportError);
  // Both ends of the cycle are left unpublished.
  EXPECT_EQ(loaded_module("cycle.one"), nullptr);
  EXPECT_EQ(loaded_module("cycle.two"), nullptr);
}

TEST(Modules, PackageModuleMayImportItsChildren) {
  EXPECT_EQ(*import_module("eager").get("value").as<int>(), 7);
  EXPECT_NE(loaded_module("eager.part"), nullptr);
}

TEST(Modules, ConcurrentImportsLoadOnce) {
  std::vector<const Module*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // Eight threads import the same module together. Each must get the same module, and the load
  // must run exactly once.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &import_module("contended.mod"); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(g_contended_loads.load(), 1);
  for (const Module* module : seen) EXPECT_EQ(module, seen.front());
  EXPECT_EQ(seen.front()->members().size(), 1u);
}

TEST(Modules, NameRegisteredTwiceFails) { EXPECT_THROW(import_module("twice"), ImportError); }

TEST(Modules, BindRejectsBadNamesAndNullObjects) {
  // Built directly, outside the registry.
  Module module("scratch");
  // A name with spaces and a null object are both refused with ValueError.
  EXPECT_THROW(module.bind("not a name", std::make_shared<int>(1)), ValueError);
  EXPECT_THROW(module.bind("empty", std::shared_ptr<int>()), ValueError);
}

TEST(Modules, LibrariesLinkedOnlyForTheirRegistrationsAreKept) {
  // These modules are registered in a separately linked static library and shared library.
  EXPECT_EQ(import_module("static_lib.kept").get("square").as<testing::Shape>()->corners, 4);
  EXPECT_EQ(*import_module("shared_lib.kept").get("answer").as<int>(), 42);
}

// Turns each walk report and each error into a string, so the test can compare the order.
struct Walked {
  std::vector<std::string> events;
  void walk(const std::string& package) {
    walk_packages(
        import_module(package),
        [&](const WalkEntry& entry) { events.push_back((entry.is_package ? "package " : "module ") + entry.name); },
        [&](const std::string& name) { events.push_back("error " + name); });
  }
};

TEST(Walk, ReportsChildrenInNameOrderSubPackagesFirst) {
  Walked walked;
  walked.walk("tree");
  // Entries come in name order, and each package is followed at once by its contents.
  // tree.pkg.inner is reported as a package even though it has no module.
  EXPECT_EQ(walked.events, (std::vector<std::string>{"module tree.alpha", "package tree.pkg", "package tree.pkg.inner",
                                                     "module tree.pkg.inner.x", "module tree.pkg.leaf",
                                                     "module tree.zeta"}));
  // Only the packages were loaded, to look inside them.
  EXPECT_EQ(loads(), std::vector<std::string>{"tree.pkg"});
}

TEST(Walk, FailingSubPackageGoesToTheCallbackAfterItsReport) {
  Walked walked;
  walked.walk("walk");
  // The failing package is reported first, then its error. Its child is never listed, and walk.c
  // appears as a package even with no module.
  EXPECT_EQ(walked.events, (std::vector<std::string>{"module walk.a", "package walk.bad", "error walk.bad",
                                                     "package walk.c", "module walk.c.d"}));
}

TEST(Walk, PlainModuleHasNothingBelow) {
  Walked walked;
  walked.walk("tree.alpha");
  // A module with nothing below it gives no reports.
  EXPECT_TRUE(walked.events.empty());
}

}  // namespace
}  // namespace korvantis::modules
