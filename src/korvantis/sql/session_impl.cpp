// The session state's coroutines and cold steps: running a statement in the
// session's transaction, giving the connection back, and putting entries
// right after a commit or rollback.

#include <korvantis/sql/detail/session_impl.hpp>

#include <vector>

#include <korvantis/base/yield.hpp>

namespace korvantis::sql {

void AsyncSession::Impl::throw_pending_rollback() const {
  throw PendingRollbackError(
      "This session's transaction has been rolled back due to a previous failed statement. To begin a "
      "new transaction with this session, first issue rollback(). Original exception was: " +
      failure);
}

std::exception_ptr AsyncSession::Impl::fail_with_current() {
  std::exception_ptr error = std::current_exception();
  failed = true;
  try {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  return error;
}

Task<Result> AsyncSession::Impl::run(Compiled statement, bool writes) {
  check();
  std::exception_ptr error;
  try {
    // A heavy read outside a transaction first waits for its place in the
    // engine's lane, holding no connection (nothing is lost by giving back
    // one that no transaction holds).
    const bool heavy = statement.heavy && !writes;
    if (conn && heavy && !place && !conn->in_transaction()) conn.reset();
    if (!conn) {
      if (heavy && !place) place = co_await EngineAccess::enter_lane(engine, caller_name(), stop);
      conn.emplace(co_await engine.connect(caller_name()));
      if (stop.stop_possible()) conn->set_stop_token(stop);
    }
    if (!conn->in_transaction() && (writes || EngineAccess::reads_need_transaction(*conn))) {
      co_await conn->begin();
    }
    Result result = co_await conn->execute(std::move(statement));
    settle();
    co_return result;
  } catch (...) {
    error = fail_with_current();
  }
  co_await drop_connection();
  std::rethrow_exception(error);
}

Task<void> AsyncSession::Impl::run_rest(Now how, Compiled statement, bool writes, RowBlock& out) {
  if (how == Now::kNotRun) {
    auto result = co_await run(std::move(statement), writes);
    out.width = result.columns.size();
    if (!result.rows.empty()) out.values.reserve(out.values.size() + result.rows.size() * result.rows.front().size());
    std::size_t moved = 0;
    for (auto& row : result.rows) {
      // Many rows are moved a slice at a time, the loop's other work in between.
      if (moved++ % detail::kRowsPerTurn == detail::kRowsPerTurn - 1) co_await let_others_run();
      out.width = row.size();
      for (auto& d : row) out.values.push_back(std::move(d));
      std::vector<Datum>().swap(row);  // freed as it goes, not all at the end
    }
    out.rowcount = result.rowcount;
    co_return;
  }
  if (how == Now::kDone) co_return;
  std::exception_ptr error = std::exchange(pending_error, nullptr);
  if (how == Now::kUnfinished) {
    try {
      co_await EngineAccess::finish(*conn, out);
      settle();
      co_return;
    } catch (...) {
      error = fail_with_current();
    }
  }
  co_await drop_connection();
  std::rethrow_exception(error);
}

Task<void> AsyncSession::Impl::drop_connection() {
  place.reset();
  if (!conn) co_return;
  try {
    co_await conn->close();
  } catch (const std::exception&) {
  }
  conn.reset();
}

void AsyncSession::Impl::forget(Entry* e) {
  by_object.erase(e->object.get());
  if (!e->key.empty()) unkey(*e);
  entries.remove_if([e](const Entry& x) { return &x == e; });
}

void AsyncSession::Impl::after_commit() {
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->state == State::kGone) {
      by_object.erase(it->object.get());
      it = entries.erase(it);
      continue;
    }
    it->committed.reset();
    it->inserted_in_transaction = false;
    ++it;
  }
}

void AsyncSession::Impl::after_rollback() {
  for (auto it = entries.begin(); it != entries.end();) {
    Entry& e = *it;
    if (e.state != State::kPending) detail::snapshot(e);
    if (e.state == State::kPending || e.inserted_in_transaction) {
      by_object.erase(e.object.get());
      unkey(e);
      it = entries.erase(it);
      continue;
    }
    // Back to what the database holds after the rollback.
    if (e.committed) {
      e.flushed = std::move(*e.committed);
      e.committed.reset();
    }
    const auto& fields = e.meta->fields();
    for (std::size_t i = 0; i < fields.size() && i < e.flushed.size(); ++i) {
      fields[i].ops.set(fields[i], e.object.get(), e.flushed[i]);
    }
    unkey(e);
    e.state = State::kPersistent;
    e.key = detail::identity_key(*e.table, detail::key_values(*e.table, e.flushed));
    set_key(e);
    ++it;
  }
}

}  // namespace korvantis::sql
