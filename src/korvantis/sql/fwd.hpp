/*
 * Forward declarations of the SQL layer's types, so headers can name them without pulling in their
 * definitions; connect arguments are a JSON object.
 */
#pragma once

#include <boost/json/fwd.hpp>

namespace korvantis::sql {
struct Url;
struct Result;
class Connection;
class AsyncConnection;
class Connector;
class Dialect;
class Engine;
class AsyncEngine;
class EngineConnection;
class AsyncEngineConnection;
class Expr;
class Select;
class AsyncSession;
class Registry;
class SqlError;
class DatabaseError;
class IntegrityError;
class OperationalError;
using ConnectArgs = boost::json::object;
}  // namespace korvantis::sql
