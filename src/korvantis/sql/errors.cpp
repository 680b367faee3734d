#include <korvantis/sql/errors.hpp>

namespace korvantis::sql {

SqlError::SqlError(const std::string& message) : std::runtime_error(message) {}
SqlError::~SqlError() = default;
InterfaceError::InterfaceError(const std::string& message) : SqlError(message) {}
InterfaceError::~InterfaceError() = default;
DatabaseError::DatabaseError(const std::string& message, std::string sqlstate, std::string statement)
    : SqlError(message), sqlstate_(std::move(sqlstate)), statement_(std::move(statement)) {}
DatabaseError::~DatabaseError() = default;
IntegrityError::~IntegrityError() = default;
OperationalError::~OperationalError() = default;
BusyError::~BusyError() = default;
ProgrammingError::~ProgrammingError() = default;
DataError::~DataError() = default;
InternalError::~InternalError() = default;
NotSupportedError::~NotSupportedError() = default;
InvalidRequestError::InvalidRequestError(const std::string& message) : SqlError(message) {}
InvalidRequestError::~InvalidRequestError() = default;
PendingRollbackError::PendingRollbackError(const std::string& message) : InvalidRequestError(message) {}
PendingRollbackError::~PendingRollbackError() = default;

void throw_for_sqlstate(const std::string& sqlstate, const std::string& message, const std::string& statement) {
  const std::string cls = sqlstate.substr(0, 2);
  if (cls == "23") throw IntegrityError(message, sqlstate, statement);
  if (cls == "08" || cls == "53" || cls == "57" || cls == "58" || cls == "40" || cls == "55" || cls == "HV")
    throw OperationalError(message, sqlstate, statement);
  if (cls == "22") throw DataError(message, sqlstate, statement);
  if (cls == "42" || cls == "2B" || cls == "34" || cls == "3D" || cls == "3F")
    throw ProgrammingError(message, sqlstate, statement);
  if (cls == "0A") throw NotSupportedError(message, sqlstate, statement);
  if (cls == "XX") throw InternalError(message, sqlstate, statement);
  throw DatabaseError(message, sqlstate, statement);
}

}  // namespace korvantis::sql
