#include <korvantis/sql/session.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>
#include <cctype>
#include <deque>
#include <exception>
#include <limits>
#include <list>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>

#include <korvantis/base/ascii.hpp>
#include <korvantis/sql/detail/engine_access.hpp>
#include <korvantis/sql/dialect.hpp>
#include <korvantis/sql/engine.hpp>
#include <korvantis/sql/errors.hpp>
#include <korvantis/sql/orm.hpp>

namespace korvantis::sql {
namespace {

using detail::EngineAccess;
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

std::vector<model::Value> current_values(const Entry& e) {
  std::vector<model::Value> out;
  out.reserve(e.meta->fields().size());
  for (const auto& f : e.meta->fields()) out.push_back(f.get(e.object.get()));
  return out;
}

// A primary key as bytes: per column a kind tag and the value (length-prefixed text).
void append_key_part(std::string& key, const Datum& d) {
  key.push_back(static_cast<char>('0' + d.index()));
  std::visit(
      [&key](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double> || std::is_same_v<T, bool>) {
          key.append(reinterpret_cast<const char*>(&v), sizeof v);
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Blob>) {
          auto n = v.size();
          key.append(reinterpret_cast<const char*>(&n), sizeof n);
          key.append(reinterpret_cast<const char*>(v.data()), v.size());
        }
      },
      d);
}

// The identity key of a row as the driver returned it (full row, table column order).
std::string row_key(const Table& table, const Datum* row, std::size_t width) {
  std::string key;
  const auto& cols = table.columns();
  for (std::size_t i = 0; i < cols.size() && i < width; ++i) {
    if (!cols[i].primary_key) continue;
    if (std::holds_alternative<std::int64_t>(row[i])) {
      append_key_part(key, row[i]);  // the common case, already in bound form
    } else {
      append_key_part(key, to_datum(from_datum(row[i], cols[i].type.kind), cols[i].type.kind));
    }
  }
  return key;
}

std::string identity_key(const Table& table, std::span<const model::Value> pk) {
  std::string key;
  const auto& cols = table.columns();
  std::size_t k = 0;
  for (std::size_t i = 0; i < cols.size() && k < pk.size(); ++i) {
    if (cols[i].primary_key) append_key_part(key, to_datum(pk[k++], cols[i].type.kind));
  }
  return key;
}

std::vector<model::Value> key_values(const Table& table, const std::vector<model::Value>& row) {
  std::vector<model::Value> out;
  const auto& cols = table.columns();
  for (std::size_t i = 0; i < cols.size() && i < row.size(); ++i) {
    if (cols[i].primary_key) out.push_back(row[i]);
  }
  return out;
}

Expr key_condition(const TablePtr& table, std::span<const model::Value> pk) {
  auto cols = table->primary_key();
  std::vector<Expr> terms;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    terms.push_back(ColumnRef::of(table, cols[i]->name).eq(to_datum(pk[i], cols[i]->type.kind)));
  }
  return Expr::and_(std::move(terms));
}

// `d` viewed as the plain value from_datum() would give for a column of
// `type`; false where from_datum() converts (parsed text, decimals, bytes).
bool plain_of(const Datum& d, TypeKind type, model::Plain& out) {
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

void load_into(const model::ModelMeta& meta, const Table& table, void* object, const Datum* row, std::size_t width) {
  const auto& fields = meta.fields();
  const auto& cols = table.columns();
  model::Plain plain;
  for (std::size_t i = 0; i < fields.size() && i < width; ++i) {
    const auto kind = cols[i].type.kind;
    if (fields[i].ops.set_plain && plain_of(row[i], kind, plain) && fields[i].ops.set_plain(object, plain)) continue;
    fields[i].ops.set(fields[i], object, from_datum(row[i], kind));
  }
}

void load_row(const Entry& e, const Row& row) { load_into(*e.meta, *e.table, e.object.get(), row.data(), row.size()); }

// The values an object reads back after loading the fetched row: those of a
// fresh object loaded the same way.
const std::vector<model::Value>& snapshot(Entry& e) {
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

bool changed(Entry& e) {
  const auto& before = snapshot(e);
  const auto& fields = e.meta->fields();
  if (before.size() != fields.size()) return true;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].get(e.object.get()) != before[i]) return true;
  }
  return false;
}

