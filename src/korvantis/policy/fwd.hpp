/*
 * Forward declarations of the policy types, so that headers can name them without their
 * definitions.
 */
#pragma once

namespace korvantis::policy {
class ModelError;
class Model;
class RoleManager;
class Adapter;
class SqlAdapter;
class Enforcer;
struct PolicyLine;
}  // namespace korvantis::policy
