#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvantis::sql {

/// A database URL: `dialect[+driver]://user:password@host:port/database?key=value`.
/// SQLite forms: `sqlite:///relative.db`, `sqlite:////absolute.db`, and
/// `sqlite://` or `sqlite:///:memory:` for a memory database.
struct Url {
  std::string drivername;                  // "sqlite", "postgresql+asyncpg"
  std::optional<std::string> username{};   // percent-decoded
  std::optional<std::string> password{};   // percent-decoded; never rendered by default
  std::optional<std::string> host{};
  std::optional<std::uint16_t> port{};
  std::optional<std::string> database{};   // SQLite: the file path, or none / ":memory:"
  std::vector<std::pair<std::string, std::string>> query{};

  /// Parses `text`. Throws ValueError naming the problem (never the password).
  static Url parse(std::string_view text);

  /// The part before "+": "sqlite", "postgresql".
  std::string dialect() const;
  /// The part after "+", or "" when none is named.
  std::string driver() const;
  /// The value of query key `key`, if present.
  std::optional<std::string> query_value(std::string_view key) const;
  /// SQLite: true for a memory database.
  bool is_memory() const;

  /// The URL as text; the password (and query values of password-like keys)
  /// show as "***" unless `hide_password` is false.
  std::string render(bool hide_password = true) const;
  bool operator==(const Url&) const = default;
};

/// The URL text with its password masked; text that does not parse gives
/// "<unparsable url>" so that nothing of it can leak.
std::string redact_url(std::string_view text);

}  // namespace korvantis::sql
