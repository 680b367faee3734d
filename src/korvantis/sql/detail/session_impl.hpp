#pragma once

// The session's state (AsyncSession::Impl): its entries, the object index and
// identity map, loaded row blocks and the connection, with the steps of
// running a statement. Small steps of the primary-key get and of row loading
// are inline here; the coroutines and cold steps are in session_impl.cpp and
// session_flush.cpp; the free functions are hidden like those of
// identity.hpp. Not API.

#include <cstddef>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <korvantis/sql/detail/engine_access.hpp>
#include <korvantis/sql/detail/identity.hpp>
#include <korvantis/sql/detail/node_pool.hpp>
#include <korvantis/sql/detail/spare.hpp>
#include <korvantis/sql/dialect.hpp>
#include <korvantis/sql/engine.hpp>
#include <korvantis/sql/errors.hpp>
#include <korvantis/sql/orm.hpp>
#include <korvantis/sql/session.hpp>

namespace korvantis::sql::detail {

/// Rows converted (or let go) between two turns of the caller's loop.
inline constexpr std::size_t kRowsPerTurn = 250;

using Factory = std::shared_ptr<void> (*)();

enum class State { kPending, kPersistent, kDeleted, kGone };

struct Entry {
  const model::ModelMeta* meta = nullptr;
  TablePtr table;
  std::shared_ptr<void> object;
  State state = State::kPending;
  // Column values the database holds in this transaction. A loaded row keeps
  // the fetched row instead, converted only when a flush or check needs it.
  std::vector<model::Value> flushed{};
  const Datum* fetched = nullptr;  // in a block the session keeps; set while it stands for `flushed`
  std::size_t fetched_width = 0;
  Factory factory = nullptr;
  std::optional<std::vector<model::Value>> committed{};  // as of the last commit, when this transaction changed them
  std::string key{};
  bool inserted_in_transaction = false;
  std::size_t order = 0;
};

[[gnu::visibility("hidden")]] inline std::vector<model::Value> current_values(const Entry& e) {
  std::vector<model::Value> out;
  out.reserve(e.meta->fields().size());
  for (const auto& f : e.meta->fields()) out.push_back(f.get(e.object.get()));
  return out;
}

// The type of each column `statement` gives, to convert its values by.
[[gnu::visibility("hidden")]] inline std::vector<TypeKind> column_types(const Select& statement) {
  std::vector<TypeKind> types;
  if (statement.is_count()) {
    types.push_back(TypeKind::kBigInteger);
  } else if (statement.columns().empty()) {
    for (const auto& c : statement.table()->columns()) types.push_back(c.type.kind);
  } else {
    for (const auto& c : statement.columns()) types.push_back(c.column().type.kind);
  }
  return types;
}

// `row` converted by the types of its columns (text past their end).
[[gnu::visibility("hidden")]] inline std::vector<model::Value> row_values(const Row& row,
                                                                          const std::vector<TypeKind>& types) {
  std::vector<model::Value> values;
  values.reserve(row.size());
  for (std::size_t i = 0; i < row.size(); ++i) {
    values.push_back(from_datum(row[i], i < types.size() ? types[i] : TypeKind::kText));
  }
  return values;
}

// `d` viewed as the plain value from_datum() would give for a column of
// `type`; false where from_datum() converts (parsed text, decimals, bytes).
[[gnu::visibility("hidden")]] inline bool plain_of(const Datum& d, TypeKind type, model::Plain& out) {
  using K = model::Plain::Kind;
  switch (d.index()) {
    case 0: out.kind = K::kNull; return true;
    case 1: out.kind = K::kBool; out.b = *std::get_if<bool>(&d); return true;
    case 2: out.kind = K::kInt; out.i = *std::get_if<std::int64_t>(&d); return true;
    case 3:
      if (type == TypeKind::kNumeric) return false;
      out.kind = K::kDouble;
      out.d = *std::get_if<double>(&d);
      return true;
    case 4:
      if (type != TypeKind::kString && type != TypeKind::kText && type != TypeKind::kDateTime &&
          type != TypeKind::kDate && type != TypeKind::kTime && type != TypeKind::kJson &&
          type != TypeKind::kLargeBinary) {
        return false;
      }
      out.kind = K::kText;
      out.text = *std::get_if<std::string>(&d);
      return true;
    default: return false;
  }
}

[[gnu::visibility("hidden")]] inline void load_into(const model::ModelMeta& meta, const Table& table, void* object,
                                                   const Datum* row, std::size_t width) {
  const auto& fields = meta.fields();
  const auto& cols = table.columns();
  model::Plain plain;
  for (std::size_t i = 0; i < fields.size() && i < width; ++i) {
    const auto kind = cols[i].type.kind;
    if (fields[i].ops.set_plain && plain_of(row[i], kind, plain) && fields[i].ops.set_plain(object, plain)) continue;
    fields[i].ops.set(fields[i], object, from_datum(row[i], kind));
  }
}

[[gnu::visibility("hidden")]] inline void load_row(const Entry& e, const Row& row) {
  load_into(*e.meta, *e.table, e.object.get(), row.data(), row.size());
}

// The values an object reads back after loading the fetched row: those of a
// fresh object loaded the same way.
[[gnu::visibility("hidden")]] inline const std::vector<model::Value>& snapshot(Entry& e) {
  if (e.factory) {
    auto scratch = e.factory();
    load_into(*e.meta, *e.table, scratch.get(), e.fetched, e.fetched_width);
    e.flushed.clear();
    e.flushed.reserve(e.meta->fields().size());
    for (const auto& f : e.meta->fields()) e.flushed.push_back(f.get(scratch.get()));
    e.factory = nullptr;
    e.fetched = nullptr;
  }
  return e.flushed;
}

[[gnu::visibility("hidden")]] inline bool changed(Entry& e) {
  const auto& before = snapshot(e);
  const auto& fields = e.meta->fields();
  if (before.size() != fields.size()) return true;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].get(e.object.get()) != before[i]) return true;
  }
  return false;
}

