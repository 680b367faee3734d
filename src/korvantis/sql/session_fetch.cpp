// Rows read and kept out of the identity map (FetchedRows): a large result is
// turned into records a slice at a time, each slice of rows let go as it goes,
// instead of being held as rows, objects and identity entries at once.

#include <korvantis/sql/session.hpp>

#include <algorithm>
#include <utility>

#include <korvantis/base/yield.hpp>
#include <korvantis/sql/detail/session_impl.hpp>

namespace korvantis::sql {

namespace {

/// Rows looked at between two turns of the caller's loop (a look is cheap).
constexpr std::size_t kRowsLookedAtPerTurn = 8 * detail::kRowsPerTurn;

/// What the allocator gives for `n` bytes: a header, rounded to 16.
std::size_t heap_bytes(std::size_t n) noexcept { return (n + 8 + 15) & ~std::size_t{15}; }

std::size_t row_bytes(const Row& row) noexcept {
  if (row.capacity() == 0) return 0;
  std::size_t bytes = heap_bytes(row.capacity() * sizeof(Datum));
  for (const Datum& d : row) {
    if (const auto* text = std::get_if<std::string>(&d)) {
      if (text->capacity() > 15) bytes += heap_bytes(text->capacity() + 1);  // beyond the short-text buffer
    } else if (const auto* blob = std::get_if<Blob>(&d)) {
      if (blob->capacity() != 0) bytes += heap_bytes(blob->capacity());
    }
  }
  return bytes;
}

}  // namespace

struct FetchedRows::Impl {
  std::vector<Row> rows;
  std::vector<TypeKind> types;
  const model::ModelMeta* meta = nullptr;  // whole rows of its table, else none
  TablePtr table;
  // The session's objects by row, when it holds any of that table; else empty.
  std::vector<std::shared_ptr<void>> held;
  std::size_t bytes = 0;
};

FetchedRows::FetchedRows() = default;
FetchedRows::~FetchedRows() = default;
FetchedRows::FetchedRows(FetchedRows&& other) noexcept = default;
FetchedRows& FetchedRows::operator=(FetchedRows&& other) noexcept = default;

std::size_t FetchedRows::size() const noexcept { return impl_ ? impl_->rows.size() : 0; }
std::size_t FetchedRows::bytes() const noexcept { return impl_ ? impl_->bytes : 0; }

const void* FetchedRows::object_of(std::size_t i, void* scratch) const {
  if (!impl_ || impl_->meta == nullptr) throw InvalidRequestError("these rows were not fetched as whole rows of a model");
  if (!impl_->held.empty() && impl_->held[i]) return impl_->held[i].get();
  const Row& row = impl_->rows.at(i);
  detail::load_into(*impl_->meta, *impl_->table, scratch, row.data(), row.size());
  return scratch;
}

std::vector<model::Value> FetchedRows::values(std::size_t i) const {
  return detail::row_values(impl_->rows.at(i), impl_->types);
}

std::size_t FetchedRows::release(std::size_t from, std::size_t to) noexcept {
  if (!impl_) return 0;
  to = std::min(to, impl_->rows.size());
  std::size_t freed = 0;
  for (std::size_t i = from; i < to; ++i) {
    freed += row_bytes(impl_->rows[i]);
    Row().swap(impl_->rows[i]);
    if (!impl_->held.empty()) impl_->held[i].reset();
  }
  impl_->bytes -= std::min(freed, impl_->bytes);
  return freed;
}

const std::stop_token& AsyncSession::stop_token() const noexcept { return impl_->stop; }

std::string AsyncSession::caller() const { return impl_->caller ? *impl_->caller : std::string(); }

Task<FetchedRows> AsyncSession::fetch_of(const model::ModelMeta* meta, Select statement) {
  auto fetched = std::make_unique<FetchedRows::Impl>();
  if (meta != nullptr) {
    fetched->meta = meta;
    fetched->table = table_of(*meta);
    if (statement.table() != fetched->table || !statement.columns().empty() || statement.is_count()) {
      throw InvalidRequestError("fetch_rows() takes a select of whole rows of " + meta->name());
    }
  }
  if (impl_->dirty()) co_await impl_->flush();
  fetched->types = detail::column_types(statement);
  auto result = co_await impl_->run(compile(statement, impl_->engine.dialect()), false);
  fetched->rows = std::move(result.rows);
  const std::size_t count = fetched->rows.size();
  fetched->bytes = heap_bytes(fetched->rows.capacity() * sizeof(Row));
  // Rows the session holds as objects stand for themselves, as in scalars().
  bool holds_some = false;
  if (meta != nullptr) {
    for (const auto& e : impl_->entries) {
      if (e.meta == meta && e.state == detail::State::kPersistent) {
        holds_some = true;
        break;
      }
    }
  }
  if (holds_some) fetched->held.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0 && i % kRowsLookedAtPerTurn == 0) co_await let_others_run();
    const Row& row = fetched->rows[i];
    fetched->bytes += row_bytes(row);
    if (!holds_some) continue;
    if (detail::Entry* e = impl_->known(meta, detail::row_key(*fetched->table, row.data(), row.size()));
        e != nullptr && e->state == detail::State::kPersistent) {
      fetched->held[i] = e->object;
    }
  }
  FetchedRows out;
  out.impl_ = std::move(fetched);
  co_return out;
}

}  // namespace korvantis::sql
