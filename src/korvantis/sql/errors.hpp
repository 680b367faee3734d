#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace korvantis::sql {

/// Root of every failure of the SQL layer. Messages never carry bound values
/// nor a password.
class SqlError : public std::runtime_error {
 public:
  explicit SqlError(const std::string& message);
  ~SqlError() override;
  /// The failure's argument list (one item: the message), as log lines show it.
  std::vector<std::string> args() const { return {what()}; }
};

/// The driver could not be used as asked (bad URL, unknown driver, closed connection).
class InterfaceError : public SqlError {
 public:
  explicit InterfaceError(const std::string& message);
  ~InterfaceError() override;
};

/// A failure reported by the database or its driver while running a statement.
class DatabaseError : public SqlError {
 public:
  /// `message` is the driver's text; `statement` the SQL text (never the values).
  DatabaseError(const std::string& message, std::string sqlstate = {}, std::string statement = {});
  ~DatabaseError() override;
  /// Five-character SQLSTATE where the driver gives one (PostgreSQL), else "".
  const std::string& sqlstate() const noexcept { return sqlstate_; }
  const std::string& statement() const noexcept { return statement_; }

 private:
  std::string sqlstate_, statement_;
};

/// A constraint was violated (unique, foreign key, not null, check).
class IntegrityError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
  ~IntegrityError() override;
};

/// The database is unreachable, locked, out of resources, or the connection broke.
class OperationalError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
  ~OperationalError() override;
};

/// A long statement found no place in its engine's lane: its wait for one
/// passed its deadline, or its caller had as many statements waiting as
/// allowed already (EngineOptions::long_statements). The database is busy,
/// the statement was not wrong; nothing was sent for it. SQLSTATE 53000.
class BusyError : public OperationalError {
 public:
  using OperationalError::OperationalError;
  ~BusyError() override;
};

/// Bad SQL or a missing table or column.
class ProgrammingError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
  ~ProgrammingError() override;
};

/// A value the database cannot store in its column (out of range, bad format).
class DataError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
  ~DataError() override;
};

class InternalError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
  ~InternalError() override;
};

class NotSupportedError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
  ~NotSupportedError() override;
};

/// The layer was used wrongly (an unknown column, a session in a bad state).
class InvalidRequestError : public SqlError {
 public:
  explicit InvalidRequestError(const std::string& message);
  ~InvalidRequestError() override;
};

/// A session whose flush failed must be rolled back before further use.
class PendingRollbackError : public InvalidRequestError {
 public:
  explicit PendingRollbackError(const std::string& message);
  ~PendingRollbackError() override;
};

/// Throws the DatabaseError subclass that the SQLSTATE's class selects
/// (23 integrity, 08/53/57/58/40/55 operational, 22 data, 42 programming,
/// 0A not supported, XX internal, others DatabaseError).
[[noreturn]] void throw_for_sqlstate(const std::string& sqlstate, const std::string& message,
                                     const std::string& statement = {});

}  // namespace korvantis::sql