std::size_t key_count(const Table& table) {
  std::size_t n = 0;
  for (const auto& c : table.columns()) n += c.primary_key ? 1 : 0;
  return n;
}

// SELECT of a whole row by primary key: the SQL text and parameter columns
// (params left empty) of one table, dialect and schema are built once per
// thread; `params` gets the key. A NULL key part compiles into `scratch`.
// `generation`: the model's schema generation, read before table_of() gave
// `table` (the table's schema is the same while it holds).
const Compiled& key_select(const TablePtr& table, std::uint64_t generation, const Dialect& dialect,
                           std::span<const model::Value> pk, Params& params, Compiled& scratch) {
  struct Shape {
    TablePtr table;
    const Dialect* dialect;
    std::uint64_t generation;
    Compiled text;
  };
  thread_local std::deque<Shape> shapes;  // stable references; one per table and dialect
  const auto& cols = table->columns();
  params.clear();
  params.reserve(pk.size());
  std::size_t k = 0;
  for (std::size_t i = 0; i < cols.size() && k < pk.size(); ++i) {
    if (!cols[i].primary_key) continue;
    params.push_back(to_datum(pk[k++], cols[i].type.kind));
    if (std::holds_alternative<std::monostate>(params.back())) {  // IS NULL: not the usual shape
      Select select(table);
      select.where(key_condition(table, pk));
      scratch = compile(select, dialect);
      params = std::move(scratch.params);
      scratch.params.clear();
      return scratch;
    }
  }
  Shape* slot = nullptr;
  for (auto& shape : shapes) {
    if (shape.table == table && shape.dialect == &dialect) {
      if (shape.generation == generation) return shape.text;
      slot = &shape;
    }
  }
  Select select(table);
  select.where(key_condition(table, pk));
  auto compiled = compile(select, dialect);
  compiled.params.clear();
  if (!slot) slot = &shapes.emplace_back(Shape{table, &dialect, 0, {}});
  slot->generation = generation;
  slot->text = std::move(compiled);
  return slot->text;
}

// The value buffer of a closed session's largest row block, kept per thread
// for the next read: sessions that come and go read without allocating one.
constexpr std::size_t kSpareValues = 4096;  // larger buffers go back to the heap
std::vector<Datum>& spare_values() {
  thread_local std::vector<Datum> spare;
  return spare;
}

// Likewise the key parameters of a primary-key select.
Params& spare_params() {
  thread_local Params spare;
  return spare;
}

RowBlock fresh_block() {
  RowBlock block;
  block.values = std::move(spare_values());
  block.values.clear();
  return block;
}

void recycle(RowBlock& block) noexcept {
  auto& spare = spare_values();
  if (block.values.capacity() > spare.capacity() && block.values.capacity() <= kSpareValues) {
    block.values.clear();
    spare = std::move(block.values);
  }
}

void recycle(std::vector<RowBlock>& blocks) noexcept {
  for (auto& b : blocks) recycle(b);
  blocks.clear();
}

// The identity map's key: a model and its primary key bytes.
struct IdKey {
  const model::ModelMeta* meta;
  std::string key;
};
struct IdView {
  const model::ModelMeta* meta;
  std::string_view key;
};
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(const IdView& k) const noexcept {
    return std::hash<std::string_view>{}(k.key) ^ (std::hash<const void*>{}(k.meta) << 1);
  }
  std::size_t operator()(const IdKey& k) const noexcept { return (*this)(IdView{k.meta, k.key}); }
};
struct IdEqual {
  using is_transparent = void;
  static IdView view(const IdKey& k) { return IdView{k.meta, k.key}; }
  static IdView view(const IdView& k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return view(a).meta == view(b).meta && view(a).key == view(b).key;
  }
};

