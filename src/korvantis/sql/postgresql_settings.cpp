// PostgreSQL connect settings: the URL and the connect arguments translated
// into libpq keywords and the driver's own timeouts.
#include <korvantis/sql/detail/postgresql.hpp>

#include <algorithm>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <korvantis/base/errors.hpp>
#include <korvantis/base/seconds.hpp>
#include <korvantis/sql/errors.hpp>
#include <korvantis/sql/url.hpp>

namespace korvantis::sql::detail::pg {
namespace {

std::chrono::milliseconds seconds_arg(std::string_view key, const boost::json::value& v) {
  return seconds_setting("connect argument '" + std::string(key) + "'", v);
}

std::string text_arg(std::string_view key, const boost::json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_bool()) return v.get_bool() ? "1" : "0";
  throw ValueError("connect argument '" + std::string(key) + "' must be a text or a number");
}

// libpq keywords that may be passed as they are.
bool is_passthrough(std::string_view key) {
  for (std::string_view k : {"application_name", "sslmode", "sslrootcert", "sslcert", "sslkey", "sslpassword",
                             "sslcrl", "target_session_attrs", "keepalives", "keepalives_idle",
                             "keepalives_interval", "keepalives_count", "tcp_user_timeout", "gssencmode",
                             "channel_binding", "passfile", "service"}) {
    if (key == k) return true;
  }
  return false;
}

}  // namespace

Settings make_settings(const Url& url, const ConnectArgs& args) {
  Settings s;
  auto set = [&](std::string key, std::string value) {
    for (auto& [k, v] : s.params) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    s.params.emplace_back(std::move(key), std::move(value));
  };
  if (url.host) set("host", *url.host);
  if (url.port) set("port", std::to_string(*url.port));
  if (url.username) set("user", *url.username);
  if (url.password) set("password", *url.password);
  if (url.database) set("dbname", *url.database);
  // dead peers are noticed within about a minute even while a statement waits
  set("keepalives", "1");
  set("keepalives_idle", "30");
  set("keepalives_interval", "10");
  set("keepalives_count", "3");
  set("client_encoding", "UTF8");
  set("options", "-c DateStyle=ISO");
  bool read_only = false;

  // Every statement has a limit unless the settings say null; the server
  // keeps it, which also bounds blocking connections.
  std::optional<std::chrono::milliseconds> server_limit = kCommandTimeout;
  auto apply = [&](std::string_view key, const boost::json::value& v) {
    if (key == "connect_timeout" || key == "timeout") {
      s.connect_timeout = seconds_arg(key, v);
    } else if (key == "command_timeout") {
      if (v.is_null()) {
        s.command_timeout.reset();
        server_limit.reset();
      } else {
        s.command_timeout = seconds_arg(key, v);
        server_limit = s.command_timeout;
      }
    } else if (key == "host" || key == "port" || key == "user" || key == "password" || key == "dbname" ||
               is_passthrough(key)) {
      set(std::string(key), text_arg(key, v));
    } else if (key == "read_only") {
      if (!v.is_bool()) throw ValueError("connect argument 'read_only' must be true or false");
      read_only = v.get_bool();
    } else if (key == "statement_cache_size" || key == "prepared_statement_cache_size" || key == "ssl") {
      // options of other PostgreSQL bindings with no meaning here
      if (key == "ssl" && v.is_bool() && v.get_bool()) set("sslmode", "require");
    } else {
      throw InterfaceError("Unknown PostgreSQL connect argument '" + std::string(key) + "'");
    }
  };
  for (const auto& [key, value] : url.query) apply(key, boost::json::value(value));
  for (const auto& [key, value] : args) apply(key, value);
  set("connect_timeout", std::to_string(std::max<std::int64_t>(1, (s.connect_timeout.count() + 999) / 1000)));
  std::string options = "-c DateStyle=ISO";
  if (server_limit) options += " -c statement_timeout=" + std::to_string(server_limit->count());
  // every transaction of the session is read-only unless it asks otherwise
  if (read_only) options += " -c default_transaction_read_only=on";
  set("options", options);

  std::string host = "localhost", port = "5432", db;
  for (const auto& [k, v] : s.params) {
    if (k == "host") host = v;
    if (k == "port") port = v;
    if (k == "dbname") db = v;
  }
  s.where = "postgresql " + host + ":" + port + (db.empty() ? "" : "/" + db);
  return s;
}

ParamArrays::ParamArrays(const Settings& s) {
  for (const auto& [k, v] : s.params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
}

}  // namespace korvantis::sql::detail::pg
