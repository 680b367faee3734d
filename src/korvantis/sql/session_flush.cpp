// The session's flush: planning what to send and in which order, then one
// step per kind of statement (insert, update, delete).

#include <algorithm>
#include <map>

#include <korvantis/sql/detail/session_impl.hpp>

namespace korvantis::sql {

using detail::Entry;
using detail::State;

// Collects pending objects and changed persistent objects as saves, and deleted ones as deletes;
// an empty plan returns before any ranking.
detail::FlushPlan AsyncSession::Impl::plan_flush() {
  detail::FlushPlan plan;
  for (auto& e : entries) {
    if (e.state == State::kPending) plan.saves.push_back(&e);
    if (e.state == State::kDeleted) plan.deletes.push_back(&e);
    if (e.state == State::kPersistent && detail::changed(e)) plan.saves.push_back(&e);
  }
  if (plan.empty()) return plan;
  // Parents before children: rank tables by their foreign keys.
  MetaData involved;
  for (auto* e : plan.saves) involved.add(e->table);
  for (auto* e : plan.deletes) involved.add(e->table);
  std::map<const Table*, std::size_t> rank;
  auto sorted = involved.sorted_tables();
  // Each table's rank is its position in sorted_tables(); ties between entries of one table fall
  // back to the order in which they were adopted.
  for (std::size_t i = 0; i < sorted.size(); ++i) rank[sorted[i].get()] = i;
  auto by_rank = [&](const Entry* a, const Entry* b) {
    auto ra = rank[a->table.get()], rb = rank[b->table.get()];
    return ra != rb ? ra < rb : a->order < b->order;
  };
  std::stable_sort(plan.saves.begin(), plan.saves.end(), by_rank);
  // Reversing the comparator sends children before parents, and later entries of a table before
  // earlier ones.
  std::stable_sort(plan.deletes.begin(), plan.deletes.end(),
                   [&](const Entry* a, const Entry* b) { return by_rank(b, a); });
  return plan;
}

Task<void> AsyncSession::Impl::flush() {
  check();
  auto plan = plan_flush();
  if (plan.empty()) co_return;
  const Dialect& dialect = engine.dialect();
  // Every save runs before any delete, each in ranked order.
  for (Entry* e : plan.saves) {
    if (e->state == State::kPending) {
      co_await insert_entry(*e, dialect);
    } else {
      co_await update_entry(*e, dialect);
    }
  }
  for (Entry* e : plan.deletes) co_await delete_entry(*e, dialect);
}

// Columns left unset (an autoincrement key, NULL with a server default) come
// back through RETURNING into the object.
Task<void> AsyncSession::Impl::insert_entry(Entry& e, const Dialect& dialect) {
  // Field i and column i are used as the same index, so the meta's fields must line up with the
  // table's columns.
  const auto& fields = e.meta->fields();
  const auto& cols = e.table->columns();
  auto values = detail::current_values(e);
  Insert insert{e.table};
  const auto& set = e.meta->fields_set_of(e.object.get());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // An autoincrement key counts as unset when it is NULL, or when it is 0 and was never set
    // explicitly. For example, an id left at 0 comes back through RETURNING, while an id set to 0
    // on purpose is sent.
    bool unset_key =
        cols[i].autoincrement && (values[i].is_null() || (!set.test(i) && values[i] == model::Value(std::int64_t{0})));
    if (unset_key || (values[i].is_null() && cols[i].server_default)) {
      insert.returning.push_back(i);
      continue;
    }
    insert.values.push_back(Assignment{i, to_datum(values[i], cols[i].type.kind)});
  }
  auto result = co_await run(compile(insert, dialect));
  if (!insert.returning.empty() && !result.rows.empty()) {
    for (std::size_t r = 0; r < insert.returning.size(); ++r) {
      auto i = insert.returning[r];
      // Returned values are applied in the order of `returning`, taken from the first result row;
      // the values are then re-read so that the flushed state includes them.
      fields[i].ops.set(fields[i], e.object.get(), from_datum(result.rows[0][r], cols[i].type.kind));
    }
    values = detail::current_values(e);
  }
  e.inserted_in_transaction = true;
  mark_persistent(e, std::move(values));
}

// Sends the changed columns; a row gone meanwhile fails the transaction.
Task<void> AsyncSession::Impl::update_entry(Entry& e, const Dialect& dialect) {
  const auto& fields = e.meta->fields();
  const auto& cols = e.table->columns();
  auto values = detail::current_values(e);
  Update update{e.table};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Only columns that differ from the last flushed values are sent.
    if (values[i] != e.flushed[i]) update.values.push_back(Assignment{i, to_datum(values[i], cols[i].type.kind)});
  }
  // The WHERE clause uses the flushed key values, so a changed key column finds the row by its old
  // value.
  update.where = detail::key_condition(e.table, detail::key_values(*e.table, e.flushed));
  auto result = co_await run(compile(update, dialect));
  // No matching row marks the session failed and drops the connection before throwing, so the
  // transaction is rolled back.
  if (result.rowcount == 0) {
    failed = true;
    failure = "UPDATE of table '" + e.table->name() + "' matched no row";
    co_await drop_connection();
    throw InvalidRequestError(failure);
  }
  unkey(e);
  // `committed` keeps the first pre-update state seen in the transaction; later updates do not
  // overwrite it.
  if (!e.committed) e.committed = std::move(e.flushed);
  mark_persistent(e, std::move(values));
}

Task<void> AsyncSession::Impl::delete_entry(Entry& e, const Dialect& dialect) {
  // The row is found by its snapshot key; afterwards the entry stays in the list as gone, and
  // contains() reports false for it.
  Delete del{e.table, detail::key_condition(e.table, detail::key_values(*e.table, detail::snapshot(e)))};
  co_await run(compile(del, dialect));
  e.state = State::kGone;
  unkey(e);
}

}  // namespace korvantis::sql
