/*
 * Loads the process-wide settings. It reads the YAML document named by an environment variable or
 * a default path, and converts it to JSON values under node and depth caps. Section then walks the
 * "SmartKorvan" mapping, filling typed structs, checking inclusive ranges and refusing unknown
 * keys. Plain scalars get YAML-like types, but text reads still accept unquoted numbers and flags.
 * load_config builds the result once under a mutex, publishes its pointer through an atomic for
 * lock-free later reads, and logs and rethrows any failure; the module's body calls it.
 */
#include <korvantis_core/config/settings_loader.hpp>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/log/log.hpp>
#include <korvantis/modules/register.hpp>

namespace korvantis_core {
namespace {

using korvantis::TypeError;
using korvantis::ValueError;

// ---- YAML to JSON ---------------------------------------------------------

bool in(std::string_view s, std::initializer_list<std::string_view> options) {
  for (auto o : options)
    if (s == o) return true;
  return false;
}

// Types an unquoted scalar as null, boolean, 64-bit integer (decimal, 0x hex or 0o octal, optional
// sign), special float, or a decimal that prints back identically; anything else stays a string.
// For example, "0x1F" gives 31, "-0o17" gives -15 and "007" gives 7.
json::value plain_scalar(const std::string& s) {
  if (in(s, {"", "~", "null", "Null", "NULL"})) return nullptr;
  if (in(s, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})) return true;
  if (in(s, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})) return false;
  std::string_view v = s;
  bool negative = !v.empty() && v[0] == '-';
  // The sign is stripped for the digit test, but only '-' flips the result, so "+5" reads as 5.
  std::string_view digits = (!v.empty() && (v[0] == '-' || v[0] == '+')) ? v.substr(1) : v;
  int base = 10;
  // Prefixes are lower-case only: "0X1F" fails both digit tests below and ends as a string.
  if (digits.starts_with("0x")) base = 16, digits.remove_prefix(2);
  else if (digits.starts_with("0o")) base = 8, digits.remove_prefix(2);
  if (!digits.empty() && digits.find_first_not_of(base == 16 ? "0123456789abcdefABCDEF" : "0123456789") ==
                             std::string_view::npos) {
    std::uint64_t magnitude = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (ec == std::errc() && p == digits.data() + digits.size()) {
      // Positive values up to INT64_MAX become int64; larger magnitudes fall through to the string
      // return.
      if (!negative && magnitude <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return std::int64_t(magnitude);
      // A negative magnitude may be one larger, so "-9223372036854775808" still fits; 0 -
      // magnitude wraps in unsigned arithmetic, which gives INT64_MIN for 2^63.
      if (negative && magnitude <= std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1)
        return std::int64_t(0 - magnitude);
    }
    return json::string(s);  // too large for 64 bits: stays text and fails typed reads
  }
  if (in(s, {".inf", ".Inf", ".INF", "+.inf"})) return std::numeric_limits<double>::infinity();
  if (in(s, {"-.inf", "-.Inf", "-.INF"})) return -std::numeric_limits<double>::infinity();
  if (in(s, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  // Only digits, signs, dots and e/E with at least one digit reach strtod, so words like "inf" or
  // "nan" never do.
  if (s.find_first_of("0123456789") != std::string::npos &&
      s.find_first_not_of("0123456789+-.eE") == std::string::npos) {
    char* end = nullptr;
    // errno is cleared so that only an ERANGE from this call rejects the value, as with "1e999".
    errno = 0;
    // The round-trip test also keeps "1e3" (printed "1000") and "+1.5" (printed "1.5") as text.
    double d = std::strtod(s.c_str(), &end);
    // Only numbers that read back as written: "1.10" stays the text it is
    // (a version), and no value changes silently.
    if (end == s.c_str() + s.size() && errno == 0 && fmt::format("{}", d) == s) return d;
  }
  return json::string(s);
}

// Aliases share nodes, so a short document can stand for billions of them:
// the conversion stops after this many nodes.
constexpr std::size_t kMaxNodes = 100000;

// Counts every node visited, each revisit of an aliased node included, so one Converter serves
// exactly one document.
struct Converter {
  std::size_t nodes = 0;

  json::value to_json(const YAML::Node& node, int depth) {
    // Depth 0 is the root, so a node at depth 65 throws; this check runs before the node count is
    // bumped.
    if (depth > 64) throw ValueError("settings document: nesting deeper than 64 levels");
    if (++nodes > kMaxNodes) {
      throw ValueError("settings document: more than " + std::to_string(kMaxNodes) +
                       " nodes once aliases are expanded");
    }
    switch (node.Type()) {
      // Undefined and null nodes both become JSON null, which every typed read treats as an absent
      // key.
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null: return nullptr;
      case YAML::NodeType::Scalar:
        // Quoted scalars carry the tag "!" and stay text.
        if (node.Tag() == "!") return json::string(node.Scalar());
        return plain_scalar(node.Scalar());
      case YAML::NodeType::Sequence: {
        json::array a;
        for (const auto& item : node) a.push_back(to_json(item, depth + 1));
        return a;
      }
      case YAML::NodeType::Map: {
        json::object o;
        for (const auto& kv : node) {
          if (!kv.first.IsScalar()) throw ValueError("settings document: a mapping key is not a scalar");
          const std::string& key = kv.first.Scalar();
          // A repeated key is refused instead of letting one value silently replace the other.
          if (o.contains(key)) throw ValueError("settings document: duplicate key '" + key + "'");
          o.emplace(key, to_json(kv.second, depth + 1));
        }
        return o;
      }
    }
    return nullptr;
  }
};

// ---- typed reading ---------------------------------------------------------

// Walks a mapping, takes known keys and refuses the rest. Messages name the
// key path and never the value: settings hold passwords and keys.
class Section {
 public:
  // Keeps a pointer into `v`'s object, so the json::value must outlive this Section.
  Section(const json::value& v, std::string path) : path_(std::move(path)) {
    if (!v.is_object()) throw TypeError("settings: " + path_ + " must be a mapping");
    obj_ = &v.get_object();
  }
  /// Refuses the keys nobody took.
  void finish() const {
    // A key counts as known once any reader asked for it, even if its value was null and left the
    // default in place.
    for (const auto& kv : *obj_) {
      bool known = false;
      for (const auto& k : taken_) known = known || k == kv.key();
      if (!known) throw ValueError("settings: unknown key " + path_ + "." + std::string(kv.key()));
    }
  }

  const json::value* find(std::string_view key) {
    // The key is recorded before the lookup, so asking for an absent key still marks it as known
    // for finish().
    taken_.emplace_back(key);
    auto it = obj_->find(key);
    return it == obj_->end() ? nullptr : &it->value();
  }
  // Builds the dotted path used in every message, for example "SmartKorvan.webapp.port".
  std::string at(std::string_view key) const { return path_ + "." + std::string(key); }

  void text(std::string_view key, std::string& out, bool required = false) {
    auto* v = find(key);
    // Missing and null behave alike: `out` keeps its default unless the key is required.
    if (!v || v->is_null()) {
      if (required) throw ValueError("settings: " + at(key) + " is required");
      return;
    }
    out = as_text(*v, at(key));
  }
  void text(std::string_view key, std::optional<std::string>& out) {
    auto* v = find(key);
    if (v && !v->is_null()) out = as_text(*v, at(key));
  }
  void flag(std::string_view key, bool& out) {
    if (auto* v = find(key); v && !v->is_null()) out = korvantis::truthy(*v);
  }
  template <class Int>
  void integer(std::string_view key, Int& out, std::int64_t lo, std::int64_t hi) {
    auto* v = find(key);
    if (!v || v->is_null()) return;
    // as_int has already enforced [lo, hi], and every range the read_ functions pass fits its
    // field, so a port of 70000 throws before the cast to uint16_t.
    out = static_cast<Int>(as_int(*v, at(key), lo, hi));
  }
  void integer(std::string_view key, std::optional<std::int64_t>& out) {
    auto* v = find(key);
    if (v && !v->is_null())
      out = as_int(*v, at(key), std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
  }
  void mapping(std::string_view key, json::value& out) {
    auto* v = find(key);
    if (!v || v->is_null()) return;
    if (!v->is_object()) throw TypeError("settings: " + at(key) + " must be a mapping");
    out = *v;
  }
  void texts(std::string_view key, std::vector<std::string>& out) {
    auto* v = find(key);
    if (!v || v->is_null()) return;
    if (!v->is_array()) throw TypeError("settings: " + at(key) + " must be a list");
    std::size_t i = 0;
    // Items go through as_text, so a list item 5 becomes "5"; errors name the index, as in
    // routers[0].tags[2].
    for (const auto& item : v->get_array()) out.push_back(as_text(item, at(key) + "[" + std::to_string(i++) + "]"));
  }
  template <class T, class F>
  void list(std::string_view key, std::vector<T>& out, F read_item) {
    auto* v = find(key);
    if (!v || v->is_null()) return;
    if (!v->is_array()) throw TypeError("settings: " + at(key) + " must be a list");
    std::size_t i = 0;
    for (const auto& item : v->get_array()) {
      // Each item gets its own Section with an indexed path, and its unknown keys are refused
      // right after it is read.
      Section s(item, at(key) + "[" + std::to_string(i++) + "]");
      // Each item starts from its struct defaults before the reader fills it in.
      T t{};
      read_item(s, t);
      s.finish();
      out.push_back(std::move(t));
    }
  }
  template <class F>
  void section(std::string_view key, F read) {
    auto* v = find(key);
    // A missing or null section leaves the target untouched with its defaults, and the reader is
    // not called.
    if (!v || v->is_null()) return;
    Section s(*v, at(key));
    read(s);
    s.finish();
  }

  static std::string as_text(const json::value& v, const std::string& path) {
    // Numbers and flags written without quotes still count as text here
    // (a version 1.0, a password 1234).
    switch (v.kind()) {
      case json::kind::string: return std::string(v.get_string());
      case json::kind::int64: return std::to_string(v.get_int64());
      case json::kind::uint64: return std::to_string(v.get_uint64());
      case json::kind::double_: return fmt::format("{}", v.get_double());
      case json::kind::bool_: return v.get_bool() ? "true" : "false";
      // Null, lists and mappings cannot stand as text.
      default: throw TypeError("settings: " + path + " must be a text");
    }
  }
  static std::int64_t as_int(const json::value& v, const std::string& path, std::int64_t lo, std::int64_t hi) {
    // Only int64 values pass: a quoted "8000" is a string, and a uint64 or double is refused even
    // when whole.
    if (!v.is_int64()) throw TypeError("settings: " + path + " must be an integer");
    auto i = v.get_int64();
    if (i < lo || i > hi)
      throw ValueError("settings: " + path + " must be between " + std::to_string(lo) + " and " + std::to_string(hi));
    return i;
  }

 private:
  const json::object* obj_ = nullptr;
  std::string path_;
  std::vector<std::string> taken_;
};

constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();

// Ranges are inclusive, so a webapp port of 0 is accepted here, while a redis port must be at
// least 1.
void read_webapp(Section& s, WebappSetting& w) {
  s.text("name", w.name);
  s.text("version", w.version);
  s.text("host", w.host);
  s.integer("port", w.port, 0, 65535);
  s.integer("workers", w.workers, 0, 1024);
  s.integer("max_body_bytes", w.max_body_bytes, 1, kMaxInt);
  s.integer("max_header_bytes", w.max_header_bytes, 256, kMaxInt);
  s.integer("max_url_bytes", w.max_url_bytes, 16, kMaxInt);
  s.integer("max_connections", w.max_connections, 0, 1 << 24);
  s.integer("header_timeout_seconds", w.header_timeout_seconds, 1, 86400);
  s.integer("body_timeout_seconds", w.body_timeout_seconds, 1, 86400);
  s.integer("idle_timeout_seconds", w.idle_timeout_seconds, 1, 86400);
  s.integer("max_query_text_bytes", w.max_query_text_bytes, 1, kMaxInt);
  s.integer("max_reply_memory_bytes", w.max_reply_memory_bytes, 1, kMaxInt);
  s.integer("reply_memory_wait_seconds", w.reply_memory_wait_seconds, 1, 86400);
}

void read_environment(Section& s, EnvironmentSetting& e) {
  s.text("model", e.model);
  s.text("model_desc", e.model_desc);
  s.text("journal_level", e.journal_level);
  s.text("journal_level_desc", e.journal_level_desc);
  s.flag("is_prod", e.is_prod);
}

void read_router(Section& s, RouterConfigSetting& r) {
  // A router entry without a name throws a ValueError naming routers[i].name.
  s.text("name", r.name, true);
  s.flag("enabled", r.enabled);
  s.text("prefix", r.prefix);
  s.texts("tags", r.tags);
}

void read_database(Section& s, DatabaseSetting& d) {
  s.text("name", d.name, true);
  s.flag("enabled", d.enabled);
  s.flag("echo", d.echo);
  s.mapping("connect_args", d.connect_args);
  s.text("url", d.url, true);
  s.text("async_url", d.async_url);
  s.integer("long_statements", d.long_statements, 0, 1 << 16);
  s.integer("long_statements_per_user", d.long_statements_per_user, 0, 1 << 16);
  s.integer("long_statements_wait_seconds", d.long_statements_wait_seconds, 0, 86400);
  s.integer("long_statements_waiting_per_user", d.long_statements_waiting_per_user, 0, 1 << 16);
}

void read_redis(Section& s, RedisSetting& r) {
  s.text("name", r.name, true);
  s.flag("enabled", r.enabled);
  s.text("host", r.host);
  s.integer("port", r.port, 1, 65535);
  s.integer("db", r.db, 0, 1 << 20);
  s.mapping("kwargs", r.kwargs);
}

void read_disk(Section& s, DiskSetting& d) {
  s.text("name", d.name, true);
  s.flag("enabled", d.enabled);
  s.text("path", d.path, true);
}

void read_auth(Section& s, AuthSetting& a) {
  s.text("token_jwt_secret_key", a.token_jwt_secret_key);
  // The upper bound is 100 years of 365 days in minutes: 52,560,000.
  s.integer("token_jwt_expire_minutes", a.token_jwt_expire_minutes, 1, 100LL * 365 * 24 * 60);
  s.integer("password_hash_cost", a.password_hash_cost, 4, 31);
  s.integer("password_hash_workers", a.password_hash_workers, 1, 64);
  s.integer("password_queue_limit", a.password_queue_limit, 0, 1 << 16);
  s.integer("password_queue_per_peer", a.password_queue_per_peer, 1, 1 << 16);
  s.integer("password_queue_wait_seconds", a.password_queue_wait_seconds, 1, 86400);
  s.flag("rebuild_auth_rule", a.rebuild_auth_rule);
  s.texts("default_admin_roles", a.default_admin_roles);
  s.texts("default_admin_users", a.default_admin_users);
}

}  // namespace

AppConfigSetting AppConfigSetting::from_json(const json::value& section) {
  AppConfigSetting c;
  // Reads the sections in a fixed order; finish() then refuses any other top-level key, and every
  // error path starts with "SmartKorvan".
  Section s(section, "SmartKorvan");
  s.section("webapp", [&](Section& w) { read_webapp(w, c.webapp); });
  s.section("environment", [&](Section& e) { read_environment(e, c.environment); });
  s.list("routers", c.routers, read_router);
  // storage has no reader of its own; its three lists are read inline into c.storage, and each
  // list's entries are checked separately.
  s.section("storage", [&](Section& st) {
    st.list("database", c.storage.database, read_database);
    st.list("redis", c.storage.redis, read_redis);
    st.list("disk", c.storage.disk, read_disk);
  });
  s.section("auth", [&](Section& a) { read_auth(a, c.auth); });
  // The snowflake settings become present once the section exists and is non-null, even if both of
  // its fields are absent.
  s.section("generate_snowflake", [&](Section& g) {
    GenerateSnowflakeSetting sf;
    g.integer("instance_id", sf.instance_id);
    g.integer("epoch_time", sf.epoch_time);
    c.generate_snowflake = sf;
  });
  s.finish();
  return c;
}

std::string ConfigLoader::path() {
  const char* env = std::getenv(kPathVariable);
  // An unset variable and an empty one both fall back to the default path.
  return (env && *env) ? std::string(env) : std::string(kDefaultPath);
}

json::value ConfigLoader::parse(std::string_view text) {
  YAML::Node root;
  try {
    // An empty text yields a null root, which load_config reports as an empty document.
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // yaml-cpp's message quotes no document text, only the position.
    throw ValueError("settings document is not valid YAML: " + e.msg + " at line " +
                     std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1));
  }
  // A fresh Converter per call makes the node cap apply to this document alone.
  return Converter{}.to_json(root, 0);
}

json::value ConfigLoader::open() {
  const std::string file = path();
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // The message carries the path and never any document content.
    throw std::filesystem::filesystem_error("cannot read the settings document", file,
                                            std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parse(text.str());
}

// Owns the settings for the life of the process; loaded_config points into this object.
std::unique_ptr<AppConfigSetting> AppConfigLoader::_config_instance;

namespace {
std::mutex& config_mutex() {
  // A function-local static exists before its first use, whatever the order of static
  // initialisation across files.
  static std::mutex m;
  return m;
}
}  // namespace

namespace {
// Set only after _config_instance holds the fully built settings, so a reader that acquires a
// non-null pointer sees the whole object.
std::atomic<const AppConfigSetting*> loaded_config{nullptr};
}  // namespace

const AppConfigSetting& AppConfigLoader::load_config() {
  // Every request may read the settings: after the first build, one atomic load.
  if (auto* c = loaded_config.load(std::memory_order_acquire)) return *c;
  // Double-checked: a thread that lost the race to the lock finds the instance already built on
  // the next line.
  std::lock_guard lock(config_mutex());
  if (_config_instance) return *_config_instance;
  try {
    json::value document = ConfigLoader::open();
    // An empty document converts to null, and a top-level list or scalar is not a mapping; both
    // stop the load here.
    if (document.is_null()) throw TypeError("settings document is empty");
    if (!document.is_object()) throw TypeError("settings document is not a mapping");
    auto* section = document.get_object().if_contains("SmartKorvan");
    if (section == nullptr) throw ValueError("Config file missing 'SmartKorvan' section");
    _config_instance = std::make_unique<AppConfigSetting>(AppConfigSetting::from_json(*section));
    // Published before validation, which only logs warnings and leaves the settings as they are.
    loaded_config.store(_config_instance.get(), std::memory_order_release);
    _validate_config(*_config_instance);
  } catch (const std::exception& e) {
    korvantis::log::root().log(korvantis::log::kError, std::string("Failed to load config: ") + e.what());
    throw;
  }
  return *_config_instance;
}

void AppConfigLoader::_validate_config(const AppConfigSetting& config) {
  if (config.environment == "prod" && config.webapp.host == "0.0.0.0") {
    korvantis::log::root().log(korvantis::log::kWarning, "Production environment is using default host 0.0.0.0");
  } else if (!(config.environment == "prod") && !(config.environment == "dev")) {
    // Modes are compared as exact texts: "PROD" or "production" would
    // otherwise run without the production checks, and without a word.
    korvantis::log::root().log(
        korvantis::log::kWarning,
        "settings: SmartKorvan.environment.model '" + config.environment.model +
            "' is not a known run mode (\"dev\" or \"prod\", letter case counts): it starts as neither, without "
            "the development table creation, and without the production checks unless environment.is_prod is true");
  }
}

// Each call goes through load_config, so the first caller pays for the load and later ones take
// the atomic fast path.
const AppConfigSetting& AppConfig() { return AppConfigLoader::load_config(); }

}  // namespace korvantis_core

// The module's body loads the settings, so whatever runs it meets any settings failure first.
KORVANTIS_MODULE("korvantis_core.config.settings_loader", [](korvantis::modules::Module&) { korvantis_core::AppConfig(); });
