#pragma once

#include <exception>

#include <korvantis/base/task.hpp>
#include <korvantis/model/fwd.hpp>
#include <korvantis/sql/fwd.hpp>
#include <korvantis/web/application.hpp>

namespace korvantis_core {

class KorvantisException;

/// Installs log_exceptions_middleware and then the nine central exception
/// handlers on `app`; every failure of request handling then becomes an error
/// envelope with HTTP status 200. Call once, after the routers are mounted.
void register_exception_handlers(korvantis::web::Application& app);

/// Pass-through HTTP middleware: returns the inner reply unchanged and lets
/// failures through untouched.
korvantis::Task<korvantis::web::Response> log_exceptions_middleware(korvantis::web::Request& request,
                                                                    korvantis::web::Next call_next);

/// The handlers; each answers with one ResponseUtil::error envelope whose name
/// carries the request's full URL in parentheses.
korvantis::Task<korvantis::web::Response> exception_login_handler(korvantis::web::Request& request,
                                                                  const KorvantisException& exc);
korvantis::Task<korvantis::web::Response> exception_request_validation_error_handler(
    korvantis::web::Request& request, const korvantis::web::RequestValidationError& exc);
korvantis::Task<korvantis::web::Response> exception_validation_error_handler(
    korvantis::web::Request& request, const korvantis::model::ValidationError& exc);
korvantis::Task<korvantis::web::Response> exception_http_handler(korvantis::web::Request& request,
                                                                 const korvantis::web::HttpException& exc);
korvantis::Task<korvantis::web::Response> exception_integrity_error_handler(
    korvantis::web::Request& request, const korvantis::sql::IntegrityError& exc);
korvantis::Task<korvantis::web::Response> exception_handler(korvantis::web::Request& request,
                                                            const std::exception& exc);
korvantis::Task<korvantis::web::Response> exception_http_404_handler(korvantis::web::Request& request,
                                                                     const korvantis::web::HttpException& exc);
korvantis::Task<korvantis::web::Response> exception_http_405_handler(korvantis::web::Request& request,
                                                                     const korvantis::web::HttpException& exc);

}  // namespace korvantis_core
