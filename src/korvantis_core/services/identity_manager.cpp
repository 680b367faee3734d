#include <korvantis_core/services/identity_manager.hpp>

#include <algorithm>
#include <mutex>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/system/system_error.hpp>

#include <korvantis/base/errors.hpp>
#include <korvantis/base/work_queue.hpp>
#include <korvantis/crypto/bcrypt.hpp>
#include <korvantis/crypto/jwt.hpp>
#include <korvantis/model/value.hpp>
#include <korvantis/modules/register.hpp>
#include <korvantis/sql/errors.hpp>
#include <korvantis/sql/session.hpp>
#include <korvantis/web/http.hpp>
#include <korvantis_core/config/settings_loader.hpp>
#include <korvantis_core/exception/error_types.hpp>
#include <korvantis_core/logger/journal_.hpp>
#include <korvantis_core/services/policy_manager.hpp>
#include <korvantis_core/services/record_store.hpp>
#include <korvantis_core/services/session_provider.hpp>

namespace korvantis_core {

namespace {

constexpr std::size_t kBcryptBytes = 72;

// The key that the example settings ship with: anyone can sign with it.
constexpr std::string_view kSampleKey = "change-me-to-a-long-random-key";
// An HS256 key as long as the hash at least (RFC 7518, section 3.2).
constexpr std::size_t kMinKeyBytes = 32;
// Password operations admitted per hashing thread when the setting leaves it
// open: about what a thread checks at the default cost within the default wait,
// so that a burst from one office and a few other logins fit at once.
constexpr std::size_t kQueuedPerWorker = 32;

struct TokenSettings {
  std::string secret_key;
  std::int64_t expire_minutes = 0;
  int hash_cost = korvantis::crypto::kBcryptDefaultCost;
  std::size_t hash_workers = 1;
  std::size_t queue_limit = 1;
  std::size_t queue_per_peer = 1;
  std::chrono::seconds queue_wait{1};
};

// Either switch declares a production deployment.
bool production(const EnvironmentSetting& environment) {
  return environment.model == "prod" || environment.is_prod;
}

// A sample or short signing key: refused in production, a warning elsewhere.
void check_key_strength(const std::string& key, const EnvironmentSetting& environment) {
  if (key != kSampleKey && key.size() >= kMinKeyBytes) return;
  if (production(environment)) {
    throw korvantis::ValueError(
        "settings: SmartKorvan.auth.token_jwt_secret_key must be a random key of at least 32 bytes in production "
        "(the sample key of the example settings is refused)");
  }
  logging.warning(
      "settings: SmartKorvan.auth.token_jwt_secret_key is the sample key or shorter than 32 bytes: "
      "production refuses to start with it");
}

std::mutex settings_mutex;
const TokenSettings* loaded_settings = nullptr;  // set once, never freed: read without a lock afterwards

const TokenSettings& token_settings() {
  if (const auto* s = __atomic_load_n(&loaded_settings, __ATOMIC_ACQUIRE)) return *s;
  std::lock_guard lock(settings_mutex);
  if (loaded_settings != nullptr) return *loaded_settings;
  const AppConfigSetting& config = AppConfig();
  const AuthSetting& auth = config.auth;
  if (!auth.token_jwt_secret_key || auth.token_jwt_secret_key->empty()) {
    throw korvantis::KeyError("auth.token_jwt_secret_key",
                              "settings: SmartKorvan.auth.token_jwt_secret_key is required (the token signing key "
                              "has no built-in default)");
  }
  check_key_strength(*auth.token_jwt_secret_key, config.environment);
  const auto workers = static_cast<std::size_t>(auth.password_hash_workers);
  const auto queue_limit = auth.password_queue_limit > 0 ? static_cast<std::size_t>(auth.password_queue_limit)
                                                         : kQueuedPerWorker * workers;
  auto* s = new TokenSettings{*auth.token_jwt_secret_key, auth.token_jwt_expire_minutes,
                              static_cast<int>(auth.password_hash_cost), workers, queue_limit,
                              static_cast<std::size_t>(auth.password_queue_per_peer),
                              std::chrono::seconds(auth.password_queue_wait_seconds)};
  __atomic_store_n(&loaded_settings, s, __ATOMIC_RELEASE);
  return *s;
}

// Length of the longest prefix of `bytes` (at most `limit`) that ends on a
// character boundary of well-formed UTF-8, dropping what is not.
std::string valid_utf8_prefix(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = n > 0 && i + n <= bytes.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      ++i;  // drop the stray byte
    }
  }
  return out;
}

