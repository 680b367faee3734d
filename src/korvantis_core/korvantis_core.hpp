#pragma once

// Everything a host application uses of the framework: the application base
// class, guarded routers, settings, the framework logger, the identity tables
// and services, the data service and its query language, the reply envelope,
// and the platform layers they are declared with (models, SQL sessions,
// modules, web), with korvantis::json (Boost.JSON: value, object, array,
// parse, serialize).

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <korvantis/base/json.hpp>
#include <korvantis/base/task.hpp>
#include <korvantis/model/errors.hpp>
#include <korvantis/model/model.hpp>
#include <korvantis/modules/module.hpp>
#include <korvantis/sql/orm.hpp>
#include <korvantis/sql/session.hpp>
#include <korvantis/web/application.hpp>
#include <korvantis/web/errors.hpp>
#include <korvantis_core/app/launchpad.hpp>
#include <korvantis_core/auth/guarded_endpoints.hpp>
#include <korvantis_core/config/settings_loader.hpp>
#include <korvantis_core/logger/journal_.hpp>
#include <korvantis_core/models/auth_tables.hpp>
#include <korvantis_core/schemas/query_schema.hpp>
#include <korvantis_core/services/identity_manager.hpp>
#include <korvantis_core/services/record_store.hpp>
#include <korvantis_core/services/session_provider.hpp>
#include <korvantis_core/tools/filter_compiler.hpp>
#include <korvantis_core/utils/reply_builder.hpp>
#include <korvantis_core/utils/serial_minter.hpp>
