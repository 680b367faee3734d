#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include <korvantis/base/json.hpp>
#include <korvantis/web/server_options.hpp>

namespace korvantis_core {

namespace json = korvantis::json;

/// `webapp`: the application and its HTTP server.
struct WebappSetting {
  std::string name = "Korvantis";
  std::string version = "0.1.0";
  std::string host = "0.0.0.0";
  std::uint16_t port = 8000;
  std::size_t workers = 0;                  ///< event loops; 0: one per hardware thread
  std::size_t max_body_bytes = 1 << 20;     ///< request body limit
  std::size_t max_header_bytes = 64 << 10;  ///< request line and header block limit
  std::size_t max_url_bytes = 8 << 10;      ///< request target limit
  std::size_t max_connections = 0;          ///< open connections per worker; 0: derived from the descriptor limit
  std::int64_t header_timeout_seconds = 10; ///< to read one request's headers
  std::int64_t body_timeout_seconds = 30;   ///< to read one request's whole body
  std::int64_t idle_timeout_seconds = 60;   ///< between requests on a kept-alive connection
  std::size_t max_query_text_bytes = 4096;  ///< longest text value of a query's condition
  /// Memory replies may hold across the process: text written ahead of
  /// clients, whole results being built (see web::ReplyMemory).
  std::size_t max_reply_memory_bytes = std::size_t{512} << 20;
  std::int64_t reply_memory_wait_seconds = 10;  ///< a whole result waits this long for room, then is refused

  /// The HTTP server's options: the one place where settings become them.
  korvantis::web::ServerOptions server_options() const {
    return korvantis::web::ServerOptions{
        .host = host,
        .port = port,
        .workers = workers,
        .max_body_bytes = max_body_bytes,
        .max_header_bytes = max_header_bytes,
        .max_url_bytes = max_url_bytes,
        .max_connections = max_connections,
        .header_timeout = std::chrono::seconds(header_timeout_seconds),
        .body_timeout = std::chrono::seconds(body_timeout_seconds),
        .idle_timeout = std::chrono::seconds(idle_timeout_seconds),
        .max_reply_memory_bytes = max_reply_memory_bytes,
        .reply_memory_wait = std::chrono::seconds(reply_memory_wait_seconds),
    };
  }
};

/// `environment`: compares equal to a text when its `model` does.
struct EnvironmentSetting {
  std::string model = "dev";
  std::string model_desc{};
  std::string journal_level = "INFO";
  std::string journal_level_desc{};
  bool is_prod = false;

  friend bool operator==(const EnvironmentSetting& env, std::string_view text) { return env.model == text; }
};

/// One entry of `routers`.
struct RouterConfigSetting {
  std::string name{};
  bool enabled = true;
  std::string prefix{};
  std::vector<std::string> tags{};
};

/// One entry of `storage.database`.
struct DatabaseSetting {
  std::string name{};
  bool enabled = true;
  bool echo = false;
  json::value connect_args = json::object();
  std::string url{};                       ///< synchronous engine's URL
  std::optional<std::string> async_url{};  ///< asynchronous engine's URL; default: `url`
  /// Places of the lane of long statements (heavy reads, each holding a
  /// connection while it runs); 0: a third of the pool.
  std::size_t long_statements = 0;
  /// Of those, the most one user holds at once; 0: all of them.
  std::size_t long_statements_per_user = 0;
  /// Seconds a long statement waits for its place before it is refused.
  std::int64_t long_statements_wait_seconds = 30;
  /// Long statements of one user that may wait for a place at once; one
  /// more is refused at once (0: none waits).
  std::size_t long_statements_waiting_per_user = 64;

  const std::string& get_url() const { return url; }
  const std::string& get_async_url() const { return async_url ? *async_url : url; }
};

/// One entry of `storage.redis`.
struct RedisSetting {
  std::string name{};
  bool enabled = true;
  std::string host = "127.0.0.1";
  std::uint16_t port = 6379;
  std::int64_t db = 0;
  json::value kwargs = json::object();  ///< pool and connection options (password, timeouts, ...)
};

/// One entry of `storage.disk`.
struct DiskSetting {
  std::string name{};
  bool enabled = true;
  std::string path{};
};

struct StorageSetting {
  std::vector<DatabaseSetting> database{};
  std::vector<RedisSetting> redis{};
  std::vector<DiskSetting> disk{};
};

/// `auth`: access control.
struct AuthSetting {
  std::optional<std::string> token_jwt_secret_key{};  ///< no built-in key
  std::int64_t token_jwt_expire_minutes = 30;
  std::int64_t password_hash_cost = 12;  ///< bcrypt cost (log2 rounds), 4..31
  std::int64_t password_hash_workers = 2;  ///< threads of the password-hashing pool, 1..64
  std::int64_t password_queue_limit = 0;  ///< password operations admitted at once; 0: 32 per hashing thread
  std::int64_t password_queue_per_peer = 1;  ///< of them, the places one client address keeps when the queue is full
  std::int64_t password_queue_wait_seconds = 10;  ///< the longest a password operation waits for a hashing thread
  bool rebuild_auth_rule = false;
  std::vector<std::string> default_admin_roles{};
  std::vector<std::string> default_admin_users{};
};

/// `generate_snowflake`: the id generator.
struct GenerateSnowflakeSetting {
  std::optional<std::int64_t> instance_id{};
  std::optional<std::int64_t> epoch_time{};  ///< milliseconds since 1970-01-01 UTC
};

/// The typed "SmartKorvan" section of the settings document.
struct AppConfigSetting {
  WebappSetting webapp{};
  EnvironmentSetting environment{};
  std::vector<RouterConfigSetting> routers{};
  StorageSetting storage{};
  AuthSetting auth{};
  std::optional<GenerateSnowflakeSetting> generate_snowflake{};

  /// Builds the settings from the section's mapping. Throws korvantis::ValueError
  /// or korvantis::TypeError naming the offending key path (never its value).
  static AppConfigSetting from_json(const json::value& section);
};

/// Reads the settings document.
class ConfigLoader {
 public:
  /// The environment variable that names the document's path.
  static constexpr const char* kPathVariable = "KORVANTIS_CONFIG";
  /// Used when the variable is unset, relative to the working directory.
  static constexpr const char* kDefaultPath = "config/application.yaml";

  /// The document's path: $KORVANTIS_CONFIG, else config/application.yaml.
  static std::string path();
  /// Parses the document into JSON values (mappings, lists, scalars).
  /// Throws std::filesystem::filesystem_error when the file cannot be read,
  /// korvantis::ValueError when it is not valid YAML.
  static json::value open();
  /// As open(), from text.
  static json::value parse(std::string_view text);
};

/// Builds the one settings object of the process.
class AppConfigLoader {
 public:
  /// The cached settings, or a freshly built, cached and validated one.
  /// Failures are logged on the root logger and rethrown.
  static const AppConfigSetting& load_config();
  /// Warns (one WARNING on the root logger at most) about a production host
  /// of "0.0.0.0", or a run mode other than "dev" and "prod".
  static void _validate_config(const AppConfigSetting& config);

 private:
  static std::unique_ptr<AppConfigSetting> _config_instance;
};

/// The settings object; loads it on first use. Thread-safe.
const AppConfigSetting& AppConfig();

}  // namespace korvantis_core