// The "id" claim as an integer: an integer number, or text of decimal digits.
std::int64_t id_of(const json::value& claim) {
  if (claim.is_int64()) return claim.get_int64();
  if (claim.is_uint64() && claim.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(claim.get_uint64());
  }
  if (claim.is_string()) {
    const std::string_view text = claim.get_string();
    std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    bool ok = !digits.empty() && digits.size() <= 19;
    for (char c : digits) ok = ok && c >= '0' && c <= '9';
    if (ok) {
      try {
        return std::stoll(std::string(text));
      } catch (const std::out_of_range&) {
      }
    }
  }
  throw korvantis::ValueError("token claim \"id\" is not an integer");
}

[[noreturn]] void invalid_token(std::optional<std::string> detail = std::nullopt) {
  throw AuthException({.message = "用户token不合法", .errors = std::move(detail)});
}

// The password queue is full, the check's place went to a client with fewer
// checks, or it waited too long: the request is refused, whatever it was
// for, so that the refusal tells no user name from another.
class PasswordQueueFull final : public KorvantisException {
 public:
  explicit PasswordQueueFull(std::string_view detail)
      : KorvantisException(503, "ServiceBusyError", "服务繁忙，请稍后重试", json::string(detail)) {}
};

// The key of `peer` in the password queue: its address
// (an IPv4-mapped one in its IPv4 form), or for IPv6 its /64 network, which
// one host commonly holds whole.
std::string password_share(std::string peer) {
  boost::system::error_code ec;
  const boost::asio::ip::address_v6 v6 = boost::asio::ip::make_address_v6(peer, ec);
  if (ec) return peer;
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), static_cast<unsigned char>(0));
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

// `work` (a bcrypt call) through the bounded password queue, in the turn of
// `peer` among the clients; dropped unrun when `client_gone` is stopped
// before a thread takes it.
template <class F>
korvantis::Task<std::invoke_result_t<F>> password_work(F work, std::stop_token client_gone, std::string peer) {
  std::string_view detail;
  try {
    co_return co_await AuthService::password_queue().run(std::move(work), std::move(client_gone),
                                                         password_share(std::move(peer)));
  } catch (const korvantis::ShareFullError&) {
    detail = "the place of this password check went to a client with fewer (auth.password_queue_per_peer)";
  } catch (const korvantis::QueueWaitExpiredError&) {
    detail = "no hashing thread was free in time (auth.password_queue_wait_seconds)";
  } catch (const korvantis::QueueFullError&) {
    detail = "too many password checks are waiting (auth.password_queue_limit)";
  }
  throw PasswordQueueFull(detail);
}

// The hash that the password of an unknown user name is checked against, so
// that refusing that name costs what a wrong password costs. Built once, at
// the configured cost, by the first such login (on the password pool).
const std::string& dummy_password_hash() {
  static const std::string hash =
      korvantis::crypto::bcrypt_hash("korvantis: no user has this name", AuthService::PASSWORD_HASH_COST());
  return hash;
}

// The current user from its row, field by field (no JSON on this per-request path).
std::shared_ptr<AuthUserResponse> response_of(const AuthUser& row) {
  auto user = std::make_shared<AuthUserResponse>();
  user->auth_user_id = row.auth_user_id;
  user->username = row.username;
  user->is_active = row.is_active;
  user->last_login = row.last_login;
  for (const char* field : {"auth_user_id", "username", "is_active", "last_login"}) {
    korvantis::model::mark_set(*user, field);
  }
  return user;
}

}  // namespace