// The engine a session runs on; a reused session state is pointed at its new one.
class EngineRef {
 public:
  explicit EngineRef(AsyncEngine& e) noexcept : e_(&e) {}
  operator AsyncEngine&() const noexcept { return *e_; }
  Task<AsyncEngineConnection> connect(std::string caller) const { return e_->connect(std::move(caller)); }
  const Dialect& dialect() const noexcept { return e_->dialect(); }

 private:
  AsyncEngine* e_;
};

// What a flush sends, in order: the saves (inserts and updates, parents
// before children) and the deletes (children before parents).
struct FlushPlan {
  std::vector<Entry*> saves;
  std::vector<Entry*> deletes;
  bool empty() const noexcept { return saves.empty() && deletes.empty(); }
};

}  // namespace korvantis::sql::detail

namespace korvantis::sql {

// Hidden: its steps are called directly inside the library.
struct [[gnu::visibility("hidden")]] AsyncSession::Impl {
  using Entry = detail::Entry;
  using State = detail::State;
  using EngineAccess = detail::EngineAccess;

  explicit Impl(AsyncEngine& e) : engine(e) {}
  ~Impl() {
    if (!blocks.empty()) detail::recycle(blocks);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Back to a new session's state (the connection goes back as the
  // destructor would give it); false when too large to keep.
  bool reset() noexcept {
    conn.reset();
    place.reset();
    stop = {};
    caller.reset();
    entries.clear();
    by_object.clear();
    by_key.clear();
    detail::recycle(blocks);
    next_order = 0;
    failed = false;
    failure.clear();
    pending_error = nullptr;
    return nodes.heap_bytes() <= detail::kSpareNodeBytes && by_key.bucket_count() <= detail::kSpareBuckets &&
           by_object.bucket_count() <= detail::kSpareBuckets;
  }

  detail::NodePools nodes;  // before the containers that use it

  detail::EngineRef engine;
  // Held inside a write transaction, and by a statement while it runs:
  // outside a transaction a read gives it back once its rows are fetched.
  std::optional<AsyncEngineConnection> conn;
  std::shared_ptr<void> place;  // in the engine's lane, while a heavy read runs outside a transaction
  std::stop_token stop;  // handed to each connection the session takes
  std::shared_ptr<const std::string> caller;  // whose connections and places they are, read as each is taken
  std::list<Entry, detail::NodeAlloc<Entry>> entries{detail::NodeAlloc<Entry>(&nodes)};
  // Entries by object, built on first need: loading rows does not index them.
  // It holds a subset of `entries`, so equal sizes mean it is complete.
  using ObjectIndex = detail::NodeMap<const void*, Entry*>;
  ObjectIndex by_object{0, std::hash<const void*>{}, std::equal_to<const void*>{},
                        detail::NodeAlloc<std::pair<const void* const, Entry*>>(&nodes)};
  detail::IdentityMap<Entry*> by_key{detail::make_identity_map<Entry*>(nodes)};
  std::vector<RowBlock> blocks;  // loaded rows (moving a block keeps its values); kept while entries point into them
  std::size_t next_order = 0;
  bool failed = false;
  std::string failure;
  std::exception_ptr pending_error;

  ObjectIndex& objects() {
    if (by_object.size() != entries.size()) {
      by_object.reserve(entries.size());
      for (auto& e : entries) by_object.emplace(e.object.get(), &e);
    }
    return by_object;
  }
  Entry* known(const model::ModelMeta* meta, std::string_view key) {
    auto it = by_key.find(detail::IdView{meta, key});
    return it == by_key.end() ? nullptr : it->second;
  }
  // Drops e's key, when the map gives it to e.
  void unkey(const Entry& e) {
    auto it = by_key.find(detail::IdView{e.meta, e.key});
    if (it != by_key.end() && it->second == &e) by_key.erase(it);
  }
  void set_key(Entry& e) { by_key.insert_or_assign(detail::IdKey{e.meta, e.key}, &e); }

  void check() const {
    if (failed) throw_pending_rollback();
  }
  // In a catch block: whatever a statement throws fails the transaction (its
  // text is told by the next use). Returns the exception being handled, for
  // the caller to rethrow once the connection is given back.
  std::exception_ptr fail_with_current();
  [[noreturn]] void throw_pending_rollback() const;

  // The transaction begins with the first statement that writes where the
  // connection's reads see the same outside one (SQLite; PostgreSQL under READ
  // COMMITTED): reads before it see the latest committed data, and a session
  // that only reads holds no snapshot and costs no BEGIN/ROLLBACK.
  Task<Result> run(Compiled statement, bool writes = true);

  enum class Now { kNotRun, kDone, kUnfinished, kFailed };

  const std::string& caller_name() const noexcept {
    static const std::string unnamed;
    return caller ? *caller : unnamed;
  }

  // After a statement: its place goes back, and its connection unless a
  // transaction holds it.
  void settle() noexcept {
    place.reset();
    if (conn && !conn->in_transaction()) conn.reset();
  }

  // run() without a coroutine where the connection allows it: an idle pooled
  // connection (and a free place for a heavy read) and a driver that runs the
  // statement inline (SQLite). Anything else is left to run_rest().
  Now run_now(const std::string& sql, const Params& params, const std::vector<std::string>& param_columns, bool writes,
              bool heavy, RowBlock& out) {
    check();
    if (!conn) {
      if (heavy && !writes && !place) {
        place = EngineAccess::try_enter_lane(engine, caller_name());
        if (!place) return Now::kNotRun;
      }
      conn = EngineAccess::connect_now(engine, caller_name());
      if (!conn) return Now::kNotRun;
      if (stop.stop_possible()) conn->set_stop_token(stop);
    }
    if (!conn->in_transaction() && (writes || EngineAccess::reads_need_transaction(*conn))) return Now::kNotRun;
    try {
      switch (EngineAccess::execute_inline(*conn, sql, params, param_columns, heavy, out)) {
        case AsyncConnection::Inline::kNotRun: return Now::kNotRun;
        case AsyncConnection::Inline::kDone: settle(); return Now::kDone;
        case AsyncConnection::Inline::kUnfinished: return Now::kUnfinished;
      }
    } catch (...) {
      pending_error = fail_with_current();
    }
    return Now::kFailed;
  }

  // Completes what run_now() left: `out` holds what it produced so far.
  Task<void> run_rest(Now how, Compiled statement, bool writes, RowBlock& out);

  // Gives back a connection with no transaction to roll back; false when there is one.
  bool drop_now() {
    place.reset();
    if (conn && conn->in_transaction()) return false;
    conn.reset();
    return true;
  }

  // Rolls back and gives the connection (and a place) back; one that cannot
  // roll back is discarded.
  Task<void> drop_connection();

  Entry* find(const void* object) {
    auto& index = objects();
    auto it = index.find(object);
    return it == index.end() ? nullptr : it->second;
  }

  void forget(Entry* e);

  // `index`: keep the object index complete (a loaded row leaves it to objects()).
  Entry& adopt(const model::ModelMeta& meta, TablePtr table, std::shared_ptr<void> object, State state,
               bool index = true) {
    bool complete = by_object.size() == entries.size();
    Entry& ref = entries.emplace_back();
    ref.meta = &meta;
    ref.table = std::move(table);
    ref.object = std::move(object);
    ref.state = state;
    ref.order = next_order++;
    if (index && complete) by_object[ref.object.get()] = &ref;
    return ref;
  }

  void mark_persistent(Entry& e, std::vector<model::Value> values, std::string key = {}) {
    e.state = State::kPersistent;
    e.key = key.empty() ? detail::identity_key(*e.table, detail::key_values(*e.table, values)) : std::move(key);
    set_key(e);
    e.flushed = std::move(values);
    e.factory = nullptr;
    e.fetched = nullptr;
  }

  // A row just loaded into e's object: the row itself stands for its snapshot.
  void mark_fetched(Entry& e, const Datum* row, std::size_t width, std::string key, detail::Factory factory,
                    bool keyed = true) {
    e.state = State::kPersistent;
    e.key = std::move(key);
    if (keyed) set_key(e);
    e.flushed.clear();
    e.fetched = row;
    e.fetched_width = width;
    e.factory = factory;
  }

  // Whether a flush has anything to send (checked before queries without a coroutine).
  bool dirty() {
    for (auto& e : entries) {
      if (e.state == State::kPending || e.state == State::kDeleted) return true;
      if (e.state == State::kPersistent && detail::changed(e)) return true;
    }
    return false;
  }

  // The flush: its plan, then one statement per entry (session_flush.cpp).
  Task<void> flush();
  detail::FlushPlan plan_flush();
  Task<void> insert_entry(Entry& e, const Dialect& dialect);
  Task<void> update_entry(Entry& e, const Dialect& dialect);
  Task<void> delete_entry(Entry& e, const Dialect& dialect);

  void after_commit();
  void after_rollback();
};

}  // namespace korvantis::sql
