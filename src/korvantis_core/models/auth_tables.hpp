#pragma once

// The identity tables of the "Auth" database: users and policy rules, the
// user's response form, the login and password-change inputs, and the
// registry that holds the two tables.

#include <cstdint>
#include <optional>
#include <string>

#include <korvantis/model/model.hpp>
#include <korvantis/sql/orm.hpp>

namespace korvantis_core {

/// The database entry name of the identity tables.
inline constexpr const char* kAuthEngineName = "Auth";

/// A user. `password` holds a bcrypt hash, never the plain text;
/// `last_login` is UTC without a zone. The key is numbered by the database.
struct AuthUser {
  KORVANTIS_TABLE(.name = "auth_user", .comment = "用户", .registry = "Auth")
  KORVANTIS_MODEL(AuthUser,
      (std::int64_t, auth_user_id, .primary_key().comment("用户ID")),
      (std::string, username, .column(korvantis::model::col::String(64)).max_length(64).unique().index()
                                  .comment("用户名")),
      (std::string, password, .column(korvantis::model::col::String(255)).max_length(255).comment("密码")),
      (bool, is_active, .default_value(true).comment("是否启用")),
      (std::optional<korvantis::model::DateTime>, last_login, .comment("最后登录时间")))
};

/// The current user as handed to routes: a user row without its password hash.
struct AuthUserResponse {
  KORVANTIS_MODEL(AuthUserResponse,
      (std::int64_t, auth_user_id),
      (std::string, username),
      (bool, is_active, .default_value(true)),
      (std::optional<korvantis::model::DateTime>, last_login))
};

/// Login input (plain-text password).
struct AuthLogin {
  KORVANTIS_MODEL(AuthLogin,
      (std::string, username, .min_length(1).max_length(64)),
      (std::string, password, .min_length(1)))
};

/// Password-change input (plain-text passwords).
struct AuthPassword {
  KORVANTIS_MODEL(AuthPassword,
      (std::string, old_password, .min_length(1)),
      (std::string, new_password, .min_length(1)))
};

/// One policy row: its kind (`ptype`: "p", "g", ...) and up to six values.
/// Values beyond a row's length are none.
struct AuthRule {
  KORVANTIS_TABLE(.name = "auth_rule", .comment = "访问控制规则", .registry = "Auth")
  KORVANTIS_MODEL(AuthRule,
      (std::int64_t, id, .primary_key()),
      (std::string, ptype, .column(korvantis::model::col::String(255)).max_length(255)),
      (std::optional<std::string>, v0, .column(korvantis::model::col::String(255)).max_length(255)),
      (std::optional<std::string>, v1, .column(korvantis::model::col::String(255)).max_length(255)),
      (std::optional<std::string>, v2, .column(korvantis::model::col::String(255)).max_length(255)),
      (std::optional<std::string>, v3, .column(korvantis::model::col::String(255)).max_length(255)),
      (std::optional<std::string>, v4, .column(korvantis::model::col::String(255)).max_length(255)),
      (std::optional<std::string>, v5, .column(korvantis::model::col::String(255)).max_length(255)))
};

/// The registry of the identity tables; its engine name is "Auth". Holds
/// AuthUser and AuthRule (and any other table model an application declares
/// for that database).
korvantis::sql::Registry& auth_registry() noexcept;

}  // namespace korvantis_core