korvantis::Task<RequestSession> open_request_session(std::string database_config_name,
                                                     std::stop_token client_gone) {
  RequestSession scope;
  scope.provider = std::make_shared<SessionProvider>(DBEngineService::get_async_session(database_config_name));
  scope.session = co_await scope.provider->next(std::move(client_gone));
  co_return scope;
}

korvantis::Task<RequestSession> open_request_session(std::string database_config_name,
                                                     korvantis::web::Request& request) {
  RequestSession scope;
  scope.provider = std::make_shared<SessionProvider>(DBEngineService::get_async_session(database_config_name));
  scope.session = co_await scope.provider->next(request);
  co_return scope;
}

korvantis::Task<void> close_request_session(RequestSession& scope) {
  // The endpoint's own failure goes on to the handlers from the web layer.
  if (scope.provider) co_await scope.provider->finish(nullptr);
}

korvantis::web::Dependency<RequestSession> session_dependency(std::string database_config_name) {
  return korvantis::web::Dependency<RequestSession>(
      [name = std::move(database_config_name)](korvantis::web::Context& ctx) {
        return open_request_session(name, ctx.request());
      },
      [](RequestSession& scope, std::exception_ptr) { return close_request_session(scope); }, "session");
}

void AuthService::load() { token_settings(); }

std::int64_t AuthService::TOKEN_EXPIRE_MINUTES() { return token_settings().expire_minutes; }

int AuthService::PASSWORD_HASH_COST() { return token_settings().hash_cost; }

korvantis::WorkerPool& AuthService::password_pool() {
  static korvantis::WorkerPool pool(token_settings().hash_workers);
  return pool;
}

korvantis::WorkQueue& AuthService::password_queue() {
  const TokenSettings& settings = token_settings();
  static korvantis::WorkQueue queue(
      password_pool(),
      {.limit = settings.queue_limit, .share = settings.queue_per_peer, .wait = settings.queue_wait});
  return queue;
}

const korvantis::web::OAuth2PasswordBearer& AuthService::oauth2_scheme() {
  static const korvantis::web::OAuth2PasswordBearer scheme(
      korvantis::web::OAuth2PasswordBearerOptions{.token_url = "/auth/token", .auto_error = true});
  return scheme;
}

std::string AuthService::_truncate_password(std::string_view password) {
  return valid_utf8_prefix(password.substr(0, std::min(password.size(), kBcryptBytes)));
}

bool AuthService::verify_password(std::string_view plain_password, std::string_view hashed_password) {
  return korvantis::crypto::bcrypt_verify(_truncate_password(plain_password), hashed_password);
}

std::string AuthService::hash_password(std::string_view password) {
  return korvantis::crypto::bcrypt_hash(_truncate_password(password), PASSWORD_HASH_COST());
}

korvantis::Task<bool> AuthService::verify_password_async(std::string plain_password, std::string hashed_password,
                                                         std::stop_token client_gone, std::string peer) {
  auto work = [cut = _truncate_password(plain_password), hashed = std::move(hashed_password)] {
    return korvantis::crypto::bcrypt_verify(cut, hashed);
  };
  co_return co_await password_work(std::move(work), std::move(client_gone), std::move(peer));
}

korvantis::Task<std::string> AuthService::hash_password_async(std::string password, std::stop_token client_gone,
                                                              std::string peer) {
  auto work = [cut = _truncate_password(password), cost = PASSWORD_HASH_COST()] {
    return korvantis::crypto::bcrypt_hash(cut, cost);
  };
  co_return co_await password_work(std::move(work), std::move(client_gone), std::move(peer));
}

std::string AuthService::token_encode(json::object data, std::optional<std::chrono::seconds> expires_delta) {
  const TokenSettings& settings = token_settings();
  std::chrono::seconds lifetime = std::chrono::minutes(settings.expire_minutes);
  if (expires_delta && expires_delta->count() != 0) lifetime = *expires_delta;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  data["exp"] = (now + lifetime).count();
  return korvantis::crypto::jwt_encode(data, settings.secret_key);
}

