/*
 * Keeps the process-wide registry of connector factories, keyed by dialect and driver name, and
 * the default bodies of AsyncConnection's optional hooks. make_connector registers the built-in
 * drivers once, copies the matching factory under the registry mutex, then calls it outside the
 * lock so a slow or throwing factory holds up no registration.
 */
#include <korvantis/sql/driver.hpp>

#include <map>
#include <mutex>
#include <utility>

#include <korvantis/sql/errors.hpp>
#include <korvantis/sql/url.hpp>

namespace korvantis::sql {

Connection::~Connection() = default;
AsyncConnection::~AsyncConnection() = default;
// Runs nothing and says so, so callers fall back to execute() and never reach finish().
AsyncConnection::Inline AsyncConnection::execute_inline(const std::string&, const Params&, RowBlock&) {
  return Inline::kNotRun;
}
Task<void> AsyncConnection::finish(RowBlock&) {
  throw InterfaceError("This connection has no statement to finish");
  co_return;
}
void AsyncConnection::watch(std::stop_token) {}
void AsyncConnection::set_heavy(bool) {}
Connector::~Connector() = default;

namespace {

struct Drivers {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, ConnectorFactory> factories;
};

Drivers& drivers() {
  static Drivers instance;
  return instance;
}

}  // namespace

void register_driver(std::string dialect, std::string driver, ConnectorFactory factory) {
  auto& all = drivers();
  std::lock_guard lock(all.mutex);
  // Registering the same dialect and driver again replaces the earlier factory.
  all.factories[{std::move(dialect), std::move(driver)}] = std::move(factory);
}

std::unique_ptr<Connector> make_connector(const Url& url, const ConnectArgs& args) {
  static std::once_flag builtins;
  std::call_once(builtins, [] {
    detail::register_sqlite_driver();
    detail::register_postgresql_driver();
  });
  ConnectorFactory factory;
  {
    auto& all = drivers();
    std::lock_guard lock(all.mutex);
    // The key is the URL's dialect and driver; the error names the whole drivername.
    auto it = all.factories.find({url.dialect(), url.driver()});
    if (it == all.factories.end()) throw InterfaceError("No SQL driver for '" + url.drivername + "'");
    // A copy, so the factory can run after the lock is released.
    factory = it->second;
  }
  return factory(url, args);
}

}  // namespace korvantis::sql