// Single nodes of the identity map's containers, carved from growing chunks
// and reused when freed: a loaded row costs no heap allocation for them. One
// pool per node size; other requests (bucket arrays) go to the heap.
class NodePools {
 public:
  NodePools() = default;
  NodePools(const NodePools&) = delete;
  NodePools& operator=(const NodePools&) = delete;
  ~NodePools() {
    for (auto& pool : pools_) {
      while (pool.chunks) {
        Chunk* next = pool.chunks->next;
        ::operator delete(pool.chunks, std::align_val_t{alignof(std::max_align_t)});
        pool.chunks = next;
      }
    }
  }

  // Arrays (bucket arrays): from the inline space while it lasts.
  void* get_array(std::size_t size) {
    if (void* p = carve(size)) return p;
    return ::operator new(size);
  }
  void put_array(void* p, std::size_t size) noexcept {
    if (inline_space(p)) return;  // not reused: the space is small and freed with the session
    ::operator delete(p, size);
  }

  // Bytes taken from the heap for nodes.
  std::size_t heap_bytes() const noexcept { return heap_bytes_; }

  void* get(std::size_t size) {
    Pool* pool = find(size);
    if (!pool) return ::operator new(size);
    if (!pool->free) grow(*pool);
    Free* node = pool->free;
    pool->free = node->next;
    return node;
  }
  void put(void* p, std::size_t size) noexcept {
    for (auto& pool : pools_) {
      if (pool.size == size) {
        auto* node = static_cast<Free*>(p);
        node->next = pool.free;
        pool.free = node;
        return;
      }
    }
    ::operator delete(p);
  }

 private:
  struct Free {
    Free* next;
  };
  struct alignas(std::max_align_t) Chunk {
    Chunk* next;
  };
  struct Pool {
    std::size_t size = 0;  // rounded up to the alignment
    Free* free = nullptr;
    Chunk* chunks = nullptr;
    std::size_t next_count = 4;
  };

  static std::size_t rounded(std::size_t size) {
    constexpr std::size_t a = alignof(std::max_align_t);
    return (std::max(size, sizeof(Free)) + a - 1) / a * a;
  }
  Pool* find(std::size_t size) {
    for (auto& pool : pools_) {
      if (pool.size == size) return &pool;
      if (pool.size == 0) {
        pool.size = size;
        return &pool;
      }
    }
    return nullptr;
  }
  // A session that loads a row or two needs no heap for its nodes: the first
  // chunks come from space inside the pools.
  static constexpr std::size_t kInline = 1536;
  void* carve(std::size_t size) noexcept {
    constexpr std::size_t a = alignof(std::max_align_t);
    size = (size + a - 1) / a * a;
    if (size > kInline - inline_used_) return nullptr;
    void* p = inline_ + inline_used_;
    inline_used_ += size;
    return p;
  }
  bool inline_space(const void* p) const noexcept {
    auto b = reinterpret_cast<std::uintptr_t>(p), start = reinterpret_cast<std::uintptr_t>(inline_);
    return b >= start && b < start + kInline;
  }
  void grow(Pool& pool) {
    std::size_t step = rounded(pool.size), count = pool.next_count;
    pool.next_count = std::min<std::size_t>(count * 2, 256);
    std::byte* base = static_cast<std::byte*>(carve(step * count));
    if (!base) {
      void* raw = ::operator new(sizeof(Chunk) + step * count, std::align_val_t{alignof(std::max_align_t)});
      heap_bytes_ += sizeof(Chunk) + step * count;
      auto* chunk = static_cast<Chunk*>(raw);
      chunk->next = pool.chunks;
      pool.chunks = chunk;
      base = reinterpret_cast<std::byte*>(chunk + 1);
    }
    for (std::size_t i = count; i-- > 0;) {
      auto* node = reinterpret_cast<Free*>(base + i * step);
      node->next = pool.free;
      pool.free = node;
    }
  }

