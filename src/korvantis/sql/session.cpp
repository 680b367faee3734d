// The public API of the session (AsyncSession's members) and the cached
// statement of the primary-key get. The state behind it is in
// detail/session_impl.hpp.

#include <korvantis/sql/session.hpp>

#include <algorithm>
#include <deque>
#include <exception>
#include <span>
#include <utility>

#include <korvantis/base/ascii.hpp>
#include <korvantis/base/yield.hpp>
#include <korvantis/sql/detail/session_impl.hpp>

namespace korvantis::sql {
namespace {

using detail::EngineRef;
using detail::kRowsPerTurn;
using detail::Entry;
using detail::Factory;
using detail::State;
using detail::changed;
using detail::current_values;
using detail::fresh_block;
using detail::identity_key;
using detail::IdKey;
using detail::key_condition;
using detail::key_count;
using detail::key_values;
using detail::load_into;
using detail::load_row;
using detail::recycle;
using detail::row_key;
using detail::snapshot;
using detail::spare_params;
using detail::spare_state;

// SELECT of a whole row by primary key: the SQL text and parameter columns
// (params left empty) of one table, dialect and schema are built once per
// thread; `params` gets the key. A NULL key part compiles into `scratch`.
// `generation`: the model's schema generation, read before table_of() gave
// `table` (the table's schema is the same while it holds).
const Compiled& key_select(const TablePtr& table, std::uint64_t generation, const Dialect& dialect,
                           std::span<const model::Value> pk, Params& params, Compiled& scratch) {
  // Shape holds one cached SELECT for one table and one dialect, matched by the table pointer and
  // the dialect's address; `generation` tells whether `text` still matches the table's schema.
  struct Shape {
    TablePtr table;
    const Dialect* dialect;
    std::uint64_t generation;
    Compiled text;
  };
  // A deque keeps references to its elements valid when emplace_back adds one, so the reference
  // this function returns stays good until that same slot is rewritten for a newer generation;
  // being thread_local, each thread fills its own cache.
  thread_local std::deque<Shape> shapes;  // stable references; one per table and dialect
  const auto& cols = table->columns();
  // Fills `params` with the key's datums in primary-key column order. For example, columns (id pk,
  // name, region pk) with pk {7, "eu"} give [7, "eu"]; the loop stops once every pk value is used.
  params.clear();
  params.reserve(pk.size());
  std::size_t k = 0;
  for (std::size_t i = 0; i < cols.size() && k < pk.size(); ++i) {
    if (!cols[i].primary_key) continue;
    params.push_back(to_datum(pk[k++], cols[i].type.kind));
    // A NULL key part compiles to IS NULL, which takes no placeholder, so the cached text would
    // not fit; the statement is compiled afresh into the caller's `scratch` and its own params are
    // taken.
    if (std::holds_alternative<std::monostate>(params.back())) {  // IS NULL: not the usual shape
      Select select(table);
      select.where(key_condition(table, pk));
      scratch = compile(select, dialect);
      params = std::move(scratch.params);
      scratch.params.clear();
      return scratch;
    }
  }
  // `slot` remembers an entry for this table and dialect whose generation is stale, so it is
  // rewritten in place instead of appending a second one.
  Shape* slot = nullptr;
  for (auto& shape : shapes) {
    if (shape.table == table && shape.dialect == &dialect) {
      // Same schema generation: the cached text is reused, and `params` was already filled above.
      if (shape.generation == generation) return shape.text;
      slot = &shape;
    }
  }
  Select select(table);
  select.where(key_condition(table, pk));
  auto compiled = compile(select, dialect);
  // The cached copy keeps no params, since every call supplies its own key through `params`.
  compiled.params.clear();
  // A new slot starts at generation 0 and gets the real generation on the next line.
  if (!slot) slot = &shapes.emplace_back(Shape{table, &dialect, 0, {}});
  slot->generation = generation;
  slot->text = std::move(compiled);
  return slot->text;
}

}  // namespace

// Takes over an Impl parked by an earlier session's destructor when there is one, leaving the
// spare empty, and rebinds only its engine; otherwise it builds a new Impl.
AsyncSession::AsyncSession(AsyncEngine& engine) {
  auto& spare = spare_state();
  if (spare.impl) {
    // The spare is held as void*, so it is cast back to Impl before unique_ptr owns it.
    impl_.reset(static_cast<Impl*>(std::exchange(spare.impl, nullptr)));
    impl_->engine = EngineRef(engine);
  } else {
    impl_ = std::make_unique<Impl>(engine);
  }
}

// The lease discards a connection left in a transaction.
AsyncSession::~AsyncSession() {
  // The Impl is parked only when no spare is held yet and reset() reports success; in every other
  // case impl_ deletes it. `destroy` lets the spare's holder free it without knowing the Impl
  // type.
  auto& spare = spare_state();
  if (!spare.impl && impl_->reset()) {
    spare.impl = impl_.release();
    spare.destroy = [](void* impl) noexcept { delete static_cast<Impl*>(impl); };
  }
}
AsyncEngine& AsyncSession::engine() const noexcept { return impl_->engine; }
const Dialect& AsyncSession::dialect() const noexcept { return impl_->engine.dialect(); }
// Mirrors the Impl's failed flag, which a failed statement sets and rollback() or close() clears.
bool AsyncSession::needs_rollback() const noexcept { return impl_->failed; }
// The token is kept for connections taken later and also given to the current connection, if any.
void AsyncSession::set_stop_token(std::stop_token token) {
  impl_->stop = std::move(token);
  if (impl_->conn) impl_->conn->set_stop_token(impl_->stop);
}
// Same pattern as set_stop_token: kept for later connections and passed to the live one.
void AsyncSession::set_caller(std::shared_ptr<const std::string> caller) {
  impl_->caller = std::move(caller);
  if (impl_->conn) impl_->conn->set_caller(impl_->caller);
}

// Adding an object the session already holds changes nothing, except that a deleted one becomes
// persistent again; a pending one stays pending. A new object is adopted as pending.
void AsyncSession::add_object(const model::ModelMeta& meta, std::shared_ptr<void> object) {
  impl_->check();
  if (!object) throw InvalidRequestError("Cannot add a null object to a session");
  if (Entry* e = impl_->find(object.get())) {
    if (e->state == State::kDeleted) e->state = State::kPersistent;  // added back: no longer deleted
    return;
  }
  impl_->adopt(meta, table_of(meta), std::move(object), State::kPending);
}

// The generation is read before table_of(), as key_select requires. The key count is checked
// against the table's key columns before any lookup.
Task<std::shared_ptr<void>> AsyncSession::get_object(const model::ModelMeta& meta, Factory factory,
                                                     std::span<const model::Value> key) {
  impl_->check();
  const auto generation = meta.schema_generation();
  auto table = table_of(meta);
  if (key.size() != key_count(*table)) {
    throw InvalidRequestError("Incorrect number of values in identifier for " + meta.name());
  }
  auto ident = identity_key(*table, key);
  // A persistent match returns the held object with no query, and a deleted one gives null;
  // entries in other states fall through to a database read.
  if (Entry* e = impl_->known(&meta, ident)) {
    if (e->state == State::kPersistent) co_return e->object;
    if (e->state == State::kDeleted) co_return nullptr;
  }
  // Staged writes are flushed first so the SELECT sees them.
  if (impl_->dirty()) co_await impl_->flush();
  Params params = std::move(spare_params());
  // `scratch` lives in this coroutine frame, so a reference that key_select returns into it stays
  // valid across the awaits below.
  Compiled scratch;
  const Compiled& text = key_select(table, generation, impl_->engine.dialect(), key, params, scratch);
  RowBlock block = fresh_block();
  auto how = impl_->run_now(text.sql, params, text.param_columns, false, text.heavy, block);
  // kNotRun means nothing was sent yet, so the statement handed on must own the params. Any other
  // state except kDone means the driver already holds the statement.
  if (how == Impl::Now::kNotRun) {
    Compiled statement{text.sql, std::move(params), text.param_columns, text.heavy};
    co_await impl_->run_rest(how, std::move(statement), false, block);
  } else if (how != Impl::Now::kDone) {
    Compiled sent;  // the driver holds the statement; a named value (g++ 12 mishandles temporaries here)
    co_await impl_->run_rest(how, std::move(sent), false, block);
  }
  recycle(std::move(params));
  // No row means there is no such key: the block goes back for reuse and null is returned.
  if (block.rows() == 0) {
    recycle(block);
    co_return nullptr;
  }
  const Datum* row = block.row(0);
  const std::size_t width = block.width;
  auto object = factory();
  Entry& e = impl_->adopt(meta, table, object, State::kPersistent, false);
  load_into(meta, *table, object.get(), row, width);
  auto row_ident = row_key(*table, row, width);
  // The block is kept by the session rather than recycled once the row has been loaded into the
  // new object.
  impl_->blocks.push_back(std::move(block));
  impl_->mark_fetched(e, row, width, std::move(row_ident), factory);
  co_return object;
}

// Throws when the object is not held, or is held under another model. A pending object is
// forgotten, so no SQL is ever sent for it; a persistent one is deleted at the next flush; an
// already deleted or gone entry is left as it is.
Task<void> AsyncSession::delete_object(const model::ModelMeta& meta, std::shared_ptr<void> object) {
  impl_->check();
  Entry* e = impl_->find(object.get());
  if (!e || e->meta != &meta) throw InvalidRequestError("Instance of " + meta.name() + " is not in this session");
  if (e->state == State::kPending) {
    impl_->forget(e);
  } else if (e->state == State::kPersistent) {
    e->state = State::kDeleted;
  }
  co_return;
}

// The key comes from snapshot(*e), not from the object's current fields, so an unflushed change to
// a key column does not redirect the SELECT.
Task<void> AsyncSession::refresh_object(const model::ModelMeta& meta, std::shared_ptr<void> object) {
  impl_->check();
  Entry* e = impl_->find(object.get());
  if (!e || e->state != State::kPersistent) {
    throw InvalidRequestError("Instance of " + meta.name() + " is not persistent within this session");
  }
  Select select(e->table);
  select.where(key_condition(e->table, key_values(*e->table, snapshot(*e))));
  auto result = co_await impl_->run(compile(select, impl_->engine.dialect()), false);
  if (result.rows.empty()) throw InvalidRequestError("Could not refresh instance of " + meta.name());
  load_row(*e, result.rows[0]);
  // unkey removes the entry from the key index before mark_persistent records the reloaded values
  // as its flushed state.
  impl_->unkey(*e);
  impl_->mark_persistent(*e, current_values(*e));
}

Task<std::vector<std::shared_ptr<void>>> AsyncSession::select_objects(const model::ModelMeta& meta, Factory factory,
                                                                      Select statement) {
  auto table = table_of(meta);
  // Accepts only a select of whole rows of this model's table: no column list and no count.
  if (statement.table() != table || !statement.columns().empty() || statement.is_count()) {
    throw InvalidRequestError("scalars() takes a select of whole rows of " + meta.name());
  }
  if (impl_->dirty()) co_await impl_->flush();
  auto compiled = compile(statement, impl_->engine.dialect());
  RowBlock block = fresh_block();
  auto how = impl_->run_now(compiled.sql, compiled.params, compiled.param_columns, false, compiled.heavy, block);
  if (how != Impl::Now::kDone) co_await impl_->run_rest(how, std::move(compiled), false, block);
  std::vector<std::shared_ptr<void>> out;
  const std::size_t count = block.rows(), width = block.width;
  if (count == 0) {
    recycle(block);
    co_return out;
  }
  out.reserve(count);
  // Reserving room for `count` more keys avoids rehashing while the loop inserts them.
  impl_->by_key.reserve(impl_->by_key.size() + count);
  // The block moves into the session first, so every row pointer below points into the stored
  // block.
  const RowBlock& rows = impl_->blocks.emplace_back(std::move(block));
  for (std::size_t r = 0; r < count; ++r) {
    // Many rows become objects a slice at a time, the loop's other work in between.
    if (r != 0 && r % kRowsPerTurn == 0) co_await let_others_run();
    const Datum* row = rows.row(r);
    // An existing key yields the held object unchanged, with its state and unflushed edits kept.
    auto [slot, fresh] = impl_->by_key.try_emplace(IdKey{&meta, row_key(*table, row, width)}, nullptr);
    if (!fresh) {
      out.push_back(slot->second->object);
      continue;
    }
    std::shared_ptr<void> object;
    Entry* e = nullptr;
    try {
      object = factory();
      e = &impl_->adopt(meta, table, object, State::kPersistent, false);
      load_into(meta, *table, object.get(), row, width);
    } catch (...) {
      // If the factory or the load throws, the placeholder null slot is erased, so by_key never
      // keeps an entry with no Entry.
      impl_->by_key.erase(slot);
      throw;
    }
    slot->second = e;
    impl_->mark_fetched(*e, row, width, slot->first.key, factory, false);
    out.push_back(std::move(object));
  }
  co_return out;
}

Task<std::vector<std::vector<model::Value>>> AsyncSession::rows(Select statement) {
  if (impl_->dirty()) co_await impl_->flush();
  // Column types come from the statement itself and drive the conversion of each row into values.
  const std::vector<TypeKind> types = detail::column_types(statement);
  auto result = co_await impl_->run(compile(statement, impl_->engine.dialect()), false);
  std::vector<std::vector<model::Value>> out;
  out.reserve(result.rows.size());
  for (const auto& row : result.rows) {
    // Yields after every kRowsPerTurn converted rows, so the event loop can do other work during a
    // large conversion.
    if (!out.empty() && out.size() % kRowsPerTurn == 0) co_await let_others_run();
    out.push_back(detail::row_values(row, types));
  }
  co_return out;
}

Task<std::int64_t> AsyncSession::scalar_int(Select statement) {
  auto rows = co_await this->rows(std::move(statement));
  // Uses only the first column of the first row. For example, [[5]] gives 5, while a NULL or a
  // text value throws "no integer".
  if (rows.empty() || rows[0].empty()) throw InvalidRequestError("The select returned no value");
  if (auto* i = rows[0][0].if_is<std::int64_t>()) co_return *i;
  throw InvalidRequestError("The select returned no integer");
}

Task<Result> AsyncSession::execute(Compiled statement) {
  if (impl_->dirty()) co_await impl_->flush();
  // Leading whitespace and '(' are skipped, and up to 6 characters are uppercased. For example, "
  // (select 1" gives "SELECT"; when the text is all blanks, the head is taken from position 0.
  std::size_t start = statement.sql.find_first_not_of(" \t\r\n(");
  std::string head = statement.sql.substr(start == std::string::npos ? 0 : start, 6);
  head = korvantis::ascii::to_upper(head);
  // A SELECT of the caller's own may lock rows or call functions that write:
  // outside SQLite it runs in the session's transaction.
  bool writes = head != "SELECT" || impl_->engine.dialect().kind() != Dialect::Kind::kSqlite;
  co_return co_await impl_->run(std::move(statement), writes);
}

Task<Result> AsyncSession::execute(std::string sql, Params params) {
  Compiled c{std::move(sql), std::move(params), {}};
  co_return co_await execute(std::move(c));
}

Task<void> AsyncSession::flush() { co_await impl_->flush(); }

// If nothing began a transaction, there is nothing to send: the connection is simply released.
Task<void> AsyncSession::commit() {
  if (impl_->dirty()) co_await impl_->flush();
  // Only reads ran, outside a transaction: nothing to commit.
  if (!impl_->conn || !impl_->conn->in_transaction()) {
    impl_->conn.reset();
    impl_->after_commit();
    co_return;
  }
  std::exception_ptr error;
  try {
    co_await impl_->conn->commit();
  } catch (...) {
    // The error is only recorded here, because co_await is not allowed inside a catch handler; the
    // connection is dropped after the handler, and then the error is rethrown.
    error = impl_->fail_with_current();
  }
  if (error) {
    co_await impl_->drop_connection();
    std::rethrow_exception(error);
  }
  // On success the connection is closed and released before after_commit() runs.
  co_await impl_->conn->close();
  impl_->conn.reset();
  impl_->after_commit();
}

// Drops the connection, which ends the transaction, and clears the failure so the session can be
// used again.
Task<void> AsyncSession::rollback() {
  co_await impl_->drop_connection();
  impl_->failed = false;
  impl_->failure.clear();
  impl_->after_rollback();
}

Task<void> AsyncSession::close() {
  // drop_now() is tried first; the awaited drop runs only when it returns false.
  if (!impl_->drop_now()) co_await impl_->drop_connection();
  impl_->failed = false;
  impl_->failure.clear();
  // Many loaded objects and rows are let go a slice at a time, the loop's
  // other work in between; the connection has gone back already.
  if (impl_->entries.size() > kRowsPerTurn) {
    // The indexes are cleared before entries are popped, so that none of them points at an entry
    // that is being destroyed.
    impl_->by_object.clear();
    impl_->by_key.clear();
    while (impl_->entries.size() > kRowsPerTurn) {
      for (std::size_t i = 0; i < kRowsPerTurn; ++i) impl_->entries.pop_back();
      co_await let_others_run();
    }
    impl_->entries.clear();
    for (RowBlock& block : impl_->blocks) {
      // Each block shrinks by kRowsPerTurn rows' worth of values per turn. For example, width 4
      // gives a slice of 4 × kRowsPerTurn values; the max with 1 keeps a zero-width block's slice
      // above zero, so the loop still ends.
      const std::size_t slice = kRowsPerTurn * std::max<std::size_t>(block.width, 1);
      while (block.values.size() > slice) {
        block.values.resize(block.values.size() - slice);
        co_await let_others_run();
      }
    }
  }
  // These clears cover small sessions and whatever the sliced loops left behind.
  impl_->entries.clear();
  impl_->by_object.clear();
  impl_->by_key.clear();
  recycle(impl_->blocks);
}

bool AsyncSession::contains_object(const void* object) const {
  auto& index = impl_->objects();
  auto it = index.find(object);
  // A gone entry, one deleted and flushed, counts as no longer held.
  return it != index.end() && it->second->state != State::kGone;
}

bool AsyncSession::modified_object(const void* object) const {
  auto& index = impl_->objects();
  auto it = index.find(object);
  // Only persistent entries report changes; a pending object is never "modified".
  if (it == index.end() || it->second->state != State::kPersistent) return false;
  return changed(*it->second);
}

}  // namespace korvantis::sql
