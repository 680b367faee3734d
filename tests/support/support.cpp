#include "support.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvantis::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  path_ = fs::temp_directory_path() / unique_name("korvantis-test");
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& relative, std::string_view text) const {
  fs::path file = path_ / relative;
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << text;
  return file;
}

fs::path source_dir() { return KORVANTIS_SOURCE_DIR; }

const fs::path& enter_project_root() {
  static const fs::path root = [] {
    static TempDir dir;  // removed when the process ends
    const fs::path source = source_dir();
    fs::copy_file(source / "README.md", dir.path() / "README.md");
    fs::copy(source / "config", dir.path() / "config", fs::copy_options::recursive);
    return dir.path();
  }();
  fs::current_path(root);
  return root;
}

fs::path use_settings(std::string_view yaml) {
  static TempDir* dir = new TempDir();  // lives for the process: the loader reads it lazily
  static std::atomic<int> n{0};
  fs::path file = dir->write("settings-" + std::to_string(n++) + ".yaml", yaml);
  ::setenv("KORVANTIS_CONFIG", file.c_str(), 1);
  return file;
}

std::optional<std::string> env_url(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

bool in_ci() {
  const char* v = std::getenv("CI");
  return v != nullptr && std::string_view(v) == "true";
}

std::string unique_name(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  return std::string(prefix) + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
         std::to_string(rd() % 100000);
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("free_port: no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("free_port: bind failed");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

LogCapture::LogCapture(std::string_view logger)
    : logger_(&korvantis::log::get_logger(logger)), handler_(std::make_shared<korvantis::log::CaptureHandler>()) {
  logger_->add_handler(handler_);
}

LogCapture::~LogCapture() { logger_->remove_handler(handler_); }

std::size_t LogCapture::count(std::string_view needle) const {
  std::size_t n = 0;
  for (const auto& line : lines()) n += line.find(needle) != std::string::npos;
  return n;
}

}  // namespace korvantis::testing
