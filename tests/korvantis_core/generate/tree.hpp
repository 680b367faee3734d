#pragma once

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support.hpp"

namespace korvantis_core::testing {

namespace fs = std::filesystem;

/// The clock the golden trees were written with.
inline std::tm fixed_time() {
  std::tm tm{};
  tm.tm_year = 2031 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 6;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  return tm;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

/// Every file under `root` by relative path, with its bytes.
inline std::map<std::string, std::string> read_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out[fs::relative(entry.path(), root).generic_string()] = read_file(entry.path());
  }
  return out;
}

/// Compares the tree at `actual` with the checked-in tree at `expected`
/// byte for byte. With KORVANTIS_UPDATE_GOLDEN set, writes `actual` there
/// instead (for a deliberate change of the templates).
inline void expect_same_tree(const fs::path& actual, const fs::path& expected) {
  if (std::getenv("KORVANTIS_UPDATE_GOLDEN")) {
    fs::remove_all(expected);
    fs::create_directories(expected);
    fs::copy(actual, expected, fs::copy_options::recursive);
    return;
  }
  auto want = read_tree(expected);
  auto got = read_tree(actual);
  ASSERT_FALSE(want.empty()) << "no expected tree at " << expected;
  for (const auto& [path, text] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      ADD_FAILURE() << "missing " << path;
      continue;
    }
    EXPECT_EQ(it->second, text) << path;
  }
  for (const auto& [path, _] : got) EXPECT_TRUE(want.contains(path)) << "unexpected " << path;
}

/// Fails the test when python3 is missing and CI=true; skips it otherwise.
#define KORVANTIS_REQUIRE_PYTHON3()                                                                          \
  do {                                                                                                       \
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) {                                            \
      if (::korvantis::testing::in_ci()) FAIL() << "python3 is not installed (scripts/install-deps.sh), and CI=true"; \
      GTEST_SKIP() << "python3 is not installed";                                                            \
    }                                                                                                        \
  } while (0)

/// Every .py file under `root` compiles (python3 -m compileall).
#define KORVANTIS_EXPECT_PY_COMPILES(root)                                                                     \
  do {                                                                                                         \
    KORVANTIS_REQUIRE_PYTHON3();                                                                               \
    auto _cache = fs::temp_directory_path() / ("korvantis-pycache-" + std::to_string(::getpid()));           \
    std::string _cmd = "PYTHONPYCACHEPREFIX='" + _cache.string() + "' python3 -m compileall -q -f '" +        \
                       fs::path(root).string() + "' >&2";                                                      \
    EXPECT_EQ(std::system(_cmd.c_str()), 0) << _cmd;                                                           \
    fs::remove_all(_cache);                                                                                    \
  } while (0)

/// Every generated module under `root` imports with stand-ins for the
/// framework and the ORM, its default factories run, its relations pair up
/// and its foreign keys name generated columns (python/check_tree.py).
/// `schemas`: the stand-in database supports schemas.
#define KORVANTIS_EXPECT_PY_IMPORTS(root, schemas)                                                             \
  do {                                                                                                         \
    KORVANTIS_REQUIRE_PYTHON3();                                                                               \
    std::string _cmd = std::string("PYTHONDONTWRITEBYTECODE=1 KORVANTIS_STUB_SCHEMAS=") + ((schemas) ? "1" : "0") + \
                       " python3 '" KORVANTIS_SOURCE_DIR "/tests/korvantis_core/generate/python/check_tree.py' '" + \
                       fs::path(root).string() + "' >&2";                                                      \
    EXPECT_EQ(std::system(_cmd.c_str()), 0) << _cmd;                                                           \
  } while (0)

/// Writes `statements` into `path`, one a line (none of them holds a line break).
template <typename Statements>
inline void write_statements(const fs::path& path, const Statements& statements) {
  std::ofstream out(path, std::ios::binary);
  for (std::string_view statement : statements) out << statement << "\n";
}

/// Every module of the generated tree at `root` works with the ORM libraries
/// Debian packages (python/check_orm.py): imported, mounted, mapped, its
/// tables created in a fresh database, rows per table written, read back,
/// its relations followed and its models built from them; then the same
/// against the tables as the statements in the file `ddl` make them (the
/// database the tree was generated from). `dialect` "sqlite" or "postgresql"
/// (then `url` is the server). Debian's packages install for Debian's
/// interpreter, whatever python3 comes first on the PATH.
#define KORVANTIS_EXPECT_ORM_WORKS(root, dialect, url, ddl)                                                      \
  do {                                                                                                           \
    const std::string _python = KORVANTIS_ORM_PYTHON;                                                            \
    const bool _pg = std::string(dialect) == "postgresql";                                                       \
    const std::string _probe = "'" + _python + "' -c 'import sqlmodel, sqlalchemy, pydantic, fastapi" +          \
                               (_pg ? ", psycopg2" : "") + "' >/dev/null 2>&1";                                  \
    if (std::system(_probe.c_str()) != 0) {                                                                      \
      const std::string _packages = std::string("python3-sqlmodel python3-sqlalchemy python3-pydantic ") +       \
                                    "python3-fastapi" + (_pg ? " python3-psycopg2" : "");                        \
      if (::korvantis::testing::in_ci()) FAIL() << _python << " cannot import the ORM libraries: install " << _packages \
                                                << " (scripts/install-deps.sh), and CI=true";                     \
      GTEST_SKIP() << _python << " cannot import the ORM libraries (" << _packages << ")";                       \
    }                                                                                                            \
    std::string _cmd = "PYTHONDONTWRITEBYTECODE=1 '" + _python + "' '" KORVANTIS_SOURCE_DIR                       \
                       "/tests/korvantis_core/generate/python/check_orm.py' '" + fs::path(root).string() + "' " +   \
                       (dialect) + " '" + std::string(url) + "' --ddl '" + fs::path(ddl).string() + "' >&2";     \
    EXPECT_EQ(std::system(_cmd.c_str()), 0) << _cmd;                                                             \
  } while (0)

/// Runs the test with the working directory in `dir`, holding a copy of
/// the project's templates; restores the previous one when it goes.
class WorkingFolder {
 public:
  explicit WorkingFolder(const fs::path& dir) : previous_(fs::current_path()) {
    fs::create_directories(dir / "templates");
    for (const auto& entry : fs::directory_iterator(fs::path(KORVANTIS_SOURCE_DIR) / "templates")) {
      fs::copy_file(entry.path(), dir / "templates" / entry.path().filename(), fs::copy_options::overwrite_existing);
    }
    fs::current_path(dir);
  }
  ~WorkingFolder() { fs::current_path(previous_); }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  fs::path previous_;
};

}  // namespace korvantis_core::testing