  std::array<Pool, 4> pools_{};
  std::size_t inline_used_ = 0;
  std::size_t heap_bytes_ = 0;
  alignas(std::max_align_t) std::byte inline_[kInline];  // left uninitialised: carved as needed
};

template <class T>
struct NodeAlloc {
  using value_type = T;
  NodePools* pools;
  explicit NodeAlloc(NodePools* p) noexcept : pools(p) {}
  template <class U>
  NodeAlloc(const NodeAlloc<U>& other) noexcept : pools(other.pools) {}
  T* allocate(std::size_t n) {
    if constexpr (alignof(T) <= alignof(std::max_align_t)) {
      if (n == 1) return static_cast<T*>(pools->get(sizeof(T)));
      if (n <= std::numeric_limits<std::size_t>::max() / sizeof(T)) return static_cast<T*>(pools->get_array(n * sizeof(T)));
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if constexpr (alignof(T) <= alignof(std::max_align_t)) {
      if (n == 1) {
        pools->put(p, sizeof(T));
      } else {
        pools->put_array(p, n * sizeof(T));
      }
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }
  template <class U>
  bool operator==(const NodeAlloc<U>& other) const noexcept {
    return pools == other.pools;
  }
};

// The engine a session runs on; a reused session state is pointed at its new one.
class EngineRef {
 public:
  explicit EngineRef(AsyncEngine& e) noexcept : e_(&e) {}
  operator AsyncEngine&() const noexcept { return *e_; }
  Task<AsyncEngineConnection> connect() const { return e_->connect(); }
  const Dialect& dialect() const noexcept { return e_->dialect(); }

 private:
  AsyncEngine* e_;
};

// A closed session's state, its node pools and bucket arrays warm, kept per
// thread for the next session: opening one then allocates nothing.
struct SpareState {
  void* impl = nullptr;
  void (*destroy)(void*) noexcept = nullptr;
  SpareState() = default;
  SpareState(const SpareState&) = delete;
  SpareState& operator=(const SpareState&) = delete;
  ~SpareState() {
    if (impl) destroy(impl);
  }
};
SpareState& spare_state() {
  thread_local SpareState spare;
  return spare;
}
constexpr std::size_t kSpareNodeBytes = 64 * 1024;  // a state that grew past this is freed
constexpr std::size_t kSpareBuckets = 4096;

}  // namespace

struct AsyncSession::Impl {
  explicit Impl(AsyncEngine& e) : engine(e) {}
  ~Impl() {
    if (!blocks.empty()) recycle(blocks);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Back to a new session's state (the connection goes back as the
  // destructor would give it); false when too large to keep.
  bool reset() noexcept {
    conn.reset();
    entries.clear();
    by_object.clear();
    by_key.clear();
    recycle(blocks);
    next_order = 0;
    failed = false;
    failure.clear();
    pending_error = nullptr;
    return nodes.heap_bytes() <= kSpareNodeBytes && by_key.bucket_count() <= kSpareBuckets &&
           by_object.bucket_count() <= kSpareBuckets;
  }

  NodePools nodes;  // before the containers that use it

  EngineRef engine;
  std::optional<AsyncEngineConnection> conn;
  std::list<Entry, NodeAlloc<Entry>> entries{NodeAlloc<Entry>(&nodes)};
  // Entries by object, built on first need: loading rows does not index them.
  // It holds a subset of `entries`, so equal sizes mean it is complete.
  template <class K, class H = std::hash<K>, class E = std::equal_to<K>>
  using NodeMap = std::unordered_map<K, Entry*, H, E, NodeAlloc<std::pair<const K, Entry*>>>;
  NodeMap<const void*> by_object{0, std::hash<const void*>{}, std::equal_to<const void*>{},
                                 NodeAlloc<std::pair<const void* const, Entry*>>(&nodes)};
  NodeMap<IdKey, IdHash, IdEqual> by_key{0, IdHash{}, IdEqual{}, NodeAlloc<std::pair<const IdKey, Entry*>>(&nodes)};

  NodeMap<const void*>& objects() {
    if (by_object.size() != entries.size()) {
      by_object.reserve(entries.size());
      for (auto& e : entries) by_object.emplace(e.object.get(), &e);
    }
    return by_object;
  }
  Entry* known(const model::ModelMeta* meta, std::string_view key) {
    auto it = by_key.find(IdView{meta, key});
    return it == by_key.end() ? nullptr : it->second;
  }
  // Drops e's key, when the map gives it to e.
  void unkey(const Entry& e) {
    auto it = by_key.find(IdView{e.meta, e.key});
    if (it != by_key.end() && it->second == &e) by_key.erase(it);
  }
  void set_key(Entry& e) { by_key.insert_or_assign(IdKey{e.meta, e.key}, &e); }
  std::vector<RowBlock> blocks;  // loaded rows (moving a block keeps its values); kept while entries point into them
  std::size_t next_order = 0;
  bool failed = false;
  std::string failure;
  std::exception_ptr pending_error;

  void check() const {
    if (failed) {
      throw PendingRollbackError(
          "This session's transaction has been rolled back due to a previous failed statement. To begin a "
          "new transaction with this session, first issue rollback(). Original exception was: " +
          failure);
    }
  }

  // The transaction begins with the first statement that writes where the
  // connection's reads see the same outside one (SQLite; PostgreSQL under READ
  // COMMITTED): reads before it see the latest committed data, and a session
  // that only reads holds no snapshot and costs no BEGIN/ROLLBACK.
  Task<Result> run(Compiled statement, bool writes = true) {
    check();
    std::exception_ptr error;
    try {
      if (!conn) conn.emplace(co_await engine.connect());
      if (!conn->in_transaction() && (writes || EngineAccess::reads_need_transaction(*conn))) {
        co_await conn->begin();
      }
      co_return co_await conn->execute(std::move(statement));
    } catch (const std::exception& e) {
      error = std::current_exception();
      failed = true;
      failure = e.what();
    }
    co_await drop_connection();
    std::rethrow_exception(error);
  }

  enum class Now { kNotRun, kDone, kUnfinished, kFailed };

  // run() without a coroutine where the connection allows it: an idle pooled
  // connection and a driver that runs the statement inline (SQLite). Anything
  // else is left to run_rest().
  Now run_now(const std::string& sql, const Params& params, const std::vector<std::string>& param_columns, bool writes,
              RowBlock& out) {
    check();
    if (!conn) {
      conn = EngineAccess::connect_now(engine);
      if (!conn) return Now::kNotRun;
    }
    if (!conn->in_transaction() && (writes || EngineAccess::reads_need_transaction(*conn))) return Now::kNotRun;
    try {
      switch (EngineAccess::execute_inline(*conn, sql, params, param_columns, out)) {
        case AsyncConnection::Inline::kNotRun: return Now::kNotRun;
        case AsyncConnection::Inline::kDone: return Now::kDone;
        case AsyncConnection::Inline::kUnfinished: return Now::kUnfinished;
      }
    } catch (const std::exception& e) {
      pending_error = std::current_exception();
      failed = true;
      failure = e.what();
    }
    return Now::kFailed;
  }

  // Completes what run_now() left: `out` holds what it produced so far.
  Task<void> run_rest(Now how, Compiled statement, bool writes, RowBlock& out) {
    if (how == Now::kNotRun) {
      auto result = co_await run(std::move(statement), writes);
      out.width = result.columns.size();
      for (auto& row : result.rows) {
        out.width = row.size();
        for (auto& d : row) out.values.push_back(std::move(d));
      }
      out.rowcount = result.rowcount;
      co_return;
    }
    if (how == Now::kDone) co_return;
    std::exception_ptr error = std::exchange(pending_error, nullptr);
    if (how == Now::kUnfinished) {
      try {
        co_await EngineAccess::finish(*conn, out);
        co_return;
      } catch (const std::exception& e) {
        error = std::current_exception();
        failed = true;
        failure = e.what();
      }
    }
    co_await drop_connection();
    std::rethrow_exception(error);
  }

  // Gives back a connection with no transaction to roll back; false when there is one.
  bool drop_now() {
    if (conn && conn->in_transaction()) return false;
    conn.reset();
    return true;
  }

  // Rolls back and gives the connection back; one that cannot roll back is discarded.
  Task<void> drop_connection() {
    if (!conn) co_return;
    try {
      co_await conn->close();
    } catch (const std::exception&) {
    }
    conn.reset();
  }

  Entry* find(const void* object) {
    auto& index = objects();
    auto it = index.find(object);
    return it == index.end() ? nullptr : it->second;
  }

  void forget(Entry* e) {
    by_object.erase(e->object.get());
    if (!e->key.empty()) unkey(*e);
    entries.remove_if([e](const Entry& x) { return &x == e; });
  }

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
    e.key = key.empty() ? identity_key(*e.table, key_values(*e.table, values)) : std::move(key);
    set_key(e);
    e.flushed = std::move(values);
    e.factory = nullptr;
    e.fetched = nullptr;
  }

