#pragma once

// Synchronous steps of the asynchronous engine for the session's fast path:
// a statement that needs no waiting runs without a coroutine. Not API.

#include <cstddef>
#include <optional>

#include <korvantis/sql/engine.hpp>

namespace korvantis::sql::detail {

struct EngineAccess {
  /// An idle pooled connection, taken without waiting; none when connecting
  /// would have to wait or open one.
  static std::optional<AsyncEngineConnection> connect_now(AsyncEngine& engine);
  /// The connection's execute_inline(), echoed as execute() echoes.
  static AsyncConnection::Inline execute_inline(AsyncEngineConnection& conn, const std::string& sql,
                                                const Params& params, const std::vector<std::string>& param_columns,
                                                RowBlock& out);
  /// The connection's reads_need_transaction().
  static bool reads_need_transaction(const AsyncEngineConnection& conn);
  /// Completes a statement left kUnfinished.
  static Task<void> finish(AsyncEngineConnection& conn, RowBlock& out);
  /// How many long statements hold a connection of `engine` now.
  static std::size_t long_statements(const AsyncEngine& engine);
};

}  // namespace korvantis::sql::detail
