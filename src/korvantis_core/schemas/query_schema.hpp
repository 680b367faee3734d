#pragma once

// The records of the JSON query language: what a client sends to list or find
// rows, and the paged answer.
//
// JSON form of a request (every key optional; the conditions apply only when
// both "type" and "conditions" are given):
//   {"type": "AND", "conditions": [{"field": "title", "op": "like", "val": "ab"},
//                                  {"type": "or", "conditions": [...]}],
//    "fields": ["id", "title"], "orderby": [{"field": "id", "order": "desc"}],
//    "page": 1, "size": 20, "paging": true}
// JSON form of a page: {"page": 1, "size": 20, "total": 57, "rows": [{...}, ...]}.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include <korvantis/base/json.hpp>
#include <korvantis/model/model.hpp>
#include <korvantis/modules/class_info.hpp>

namespace korvantis_core {

namespace json = korvantis::json;

/// One comparison: `field` `op` `val`; the operator in any letter case.
struct QuerySimpleCondition {
  KORVANTIS_MODEL(QuerySimpleCondition,
    (std::string, field),
    (std::string, op),
    (json::value, val, .required()))
};

/// One ordering term; "desc" in any letter case orders descending, anything else ascending.
struct QueryOrderBy {
  KORVANTIS_MODEL(QueryOrderBy,
    (std::string, field),
    (std::string, order, .default_value("asc")))
};

struct QueryLogicOperation;

/// A node of a condition tree: a comparison, a nested AND/OR group, or a raw
/// JSON value that was never turned into either (only code builds those; the
/// compiler refuses them). Cheap to copy: a group is shared.
class Condition {
 public:
  Condition(QuerySimpleCondition simple);  // NOLINT: a condition list takes either kind
  Condition(QueryLogicOperation logic);    // NOLINT
  /// Keeps `raw` as it is.
  static Condition unconverted(json::value raw);
  /// An object holding field, op and val becomes a comparison, one holding
  /// type and conditions a group; anything else stays unconverted.
  static Condition from_mapping(const json::value& value);

  const QuerySimpleCondition* simple() const noexcept { return std::get_if<QuerySimpleCondition>(&node_); }
  const QueryLogicOperation* logic() const noexcept;
  const json::value* raw() const noexcept { return std::get_if<json::value>(&node_); }

 private:
  Condition() = default;
  std::variant<QuerySimpleCondition, std::shared_ptr<const QueryLogicOperation>, json::value> node_;
};

/// An AND/OR group. `type` is "AND" or "OR" in any letter case; nested groups
/// always have both members after validation, a request may leave them none.
struct QueryLogicOperation {
  std::optional<std::string> type{};
  std::optional<std::vector<Condition>> conditions{};
};

/// A query: the root group of the conditions plus selection, ordering and paging.
struct QueryRequest : QueryLogicOperation {
  std::optional<std::vector<std::string>> fields{};      ///< none or empty: whole rows
  std::optional<std::vector<QueryOrderBy>> orderby{};    ///< none or empty: no ordering
  std::optional<std::int64_t> page{};                    ///< counted from 1
  std::optional<std::int64_t> size{};                    ///< rows per page
  bool paging = false;                                   ///< answer a Paging with the total

  /// The most bytes a condition's value may become as text by default (the
  /// default of webapp.max_query_text_bytes): a text its own bytes, a list or
  /// mapping its serialised JSON (each item of an IN or NOT_IN list alone, as
  /// each is bound alone). Matching a long pattern costs the database its
  /// length times every text it scans.
  static constexpr std::size_t kMaxTextBytes = 4096;

  /// Validates a JSON object into a request, each condition's value bounded
  /// by the settings' webapp.max_query_text_bytes. This is what
  /// `ctx.body<QueryRequest>()` reads a request body with.
  static QueryRequest from_json(const json::value& input);
  /// As above, bounded by `max_text_bytes`. Throws korvantis::model::ValidationError
  /// (title "QueryRequest") listing every failure with its location: wrong
  /// kinds, unknown shapes of conditions, a condition's text longer than
  /// `max_text_bytes`, negative page or size, and a page whose offset does
  /// not fit in 64 bits.
  static QueryRequest from_json(const json::value& input, std::size_t max_text_bytes);
  /// The JSON form above (absent members left out).
  json::object to_json() const;
};

/// Throws korvantis::model::ValidationError unless page and size can make a
/// statement: neither negative, and (page - 1) * size fits in 64 bits.
void check_paging(const std::optional<std::int64_t>& page, const std::optional<std::int64_t>& size);

struct PagingArgs {
  std::int64_t page = 1;
  std::int64_t size = 100;
  json::array rows{};
};

/// One page of records and, once set_total was called, the number of all matching rows.
class Paging {
 public:
  explicit Paging(PagingArgs args);

  std::int64_t page() const noexcept { return page_; }
  std::int64_t size() const noexcept { return size_; }
  const json::array& rows() const noexcept { return rows_; }
  json::array& rows() noexcept { return rows_; }
  std::optional<std::int64_t> total() const noexcept { return total_; }
  void set_total(std::int64_t total) noexcept { total_ = total; }

  /// {"page", "size", "total", "rows"}; total null until set.
  json::object to_json() const&;
  /// The same, moving the rows out.
  json::object to_json() &&;

 private:
  std::int64_t page_;
  std::int64_t size_;
  json::array rows_;
  std::optional<std::int64_t> total_{};
};

KORVANTIS_DECLARE_CLASS(QueryRequest);
KORVANTIS_DECLARE_CLASS(Paging);

/// Registers the module; idempotent.
void load_query_schema();

}  // namespace korvantis_core