  // A row just loaded into e's object: the row itself stands for its snapshot.
  void mark_fetched(Entry& e, const Datum* row, std::size_t width, std::string key, Factory factory,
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
      if (e.state == State::kPersistent && changed(e)) return true;
    }
    return false;
  }

  Task<void> flush() {
    check();
    std::vector<Entry*> saves, deletes;
    for (auto& e : entries) {
      if (e.state == State::kPending) saves.push_back(&e);
      if (e.state == State::kDeleted) deletes.push_back(&e);
      if (e.state == State::kPersistent && changed(e)) saves.push_back(&e);
    }
    if (saves.empty() && deletes.empty()) co_return;
    // Parents before children: rank tables by their foreign keys.
    MetaData involved;
    for (auto* e : saves) involved.add(e->table);
    for (auto* e : deletes) involved.add(e->table);
    std::map<const Table*, std::size_t> rank;
    auto sorted = involved.sorted_tables();
    for (std::size_t i = 0; i < sorted.size(); ++i) rank[sorted[i].get()] = i;
    auto by_rank = [&](const Entry* a, const Entry* b) {
      auto ra = rank[a->table.get()], rb = rank[b->table.get()];
      return ra != rb ? ra < rb : a->order < b->order;
    };
    std::stable_sort(saves.begin(), saves.end(), by_rank);
    std::stable_sort(deletes.begin(), deletes.end(), [&](const Entry* a, const Entry* b) { return by_rank(b, a); });

    const Dialect& dialect = engine.dialect();
    for (Entry* e : saves) {
      const auto& fields = e->meta->fields();
      const auto& cols = e->table->columns();
      auto values = current_values(*e);
      if (e->state == State::kPending) {
        Insert insert{e->table};
        const auto& set = e->meta->fields_set_of(e->object.get());
        for (std::size_t i = 0; i < fields.size(); ++i) {
          bool unset_key = cols[i].autoincrement &&
                           (values[i].is_null() || (!set.test(i) && values[i] == model::Value(std::int64_t{0})));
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
            fields[i].ops.set(fields[i], e->object.get(), from_datum(result.rows[0][r], cols[i].type.kind));
          }
          values = current_values(*e);
        }
        e->inserted_in_transaction = true;
        mark_persistent(*e, std::move(values));
      } else {
        Update update{e->table};
        for (std::size_t i = 0; i < fields.size(); ++i) {
          if (values[i] != e->flushed[i]) update.values.push_back(Assignment{i, to_datum(values[i], cols[i].type.kind)});
        }
        update.where = key_condition(e->table, key_values(*e->table, e->flushed));
        auto result = co_await run(compile(update, dialect));
        if (result.rowcount == 0) {
          failed = true;
          failure = "UPDATE of table '" + e->table->name() + "' matched no row";
          co_await drop_connection();
          throw InvalidRequestError(failure);
        }
        unkey(*e);
        if (!e->committed) e->committed = std::move(e->flushed);
        mark_persistent(*e, std::move(values));
      }
    }
    for (Entry* e : deletes) {
      Delete del{e->table, key_condition(e->table, key_values(*e->table, snapshot(*e)))};
      co_await run(compile(del, dialect));
      e->state = State::kGone;
      unkey(*e);
    }
  }

  void after_commit() {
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

  void after_rollback() {
    for (auto it = entries.begin(); it != entries.end();) {
      Entry& e = *it;
      if (e.state != State::kPending) snapshot(e);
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
      e.key = identity_key(*e.table, key_values(*e.table, e.flushed));
      set_key(e);
      ++it;
    }
  }
};

