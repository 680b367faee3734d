#pragma once

#include <exception>
#include <memory>
#include <stop_token>
#include <string>

#include <korvantis/base/task.hpp>
#include <korvantis/sql/fwd.hpp>
#include <korvantis/web/fwd.hpp>
#include <korvantis_core/engine/sql_connector.hpp>

namespace korvantis_core {

/// Yields one asynchronous session on a named database and closes it after
/// use. Creating it does nothing; the first next() looks the engine up and
/// opens the session. It never commits, rolls back or flushes: work nobody
/// committed is lost when the session closes. Used by one coroutine.
class SessionProvider {
 public:
  SessionProvider(SessionProvider&&) noexcept;
  SessionProvider& operator=(SessionProvider&&) noexcept;
  /// A session still open (finish() never awaited) is dropped, rolling back.
  ~SessionProvider();

  /// The session, opened on first call; its statements stop once
  /// `client_gone` is stopped (a request's Request::client_gone). Throws
  /// korvantis::KeyError for an unregistered database name (no session exists
  /// then), std::logic_error when called again.
  korvantis::Task<std::shared_ptr<korvantis::sql::AsyncSession>> next(std::stop_token client_gone = {});
  /// As next(request.client_gone()), and the session's connections and long
  /// statements take their turns as the request's caller's (Request::caller,
  /// read as each is taken: the signed-in user, once the guard has read it).
  korvantis::Task<std::shared_ptr<korvantis::sql::AsyncSession>> next(korvantis::web::Request& request);
  /// Closes the session (when one was opened), then rethrows `failure`, if
  /// any, unchanged: the user's failure always wins over the close's.
  korvantis::Task<void> finish(std::exception_ptr failure = nullptr);

 private:
  friend class DBEngineService;
  explicit SessionProvider(std::string database_config_name);
  struct State;
  std::unique_ptr<State> state_;
};

/// Engines and sessions by database entry name, and shortcuts for "Auth".
/// No state: every engine comes from DatabaseEngine, built on first use.
class DBEngineService {
 public:
  static constexpr const char* kAuth = "Auth";

  /// The asynchronous engine of that entry. Throws korvantis::KeyError for an
  /// unregistered name, korvantis::ValueError for an empty one.
  static DatabaseEngine::AsyncEnginePtr get_async_engine(const std::string& database_config_name);
  /// The synchronous engine of that entry (same failures).
  static DatabaseEngine::EnginePtr get_engine(const std::string& database_config_name);
  /// A provider of one session on that entry's asynchronous engine.
  static SessionProvider get_async_session(std::string database_config_name);
  static DatabaseEngine::AsyncEnginePtr get_auth_async_engine() { return get_async_engine(kAuth); }
  static DatabaseEngine::EnginePtr get_auth_engine() { return get_engine(kAuth); }
  static SessionProvider get_auth_async_session() { return get_async_session(kAuth); }
};

}  // namespace korvantis_core
