#pragma once

// Synchronous steps of the asynchronous engine for the session's fast path:
// a statement that needs no waiting runs without a coroutine. Not API.

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <korvantis/sql/engine.hpp>

namespace korvantis::sql::detail {

struct EngineAccess {
  /// An idle pooled connection for `caller`, taken without waiting; none when
  /// connecting would have to wait or open one.
  static std::optional<AsyncEngineConnection> connect_now(AsyncEngine& engine, const std::string& caller);
  /// A place in the engine's lane of long statements for `caller`, held until
  /// the returned object goes; null when none is free to it now.
  static std::shared_ptr<void> try_enter_lane(AsyncEngine& engine, const std::string& caller);
  /// A place as above, waited for in turn (EngineOptions::long_statements).
  /// Throws BusyError when the caller's waiting statements are at their bound
  /// or the wait passes its deadline, OperationalError when `stop` is stopped
  /// meanwhile.
  static Task<std::shared_ptr<void>> enter_lane(AsyncEngine& engine, std::string caller, std::stop_token stop);
  /// The connection's execute_inline() of a statement that is `heavy` or
  /// not (AsyncConnection::set_heavy), echoed as execute() echoes.
  static AsyncConnection::Inline execute_inline(AsyncEngineConnection& conn, const std::string& sql,
                                                const Params& params, const std::vector<std::string>& param_columns,
                                                bool heavy, RowBlock& out);
  /// The connection's reads_need_transaction().
  static bool reads_need_transaction(const AsyncEngineConnection& conn);
  /// Completes a statement left kUnfinished.
  static Task<void> finish(AsyncEngineConnection& conn, RowBlock& out);
  /// How many places of the lane of long statements are held now, and how
  /// many statements wait for one.
  static std::size_t long_statements(const AsyncEngine& engine);
  static std::size_t long_statements_waiting(const AsyncEngine& engine);
  /// Connections of `engine` leased (or being opened) now.
  static std::size_t connections_in_use(const AsyncEngine& engine);
};

}  // namespace korvantis::sql::detail