json::object AuthService::token_decode(std::string_view token) {
  const TokenSettings& settings = token_settings();
  try {
    return korvantis::crypto::jwt_decode(
        token, settings.secret_key, korvantis::crypto::JwtDecodeOptions{.algorithms = {std::string(TOKEN_ALGORITHM)}});
  } catch (const korvantis::crypto::JwtError&) {
    throw AuthException({.message = "用户token已失效，请重新登录"});
  }
}

std::shared_ptr<PermissionService> AuthService::get_permission() { return std::make_shared<PermissionService>(); }

const korvantis::web::Dependency<std::shared_ptr<PermissionService>>& AuthService::permission_dependency() {
  static const korvantis::web::Dependency<std::shared_ptr<PermissionService>> dependency(
      [](korvantis::web::Context&) { return get_permission(); }, "get_permission");
  return dependency;
}

const korvantis::web::Dependency<RequestSession>& AuthService::auth_session() {
  static const korvantis::web::Dependency<RequestSession> dependency = session_dependency(DBEngineService::kAuth);
  return dependency;
}

namespace {

// The user that the verified `claims` name, read afresh through `db` (AuthService::get_current_user).
korvantis::Task<std::shared_ptr<AuthUserResponse>> user_of_claims(json::object claims,
                                                                  std::shared_ptr<korvantis::sql::AsyncSession> db) {
  std::shared_ptr<AuthUserResponse> user;
  try {
    const json::value* id = claims.if_contains("id");
    if (id == nullptr || id->is_null()) invalid_token();
    const std::shared_ptr<AuthUser> row = co_await DataService::read<AuthUser>(*db, id_of(*id));
    const json::value* sub = claims.if_contains("sub");
    if (sub == nullptr || !sub->is_string() || sub->get_string() != row->username) invalid_token();
    // A deactivated user loses access at once, not when the token expires.
    if (!row->is_active) invalid_token();
    user = response_of(*row);
  } catch (const AuthException&) {
    throw;
  } catch (const korvantis::sql::SqlError&) {
    throw;  // the database failed, not the token: a server failure for the general handler
  } catch (const boost::system::system_error&) {
    throw;  // likewise a broken or cancelled wait for the database
  } catch (const std::exception& e) {
    invalid_token(e.what());
  }
  co_return user;
}

}  // namespace

korvantis::Task<std::shared_ptr<AuthUserResponse>> AuthService::get_current_user(
    std::string token, std::shared_ptr<korvantis::sql::AsyncSession> db) {
  co_return co_await user_of_claims(token_decode(token), std::move(db));
}

const korvantis::web::Dependency<std::shared_ptr<AuthUserResponse>>& AuthService::current_user() {
  static const korvantis::web::Dependency<std::shared_ptr<AuthUserResponse>> dependency = [] {
    korvantis::web::Dependency<std::shared_ptr<AuthUserResponse>> d(
        [](korvantis::web::Context& ctx) -> korvantis::Task<std::shared_ptr<AuthUserResponse>> {
          std::string token = co_await ctx.get(oauth2_scheme().dependency());
          RequestSession& db = co_await ctx.get(auth_session());
          json::object claims = token_decode(token);
          // The token is verified: its subject is the request's caller from
          // the user's own read on, whose connections and long statements
          // take their turns as that user's. The read gives its connection
          // back before the endpoint runs.
          if (const json::value* sub = claims.if_contains("sub"); sub != nullptr && sub->is_string()) {
            ctx.request().set_caller(std::string(sub->get_string()));
          }
          co_return co_await user_of_claims(std::move(claims), db.session);
        },
        "get_current_user");
    d.uses(oauth2_scheme());
    return d;
  }();
  return dependency;
}

void AuthService::logout() {}

std::string AuthService::refresh(const AuthUserResponse& user) {
  return token_encode(json::object{{"sub", user.username}, {"id", std::to_string(user.auth_user_id)}});
}

