#pragma once

#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include <korvantis/base/fwd.hpp>
#include <korvantis/base/json.hpp>
#include <korvantis/base/task.hpp>
#include <korvantis/sql/fwd.hpp>
#include <korvantis/web/dependency.hpp>
#include <korvantis/web/security.hpp>
#include <korvantis_core/models/auth_tables.hpp>

namespace korvantis_core {

class SessionProvider;
class PermissionService;

/// One request's session on a named database, as a request dependency hands
/// it out: opened when the dependency is evaluated, closed once the endpoint
/// is done. Nothing commits it but its user.
struct RequestSession {
  std::shared_ptr<SessionProvider> provider;
  std::shared_ptr<korvantis::sql::AsyncSession> session;

  korvantis::sql::AsyncSession& operator*() const noexcept { return *session; }
  korvantis::sql::AsyncSession* operator->() const noexcept { return session.get(); }
};

/// Opens a session on the enabled database entry `database_config_name`;
/// its statements stop once `client_gone` is stopped. Throws
/// korvantis::KeyError when no enabled entry has that name.
korvantis::Task<RequestSession> open_request_session(std::string database_config_name,
                                                     std::stop_token client_gone = {});
/// As above for `request`: its statements stop when its client goes, and its
/// connections and long statements take their turns as the request's caller's
/// (SessionProvider::next).
korvantis::Task<RequestSession> open_request_session(std::string database_config_name,
                                                     korvantis::web::Request& request);
/// Closes the session of `scope` (once; later calls do nothing).
korvantis::Task<void> close_request_session(RequestSession& scope);

/// A request dependency opening a session on the enabled database entry
/// `database_config_name` (DBEngineService::get_async_session) and closing it
/// after the endpoint, also when the endpoint failed. Its statements stop when
/// the request's client goes away (Request::client_gone), and its connections
/// and long statements take their turns as the request's caller's. Fails with
/// korvantis::KeyError when no enabled entry has that name.
korvantis::web::Dependency<RequestSession> session_dependency(std::string database_config_name);

namespace json = korvantis::json;

/// The identity service: password hashing, bearer tokens (HS256 JWT) and the
/// OAuth2 password-bearer scheme. Class-level only. The signing key, token
/// lifetime and bcrypt cost are read from the settings once, by load().
/// Thread-safe once loaded; nothing here ever logs a key, token or hash.
class AuthService {
 public:
  static constexpr std::string_view TOKEN_ALGORITHM = "HS256";

  /// Reads `auth.token_jwt_secret_key` (required: there is no built-in key),
  /// `auth.token_jwt_expire_minutes`, `auth.password_hash_cost`,
  /// `auth.password_hash_workers`, `auth.password_queue_limit`,
  /// `auth.password_queue_per_peer` and `auth.password_queue_wait_seconds`
  /// once.
  /// Throws korvantis::KeyError when the key is missing or empty, and what
  /// the settings load throws. In production (`environment.model` "prod" or
  /// `environment.is_prod`) a key shorter than 32 bytes, or the sample key of
  /// the example settings, is a korvantis::ValueError naming the setting;
  /// elsewhere it is one warning. Idempotent; retried after a failure.
  static void load();

  /// The default token lifetime in minutes (loads on first use).
  static std::int64_t TOKEN_EXPIRE_MINUTES();
  /// The bcrypt cost of new hashes (loads on first use).
  static int PASSWORD_HASH_COST();
  /// The pool of `auth.password_hash_workers` threads on which the async
  /// password operations run: never the pool of blocking SQL work. Built on
  /// first use.
  static korvantis::WorkerPool& password_pool();
  /// The queue of the async password operations on password_pool(): at most
  /// `auth.password_queue_limit` of them (0: 32 per thread) running or
  /// waiting, beyond which they are refused at once; client addresses take
  /// the threads in turn, and when the queue is full an address keeps
  /// `auth.password_queue_per_peer` places (korvantis::WorkQueue); one that
  /// waits past `auth.password_queue_wait_seconds` is refused. Built on
  /// first use.
  static korvantis::WorkQueue& password_queue();

  /// The bearer scheme with token URL "/auth/token": the token of
  /// "Authorization: Bearer <token>", or HttpException 401 without it.
  static const korvantis::web::OAuth2PasswordBearer& oauth2_scheme();

  /// The longest run of leading whole characters of `password` whose UTF-8
  /// form has at most 72 bytes (what bcrypt sees).
  static std::string _truncate_password(std::string_view password);

