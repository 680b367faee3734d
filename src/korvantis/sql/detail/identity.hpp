#pragma once

// Identity keys and the identity map: a row's primary key as bytes (the same
// bytes whether built from the fetched row or from the key values a caller
// gives), and the map from model and key to the session's entry. Inline: they
// run for every row loaded, and hidden: the library calls them directly, not
// through its symbol table. Not API.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <korvantis/model/field.hpp>
#include <korvantis/model/value.hpp>
#include <korvantis/sql/detail/node_pool.hpp>
#include <korvantis/sql/driver.hpp>
#include <korvantis/sql/orm.hpp>
#include <korvantis/sql/schema.hpp>
#include <korvantis/sql/statement.hpp>

namespace korvantis::sql::detail {

// Per column a kind tag and the value (length-prefixed text and bytes).
[[gnu::visibility("hidden")]] inline void append_key_part(std::string& key, const Datum& d) {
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

// Date and time text as binding writes it ("05.000000" where a database
// gives "05"); text that does not parse is kept as it is.
Datum bound_time_text(const std::string& text, TypeKind kind);

// A key column's value in bound form, the same for a row and for key values.
[[gnu::visibility("hidden")]] inline void append_key_part(std::string& key, const Datum& d, TypeKind kind) {
  if ((kind == TypeKind::kDateTime || kind == TypeKind::kDate || kind == TypeKind::kTime) &&
      std::holds_alternative<std::string>(d)) {
    append_key_part(key, bound_time_text(*std::get_if<std::string>(&d), kind));
  } else {
    append_key_part(key, d);
  }
}

// The identity key of a row as the driver returned it (full row, table column order).
[[gnu::visibility("hidden")]] inline std::string row_key(const Table& table, const Datum* row, std::size_t width) {
  std::string key;
  const auto& cols = table.columns();
  for (std::size_t i = 0; i < cols.size() && i < width; ++i) {
    if (!cols[i].primary_key) continue;
    const auto kind = cols[i].type.kind;
    if (std::holds_alternative<std::int64_t>(row[i]) && kind != TypeKind::kBoolean && kind != TypeKind::kDouble &&
        kind != TypeKind::kFloat) {
      append_key_part(key, row[i]);  // the common case, already in bound form
    } else {
      append_key_part(key, to_datum(from_datum(row[i], kind), kind), kind);
    }
  }
  return key;
}

// The identity key of primary key values, in key order.
[[gnu::visibility("hidden")]] inline std::string identity_key(const Table& table, std::span<const model::Value> pk) {
  std::string key;
  const auto& cols = table.columns();
  std::size_t k = 0;
  for (std::size_t i = 0; i < cols.size() && k < pk.size(); ++i) {
    if (cols[i].primary_key) append_key_part(key, to_datum(pk[k++], cols[i].type.kind), cols[i].type.kind);
  }
  return key;
}

// The primary key values of a row of column values.
[[gnu::visibility("hidden")]] inline std::vector<model::Value> key_values(const Table& table,
                                                                         const std::vector<model::Value>& row) {
  std::vector<model::Value> out;
  const auto& cols = table.columns();
  for (std::size_t i = 0; i < cols.size() && i < row.size(); ++i) {
    if (cols[i].primary_key) out.push_back(row[i]);
  }
  return out;
}

[[gnu::visibility("hidden")]] inline std::size_t key_count(const Table& table) {
  std::size_t n = 0;
  for (const auto& c : table.columns()) n += c.primary_key ? 1 : 0;
  return n;
}

// WHERE of a row by its primary key values.
Expr key_condition(const TablePtr& table, std::span<const model::Value> pk);

// The identity map's key: a model and its primary key bytes. IdView looks one
// up without building a string.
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

// Containers of the session: nodes from its NodePools.
template <class K, class V, class H = std::hash<K>, class E = std::equal_to<K>>
using NodeMap = std::unordered_map<K, V, H, E, NodeAlloc<std::pair<const K, V>>>;

// Model and primary key to V.
template <class V>
using IdentityMap = NodeMap<IdKey, V, IdHash, IdEqual>;

template <class V>
IdentityMap<V> make_identity_map(NodePools& pools) {
  return IdentityMap<V>{0, IdHash{}, IdEqual{}, NodeAlloc<std::pair<const IdKey, V>>(&pools)};
}

}  // namespace korvantis::sql::detail