AsyncSession::AsyncSession(AsyncEngine& engine) {
  auto& spare = spare_state();
  if (spare.impl) {
    impl_.reset(static_cast<Impl*>(std::exchange(spare.impl, nullptr)));
    impl_->engine = EngineRef(engine);
  } else {
    impl_ = std::make_unique<Impl>(engine);
  }
}

// The lease discards a connection left in a transaction.
AsyncSession::~AsyncSession() {
  auto& spare = spare_state();
  if (!spare.impl && impl_->reset()) {
    spare.impl = impl_.release();
    spare.destroy = [](void* impl) noexcept { delete static_cast<Impl*>(impl); };
  }
}
AsyncEngine& AsyncSession::engine() const noexcept { return impl_->engine; }
const Dialect& AsyncSession::dialect() const noexcept { return impl_->engine.dialect(); }
bool AsyncSession::needs_rollback() const noexcept { return impl_->failed; }

void AsyncSession::add_object(const model::ModelMeta& meta, std::shared_ptr<void> object) {
  impl_->check();
  if (!object) throw InvalidRequestError("Cannot add a null object to a session");
  if (Entry* e = impl_->find(object.get())) {
    if (e->state == State::kDeleted) e->state = State::kPersistent;  // added back: no longer deleted
    return;
  }
  impl_->adopt(meta, table_of(meta), std::move(object), State::kPending);
}

