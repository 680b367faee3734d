#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/core.h>

#include <korvantis/base/ascii.hpp>

namespace korvantis_core::detail {

inline constexpr std::string_view kMask = "******";

/// True for an option name that holds a secret ("password", "PGPASSWORD",
/// "ssl_key_password", "auth_token", "secret", ...), by its lower-case text.
inline bool is_credential_key(std::string_view key) {
  const std::string k = korvantis::ascii::to_lower(key);
  for (std::string_view part : {"password", "passwd", "pwd", "secret", "token", "credential", "passphrase"}) {
    if (k.find(part) != std::string::npos) return true;
  }
  return k == "auth" || k == "sslkey" || k == "ssl_key" || k == "api_key" || k == "apikey";
}

/// A copy of `options` whose credential values (at any depth) read kMask.
inline boost::json::value mask_credentials(const boost::json::value& options) {
  if (options.is_object()) {
    boost::json::object out;
    for (const auto& [key, v] : options.get_object()) {
      out[key] = is_credential_key(key) && !v.is_null() ? boost::json::value(kMask) : mask_credentials(v);
    }
    return out;
  }
  if (options.is_array()) {
    boost::json::array out;
    for (const auto& v : options.get_array()) out.push_back(mask_credentials(v));
    return out;
  }
  return options;
}

/// `options` as one line of text for the log: {"key": value, ...}, numbers in
/// their shortest form (1.5, not 1.5E0).
inline std::string options_text(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object: {
      std::string out = "{";
      for (const auto& [key, item] : v.get_object()) {
        if (out.size() > 1) out += ", ";
        out += boost::json::serialize(boost::json::value(key)) + ": " + options_text(item);
      }
      return out + "}";
    }
    case boost::json::kind::array: {
      std::string out = "[";
      for (const auto& item : v.get_array()) {
        if (out.size() > 1) out += ", ";
        out += options_text(item);
      }
      return out + "]";
    }
    case boost::json::kind::double_: return fmt::format("{}", v.get_double());
    default: return boost::json::serialize(v);
  }
}

}  // namespace korvantis_core::detail
