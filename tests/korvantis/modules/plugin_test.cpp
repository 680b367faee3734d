/*
 * Tests loading modules from shared libraries found under a search path. The fixture resets the
 * search path to the test plug-in root before each test, so tests that point it at a temporary
 * directory do not leak into others. The tests check that importing a submodule loads its package
 * first and that walking a package reports files and folders in order. They also check that a
 * library registering another name, an unreadable library, a symlink leading out of the search
 * path, or an absent name each fail, leaving no loaded module behind.
 */
#include <korvantis/modules/module.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shapes.hpp"
#include "support.hpp"

namespace korvantis::modules {
namespace {

namespace fs = std::filesystem;

class Plugin : public ::testing::Test {
 protected:
  void SetUp() override { set_search_path({KORVANTIS_TEST_PLUGIN_ROOT}); }
};

TEST_F(Plugin, ImportOpensTheLibraryAndItsPackageFirst) {
  EXPECT_EQ(loaded_module("plug"), nullptr);
  const Module& routes = import_module("plug.routes");
  ASSERT_NE(loaded_module("plug"), nullptr);
  EXPECT_TRUE(loaded_module("plug")->is_package());
  std::vector<std::string> names;
  for (const Member& member : routes.members()) names.push_back(member.name);
  // The expected order differs from the binding order (board, Board, triangle) and matches
  // byte-wise name order, where uppercase sorts first.
  EXPECT_EQ(names, (std::vector<std::string>{"Board", "board", "triangle"}));
  const Value& board = routes.get("board");
  // Board derives from Tile, so the value converts to both Shape and Named; Shape lies at an
  // offset inside Tile, so these checks also cover the adjusted pointer.
  EXPECT_TRUE(board.is_instance_of(class_of<testing::Shape>()));
  EXPECT_EQ(board.as<testing::Shape>()->corners, 4);
  EXPECT_EQ(board.as<testing::Named>()->label, "board");
  const ClassInfo* board_class = routes.get("Board").as_class();
  ASSERT_NE(board_class, nullptr);
  EXPECT_EQ(board_class->module(), "plug.routes");
  EXPECT_TRUE(board_class->derives_from(class_of<testing::Tile>()));
  // The triangle in plug.routes is the very value bound in plug, not a separate one.
  EXPECT_TRUE(routes.get("triangle").same(loaded_module("plug")->get("triangle")));
}

TEST_F(Plugin, WalkFindsFilesAndFolders) {
  std::vector<std::string> events;
  walk_packages(
      import_module("plug"), [&](const WalkEntry& entry) { events.push_back(entry.name); },
      [&](const std::string& name) { events.push_back("error " + name); });
  // plug.silent is listed as a plain entry with no error event, although importing it fails in
  // another test.
  EXPECT_EQ(events, (std::vector<std::string>{"plug.routes", "plug.silent", "plug.sub", "plug.sub.deep"}));
  EXPECT_EQ(*import_module("plug.sub.deep").get("named").as<testing::Named>()->label.data(), 'd');
}

TEST_F(Plugin, LibraryThatDoesNotRegisterItsNameFails) {
  EXPECT_THROW(import_module("plug.silent"), ImportError);
  EXPECT_EQ(loaded_module("plug.silent"), nullptr);
}

TEST_F(Plugin, BrokenLibraryIsAnImportError) {
  korvantis::testing::TempDir dir;
  dir.write("junk/mod.so", "not a shared library");
  set_search_path({dir.path().string()});
  // A file that exists but cannot be opened must be reported as an ImportError, not mistaken for a
  // missing module.
  try {
    import_module("junk.mod");
    FAIL();
  } catch (const ModuleNotFoundError&) {
    FAIL() << "reported as missing";
  } catch (const ImportError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot open"), std::string::npos) << e.what();
  }
}

TEST_F(Plugin, LinkLeadingOutOfTheSearchPathIsRefused) {
  korvantis::testing::TempDir dir;
  fs::create_directories(dir.path() / "esc");
  // The link sits inside the new search path but resolves to a library outside it.
  fs::create_symlink(fs::path(KORVANTIS_TEST_PLUGIN_ROOT) / "plug" / "routes.so", dir.path() / "esc" / "routes.so");
  set_search_path({dir.path().string()});
  EXPECT_THROW(import_module("esc.routes"), ImportError);
  EXPECT_EQ(loaded_module("esc.routes"), nullptr);
}

TEST_F(Plugin, UnknownNameIsNotFound) { EXPECT_THROW(import_module("plug.absent"), ModuleNotFoundError); }

}  // namespace
}  // namespace korvantis::modules