Task<std::shared_ptr<void>> AsyncSession::get_object(const model::ModelMeta& meta, Factory factory,
                                                     std::span<const model::Value> key) {
  impl_->check();
  const auto generation = meta.schema_generation();
  auto table = table_of(meta);
  if (key.size() != key_count(*table)) {
    throw InvalidRequestError("Incorrect number of values in identifier for " + meta.name());
  }
  auto ident = identity_key(*table, key);
  if (Entry* e = impl_->known(&meta, ident)) {
    if (e->state == State::kPersistent) co_return e->object;
    if (e->state == State::kDeleted) co_return nullptr;
  }
  if (impl_->dirty()) co_await impl_->flush();
  Params params = std::move(spare_params());
  Compiled scratch;
  const Compiled& text = key_select(table, generation, impl_->engine.dialect(), key, params, scratch);
  RowBlock block = fresh_block();
  auto how = impl_->run_now(text.sql, params, text.param_columns, false, block);
  if (how == Impl::Now::kNotRun) {
    Compiled statement{text.sql, std::move(params), text.param_columns};
    co_await impl_->run_rest(how, std::move(statement), false, block);
  } else if (how != Impl::Now::kDone) {
    Compiled sent;  // the driver holds the statement; a named value (g++ 12 mishandles temporaries here)
    co_await impl_->run_rest(how, std::move(sent), false, block);
  }
  if (params.capacity() != 0 && params.capacity() <= 64) {
    params.clear();
    spare_params() = std::move(params);
  }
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
  impl_->blocks.push_back(std::move(block));
  impl_->mark_fetched(e, row, width, std::move(row_ident), factory);
  co_return object;
}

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
  impl_->unkey(*e);
  impl_->mark_persistent(*e, current_values(*e));
}