korvantis::Task<std::string> AuthService::login(std::shared_ptr<korvantis::sql::AsyncSession> db,
                                                AuthLogin auth_login, std::stop_token client_gone,
                                                std::string peer) {
  std::string token;
  try {
    QueryRequest query;
    query.type = "AND";
    query.conditions = std::vector<Condition>{
        Condition::from_mapping(json::object{{"field", "username"}, {"op", "="}, {"val", auth_login.username}})};
    query.paging = false;
    auto first = co_await DataService::query_first<AuthUser>(*db, std::move(query));
    auto* found = std::get_if<std::shared_ptr<AuthUser>>(&first);
    std::shared_ptr<AuthUser> auth_user = found != nullptr ? *found : nullptr;
    // The read ends before the password check: its connection goes back to
    // the pool while the check waits, and the update takes one again.
    co_await db->commit();
    // An unknown name and a wrong password get the same answer, after the
    // same bcrypt work through the same queue: neither the time taken nor a
    // refusal tells which names exist.
    bool verified = false;
    if (auth_user != nullptr) {
      verified = co_await AuthService::verify_password_async(auth_login.password, auth_user->password, client_gone,
                                                             std::move(peer));
    } else {
      auto work = [cut = _truncate_password(auth_login.password)] {
        return korvantis::crypto::bcrypt_verify(cut, dummy_password_hash());
      };
      co_await password_work(std::move(work), client_gone, std::move(peer));
    }
    if (!verified) throw LoginException({.message = "登录失败，错误的用户名或密码。"});
    if (!auth_user->is_active) throw LoginException({.message = "登录失败，账户未激活或被锁定。"});
    const korvantis::model::DateTime now = korvantis::model::DateTime::now();
    auth_user->last_login = now;
    json::object changes{{"last_login", now.iso()}};
    auth_user = co_await DataService::update<AuthUser>(*db, auth_user->auth_user_id, std::move(changes));
    token = AuthService::token_encode(
        json::object{{"sub", auth_user->username}, {"id", std::to_string(auth_user->auth_user_id)}});
  } catch (const LoginException&) {
    throw;
  } catch (const PasswordQueueFull&) {
    throw;
  } catch (const korvantis::sql::BusyError&) {
    throw;  // no place for a long statement: the service is busy, the login not refused
  } catch (const korvantis::WorkDroppedError&) {
    throw;  // the client has gone: nobody reads the answer
  } catch (const std::exception& e) {
    throw LoginException({.message = "登录失败", .errors = std::string(e.what())});
  }
  co_return token;
}

korvantis::Task<std::string> AuthService::login(std::shared_ptr<korvantis::sql::AsyncSession> db,
                                                AuthLogin auth_login, const korvantis::web::Request& request) {
  return login(std::move(db), std::move(auth_login), request.client_gone(), request.peer_address());
}

korvantis::Task<void> AuthService::modify_password(std::shared_ptr<korvantis::sql::AsyncSession> db,
                                                   AuthPassword password_model, AuthUser auth_user,
                                                   const korvantis::web::Request& request) {
  return modify_password(std::move(db), std::move(password_model), std::move(auth_user), request.client_gone(),
                         request.peer_address());
}

korvantis::Task<void> AuthService::modify_password(std::shared_ptr<korvantis::sql::AsyncSession> db,
                                                   AuthPassword password_model, AuthUser auth_user,
                                                   std::stop_token client_gone, std::string peer) {
  // No connection is held while the password work waits (the caller's read
  // of `auth_user` ends here); the update takes one again.
  co_await db->commit();
  if (!co_await AuthService::verify_password_async(password_model.old_password, auth_user.password, client_gone,
                                                   peer)) {
    throw AuthException({.message = "原始密码不正确"});
  }
  std::string hashed = co_await AuthService::hash_password_async(password_model.new_password, client_gone,
                                                                 std::move(peer));
  json::object changes{{"password", std::move(hashed)}};
  auto row = co_await DataService::db_update<AuthUser>(*db, auth_user.auth_user_id, std::move(changes));
  if (!row) throw AuthException({.message = "修改密码失败"});
  co_await db->commit();
}

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.services.identity_manager",
                 [](korvantis::modules::Module&) { korvantis_core::AuthService::load(); });
