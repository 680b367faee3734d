// The main of every test program.
//
// Tests run with a project root of their own as working directory: a temporary
// folder holding the root markers and the shipped config/ folder, copied from
// the source tree, so that they pass from any build folder.
//
// Between tests in one process the root logger's level and handlers, the
// working directory and KORVANTIS_CONFIG are put back. Programs built with
// KORVANTIS_TEST_ISOLATED test objects that the framework keeps for the whole
// process by design (the settings, the registries, the project root): there a
// run of several tests starts each test in a process of its own. Under
// CI=true a skipped test fails its program.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <korvantis/log/log.hpp>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kChildVariable = "KORVANTIS_TEST_CHILD";

// Puts back what a test may change for the whole process.
class ProcessStateReset : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    level_ = korvantis::log::root().level();
    cwd_ = fs::current_path();
    const char* config = std::getenv("KORVANTIS_CONFIG");
    config_ = config ? std::optional<std::string>(config) : std::nullopt;
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    korvantis::log::root().set_level(level_);
    std::error_code ec;
    fs::current_path(cwd_, ec);
    if (config_) {
      ::setenv("KORVANTIS_CONFIG", config_->c_str(), 1);
    } else {
      ::unsetenv("KORVANTIS_CONFIG");
    }
  }

 private:
  int level_ = 0;
  fs::path cwd_;
  std::optional<std::string> config_;
};

// Under CI=true nothing may be skipped: a test that skips (a tool or server
// missing) makes the program fail, with the reason the test gave.
class SkipsFailInCi : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& test) override {
    current_ = std::string(test.test_suite_name()) + "." + test.name();
  }
  // Called under the framework's lock: no calls back into it here.
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (result.skipped()) skipped_.push_back(current_ + ": " + result.message());
  }
  int outcome(int status) const {
    for (const auto& line : skipped_) std::cout << "[  FAILED  ] skipped, and CI=true: " << line << "\n";
    return skipped_.empty() ? status : 1;
  }

 private:
  std::string current_;
  std::vector<std::string> skipped_;
};

fs::path self_path() { return fs::read_symlink("/proc/self/exe"); }

// The arguments given to this program, without those this main decides.
std::vector<std::string> passed_arguments(int argc, char** argv) {
  std::vector<std::string> kept;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a(argv[i]);
    if (a.starts_with("--gtest_filter") || a.starts_with("--gtest_output") || a.starts_with("--gtest_list_tests") ||
        a.starts_with("--gtest_repeat") || a.starts_with("--gtest_shuffle"))
      continue;
    kept.emplace_back(a);
  }
  return kept;
}

// Runs this program with `arguments`; returns its exit status (-1: not started or killed).
int run_child(const std::vector<std::string>& arguments, std::string* output) {
  int pipe_fds[2] = {-1, -1};
  if (output != nullptr && ::pipe(pipe_fds) != 0) return -1;
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (output != nullptr) {
      ::dup2(pipe_fds[1], STDOUT_FILENO);
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
    }
    ::setenv(kChildVariable, "1", 1);
    const std::string program = self_path().string();
    std::vector<char*> args{const_cast<char*>(program.c_str())};
    for (const auto& a : arguments) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(program.c_str(), args.data());
    std::_Exit(127);
  }
  if (output != nullptr) {
    ::close(pipe_fds[1]);
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) output->append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The full names of the tests the given filter selects, in run order.
std::vector<std::string> selected_tests(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a(argv[i]);
    if (a.starts_with("--gtest_filter") || a.starts_with("--gtest_also_run_disabled_tests")) arguments.emplace_back(a);
  }
  arguments.emplace_back("--gtest_list_tests");
  std::string listing;
  if (run_child(arguments, &listing) != 0) {
    std::cerr << "could not list the tests of this program\n";
    std::exit(1);
  }
  std::vector<std::string> names;
  std::istringstream lines(listing);
  std::string line;
  std::string suite;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const std::string name = line.substr(0, line.find("  #", 2));
    if (line.starts_with("  ")) {
      names.push_back(suite + name.substr(2));
    } else {
      suite = name.substr(0, name.find(' '));
    }
  }
  return names;
}

// Each selected test in a process of its own; the outcome of all of them.
int run_isolated(int argc, char** argv) {
  const std::vector<std::string> names = selected_tests(argc, argv);
  std::cout << "[==========] " << names.size()
            << " tests, each in a process of its own: this program tests objects kept for the whole process "
               "(settings, registries, project root)\n"
            << std::flush;
  const std::vector<std::string> passed = passed_arguments(argc, argv);
  std::vector<std::string> failed;
  for (const auto& name : names) {
    std::vector<std::string> arguments = passed;
    arguments.push_back("--gtest_filter=" + name);
    if (run_child(arguments, nullptr) != 0) failed.push_back(name);
  }
  std::cout << "[==========] " << names.size() << " tests run, each in a process of its own\n"
            << "[  PASSED  ] " << names.size() - failed.size() << " tests.\n";
  if (!failed.empty()) {
    std::cout << "[  FAILED  ] " << failed.size() << " tests, listed below:\n";
    for (const auto& name : failed) std::cout << "[  FAILED  ] " << name << "\n";
  }
  return failed.empty() ? 0 : 1;
}

bool wants_isolation(int argc, char** argv) {
#ifdef KORVANTIS_TEST_ISOLATED
  if (std::getenv(kChildVariable) != nullptr) return false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a(argv[i]);
    const bool one_test = a.starts_with("--gtest_filter=") && a.find_first_of("*?:-", 15) == std::string_view::npos;
    if (one_test || a.starts_with("--gtest_list_tests") || a == "--help" || a == "-h") return false;
  }
  return true;
#else
  (void)argc;
  (void)argv;
  return false;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (wants_isolation(argc, argv)) return run_isolated(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  if (!GTEST_FLAG_GET(list_tests)) korvantis::testing::enter_project_root();
  ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateReset);
  if (!korvantis::testing::in_ci()) return RUN_ALL_TESTS();
  auto* skips = new SkipsFailInCi;
  ::testing::UnitTest::GetInstance()->listeners().Append(skips);  // owned by the listener list
  const int status = RUN_ALL_TESTS();
  return skips->outcome(status);
}
