#include <korvantis/log/log.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>

namespace korvantis::log {

// Only exact matches of the named constants get names; any other number, such as 25, gives "Level
// 25".
std::string level_name(int level) {
  switch (level) {
    case kNotSet: return "NOTSET";
    case kDebug: return "DEBUG";
    case kInfo: return "INFO";
    case kWarning: return "WARNING";
    case kError: return "ERROR";
    case kCritical: return "CRITICAL";
    default: return "Level " + std::to_string(level);
  }
}

std::string default_format(const Record& record) {
  std::string level = level_name(record.level);
  // Pads the name to 7 characters so that names up to "WARNING" line up, e.g. "INFO" becomes "INFO
  // " and the line reads "app:INFO   : started"; "CRITICAL" has 8 characters and is not cut.
  if (level.size() < 7) level.append(7 - level.size(), ' ');
  std::string line;
  // The 3 extra characters are the ":" and ": " separators.
  line.reserve(record.logger.size() + level.size() + record.message.size() + 3);
  line.append(record.logger).append(":").append(level).append(": ").append(record.message);
  return line;
}

Handler::~Handler() = default;
void Handler::set_formatter(Formatter formatter) { formatter_ = std::move(formatter); }
std::string Handler::format(const Record& record) const { return formatter_(record); }

StreamHandler::StreamHandler() = default;
StreamHandler::~StreamHandler() = default;

void StreamHandler::emit(const Record& record) {
  std::string line = format(record);
  line.push_back('\n');
  // One fwrite a line keeps lines from several threads whole.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

CaptureHandler::~CaptureHandler() = default;

void CaptureHandler::emit(const Record& record) {
  // The formatter runs before the lock is taken, so it never runs while mutex_ is held. records_
  // and lines_ are pushed together under one lock, so entries at the same index belong to the same
  // record.
  std::string line = format(record);
  std::lock_guard lock(mutex_);
  records_.push_back(record);
  lines_.push_back(std::move(line));
}

// Returns a copy made under the lock, so the caller can iterate over it while other threads keep
// emitting.
std::vector<std::string> CaptureHandler::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<Record> CaptureHandler::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

void CaptureHandler::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
  lines_.clear();
}

// level and propagate are atomics that are read without the mutex; the mutex guards only the
// handlers vector, and it is mutable so that has_handlers() can lock it.
struct Logger::State {
  std::atomic<int> level{kNotSet};
  std::atomic<bool> propagate{true};
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<Handler>> handlers;
};

Logger::Logger(std::string name, Logger* parent)
    : name_(std::move(name)), parent_(parent), state_(std::make_unique<State>()) {}
Logger::~Logger() = default;

int Logger::level() const noexcept { return state_->level.load(std::memory_order_relaxed); }
// Relaxed order is enough because the level is a single value that orders no other data.
void Logger::set_level(int level) noexcept { state_->level.store(level, std::memory_order_relaxed); }
void Logger::set_propagate(bool propagate) noexcept { state_->propagate.store(propagate); }

// Walks parent_ links until some logger has a level other than kNotSet. For example, "a.b" with no
// level under "a" at kInfo gives kInfo. When no logger in the chain has a level, the result is
// kNotSet (0), so enabled_for passes every level from 0 up.
int Logger::effective_level() const noexcept {
  for (const Logger* l = this; l != nullptr; l = l->parent_) {
    int level = l->level();
    if (level != kNotSet) return level;
  }
  return kNotSet;
}

void Logger::add_handler(std::shared_ptr<Handler> handler) {
  std::lock_guard lock(state_->mutex);
  state_->handlers.push_back(std::move(handler));
}

// Erases every entry equal to this pointer, so a handler added twice is removed completely; a
// handler that was never added changes nothing.
void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
  std::lock_guard lock(state_->mutex);
  auto& hs = state_->handlers;
  hs.erase(std::remove(hs.begin(), hs.end(), handler), hs.end());
}

bool Logger::has_handlers() const {
  std::lock_guard lock(state_->mutex);
  return !state_->handlers.empty();
}

// Only this logger's effective level filters the record; handle() applies no level check, so
// ancestors' handlers get the record even when an ancestor has a higher level of its own.
void Logger::log(int level, std::string_view message) {
  if (!enabled_for(level)) return;
  handle(Record{name_, level, std::string(message)});
}

void Logger::handle(const Record& record) {
  bool handled = false;
  // Each logger's handler list is copied under its lock and emitted without the lock. A handler
  // can therefore add or remove handlers, or log through the same logger, without blocking on that
  // mutex.
  for (Logger* l = this; l != nullptr; l = l->parent_) {
    std::vector<std::shared_ptr<Handler>> handlers;
    {
      std::lock_guard lock(l->state_->mutex);
      handlers = l->state_->handlers;
    }
    for (auto& h : handlers) h->emit(record);
    handled = handled || !handlers.empty();
    // The flag is read after this logger's handlers have run, so a logger with propagate off still
    // uses its own handlers and skips only its ancestors'.
    if (!l->state_->propagate.load()) break;
  }
  // With nobody listening, warnings and worse still reach standard error.
  if (!handled && record.level >= kWarning) {
    // A function-local static, constructed on the first fallback emit and shared by all loggers.
    static StreamHandler last_resort;
    last_resort.emit(record);
  }
}

namespace {

// The root is a member rather than a map entry. The map is keyed by the full dotted name, and
// std::less<> lets find() take a string_view without building a string. Entries are never erased,
// and unique_ptr keeps Logger addresses stable as the map grows, so references returned by
// get_logger stay valid.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  Logger root{"root", nullptr};
  Registry() { root.set_level(kWarning); }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive static destructors
  return *r;
}

}  // namespace

Logger& root() { return registry().root; }

Logger& get_logger(std::string_view name) {
  auto& reg = registry();
  // These two names return before the lock is taken; every other name goes through the map.
  if (name.empty() || name == "root") return reg.root;
  std::lock_guard lock(reg.mutex);
  if (auto it = reg.loggers.find(name); it != reg.loggers.end()) return *it->second;
  // The parent is the nearest existing ancestor; loggers created later between
  // them are rare enough that we create the whole chain instead.
  Logger* parent = &reg.root;
  // For "a.b.c" the loop visits the prefixes "a", "a.b" and "a.b.c", creates each missing one with
  // the previous one as parent, and returns the last one.
  std::string path;
  std::size_t start = 0;
  while (true) {
    auto dot = name.find('.', start);
    path = std::string(name.substr(0, dot));
    auto it = reg.loggers.find(path);
    if (it == reg.loggers.end()) {
      it = reg.loggers.emplace(path, std::make_unique<Logger>(path, parent)).first;
    }
    parent = it->second.get();
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return *parent;
}

// The root's level is set only when this call adds the handler; a later call returns false and
// leaves the level and the formatter as they were.
bool basic_config(BasicConfig config) {
  auto& r = root();
  if (r.has_handlers()) return false;
  auto handler = std::make_shared<StreamHandler>();
  handler->set_formatter(std::move(config.formatter));
  r.add_handler(std::move(handler));
  r.set_level(config.level);
  return true;
}

}  // namespace korvantis::log