Task<std::vector<std::shared_ptr<void>>> AsyncSession::select_objects(const model::ModelMeta& meta, Factory factory,
                                                                      Select statement) {
  auto table = table_of(meta);
  if (statement.table() != table || !statement.columns().empty() || statement.is_count()) {
    throw InvalidRequestError("scalars() takes a select of whole rows of " + meta.name());
  }
  if (impl_->dirty()) co_await impl_->flush();
  auto compiled = compile(statement, impl_->engine.dialect());
  RowBlock block = fresh_block();
  auto how = impl_->run_now(compiled.sql, compiled.params, compiled.param_columns, false, block);
  if (how != Impl::Now::kDone) co_await impl_->run_rest(how, std::move(compiled), false, block);
  std::vector<std::shared_ptr<void>> out;
  const std::size_t count = block.rows(), width = block.width;
  if (count == 0) {
    recycle(block);
    co_return out;
  }
  out.reserve(count);
  impl_->by_key.reserve(impl_->by_key.size() + count);
  const RowBlock& rows = impl_->blocks.emplace_back(std::move(block));
  for (std::size_t r = 0; r < count; ++r) {
    const Datum* row = rows.row(r);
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
  std::vector<TypeKind> types;
  if (statement.is_count()) {
    types.push_back(TypeKind::kBigInteger);
  } else if (statement.columns().empty()) {
    for (const auto& c : statement.table()->columns()) types.push_back(c.type.kind);
  } else {
    for (const auto& c : statement.columns()) types.push_back(c.column().type.kind);
  }
  auto result = co_await impl_->run(compile(statement, impl_->engine.dialect()), false);
  std::vector<std::vector<model::Value>> out;
  out.reserve(result.rows.size());
  for (const auto& row : result.rows) {
    std::vector<model::Value> values;
    values.reserve(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) {
      values.push_back(from_datum(row[i], i < types.size() ? types[i] : TypeKind::kText));
    }
    out.push_back(std::move(values));
  }
  co_return out;
}

Task<std::int64_t> AsyncSession::scalar_int(Select statement) {
  auto rows = co_await this->rows(std::move(statement));
  if (rows.empty() || rows[0].empty()) throw InvalidRequestError("The select returned no value");
  if (auto* i = rows[0][0].if_is<std::int64_t>()) co_return *i;
  throw InvalidRequestError("The select returned no integer");
}

Task<Result> AsyncSession::execute(Compiled statement) {
  if (impl_->dirty()) co_await impl_->flush();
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
  } catch (const std::exception& e) {
    error = std::current_exception();
    impl_->failed = true;
    impl_->failure = e.what();
  }
  if (error) {
    co_await impl_->drop_connection();
    std::rethrow_exception(error);
  }
  co_await impl_->conn->close();
  impl_->conn.reset();
  impl_->after_commit();
}

Task<void> AsyncSession::rollback() {
  co_await impl_->drop_connection();
  impl_->failed = false;
  impl_->failure.clear();
  impl_->after_rollback();
}

Task<void> AsyncSession::close() {
  if (!impl_->drop_now()) co_await impl_->drop_connection();
  impl_->failed = false;
  impl_->failure.clear();
  impl_->entries.clear();
  impl_->by_object.clear();
  impl_->by_key.clear();
  recycle(impl_->blocks);
}

bool AsyncSession::contains_object(const void* object) const {
  auto& index = impl_->objects();
  auto it = index.find(object);
  return it != index.end() && it->second->state != State::kGone;
}

bool AsyncSession::modified_object(const void* object) const {
  auto& index = impl_->objects();
  auto it = index.find(object);
  if (it == index.end() || it->second->state != State::kPersistent) return false;
  return changed(*it->second);
}

}  // namespace korvantis::sql