  /// Whether the cut password matches `hashed_password`. Blocks for the
  /// bcrypt work: on an event loop use verify_password_async. Throws
  /// korvantis::ValueError when the stored text is no bcrypt hash.
  static bool verify_password(std::string_view plain_password, std::string_view hashed_password);
  /// A new bcrypt hash of the cut password (fresh salt). Blocks like verify_password.
  static std::string hash_password(std::string_view password);
  /// verify_password through password_queue(); resumes on the caller's
  /// executor. `peer` is the client's address (Request::peer_address): its
  /// checks take their turn as that client's (an IPv6 client by its /64
  /// network); empty, as no client's. Raises KorvantisException code 503 at
  /// once when the queue is full, and when the check's place went to
  /// another client or it waited too long, and korvantis::WorkDroppedError,
  /// without the bcrypt work, when `client_gone` is stopped before a thread
  /// takes the check.
  static korvantis::Task<bool> verify_password_async(std::string plain_password, std::string hashed_password,
                                                     std::stop_token client_gone = {}, std::string peer = {});
  /// hash_password through password_queue(), as verify_password_async.
  static korvantis::Task<std::string> hash_password_async(std::string password, std::stop_token client_gone = {},
                                                          std::string peer = {});

  /// A token of `data` plus "exp" = now (UTC) + `expires_delta`; none or zero
  /// means TOKEN_EXPIRE_MINUTES, a negative one is used as it is. An "exp" in
  /// `data` is replaced.
  static std::string token_encode(json::object data, std::optional<std::chrono::seconds> expires_delta = std::nullopt);
  /// The claims of a valid token. Any refusal (malformed, other algorithm,
  /// wrong signature, expired, no "exp") raises AuthException
  /// "用户token已失效，请重新登录" without detail.
  static json::object token_decode(std::string_view token);

  // ---- request-time operations ---------------------------------------------

  /// A new permission service; every one consults the one process-wide policy.
  static std::shared_ptr<PermissionService> get_permission();
  /// get_permission as a request dependency (one service per request).
  static const korvantis::web::Dependency<std::shared_ptr<PermissionService>>& permission_dependency();

  /// The "Auth" session of a request (DBEngineService::get_auth_async_session).
  static const korvantis::web::Dependency<RequestSession>& auth_session();

  /// The user of `token`, read afresh through `db` by the token's "id"; its
  /// user name must equal the token's "sub" and it must be active.
  /// Raises AuthException "用户token已失效，请重新登录" for a refused token,
  /// "用户token不合法" without detail for a missing "id", another user name or
  /// an inactive user, and "用户token不合法" with the caught error's text as
  /// detail for an "id" that is no integer or names no user. A failure of the
  /// database (korvantis::sql::SqlError, or a system error while waiting for
  /// it) goes on unchanged: it is no fault of the token.
  static korvantis::Task<std::shared_ptr<AuthUserResponse>> get_current_user(
      std::string token, std::shared_ptr<korvantis::sql::AsyncSession> db);
  /// get_current_user as a request dependency: the token from oauth2_scheme(),
  /// the session from auth_session(). Evaluated once per request; names the
  /// request's caller (Request::set_caller) after the token's verified
  /// subject before the user's read, so that the request's connections and
  /// long statements take their turns as that user's.
  static const korvantis::web::Dependency<std::shared_ptr<AuthUserResponse>>& current_user();

  /// Does nothing: a token stays valid until its "exp".
  static void logout();
  /// A new token (default lifetime) for `user`, an identity the caller has
  /// proven (the current user of the request), with the claims of login.
  static std::string refresh(const AuthUserResponse& user);

  /// Checks the user name and password, records the login time (committing
  /// `db`) and returns a token with "sub", "id" and "exp". The read of the
  /// user is committed before the password check, so that `db` holds no
  /// connection while the check waits. An unknown name costs one bcrypt check
  /// too (against a fixed hash, through the same queue), so that neither the
  /// time taken nor a refusal tells which names exist. Raises
  /// LoginException "登录失败，错误的用户名或密码。" for an unknown name or a wrong
  /// password, "登录失败，账户未激活或被锁定。" for an inactive user with the right
  /// password, and "登录失败" with the caught error's text as detail otherwise;
  /// the password queue's 503 and the dropped check of a gone client
  /// (`client_gone`) as verify_password_async.
  static korvantis::Task<std::string> login(std::shared_ptr<korvantis::sql::AsyncSession> db, AuthLogin auth_login,
                                            std::stop_token client_gone = {}, std::string peer = {});
  /// login for `request`: with its client_gone() and peer_address().
  static korvantis::Task<std::string> login(std::shared_ptr<korvantis::sql::AsyncSession> db, AuthLogin auth_login,
                                            const korvantis::web::Request& request);

  /// Replaces the stored hash of `auth_user` after checking the old password,
  /// and commits `db`. What `db` read before is committed first, so that it
  /// holds no connection during the password work. Raises AuthException
  /// "原始密码不正确" for a wrong old password and "修改密码失败" when the user's
  /// row is gone (nothing of it committed); the password queue's failures as
  /// verify_password_async. `auth_user` is not changed.
  static korvantis::Task<void> modify_password(std::shared_ptr<korvantis::sql::AsyncSession> db,
                                               AuthPassword password_model, AuthUser auth_user,
                                               std::stop_token client_gone = {}, std::string peer = {});
  /// modify_password for `request`: with its client_gone() and peer_address().
  static korvantis::Task<void> modify_password(std::shared_ptr<korvantis::sql::AsyncSession> db,
                                               AuthPassword password_model, AuthUser auth_user,
                                               const korvantis::web::Request& request);
};

}  // namespace korvantis_core
