/*
 * Maps failures of request handling to error replies built by ResponseUtil::error, with one
 * coroutine handler per failure kind, and installs them on an application. Each handler picks a
 * code, a name that carries the request URL, a fixed message and a payload. KorvantisException
 * supplies its own code and detail, the two validation kinds supply formatted field errors, and
 * the rest supply their exception text. register_exception_handlers binds the handlers to
 * exception types and to the 404 and 405 statuses.
 */
#include <korvantis_core/exception/fault_hooks.hpp>

#include <korvantis/model/errors.hpp>
#include <korvantis/modules/register.hpp>
#include <korvantis/sql/errors.hpp>
#include <korvantis_core/exception/check_messages.hpp>
#include <korvantis_core/exception/error_types.hpp>
#include <korvantis_core/utils/reply_builder.hpp>

namespace korvantis_core {

namespace web = korvantis::web;
using korvantis::Task;

namespace {

// Gives the kind followed by the request URL in parentheses, as in "IntegrityError (" + url + ")".
std::string named(std::string_view kind, const web::Request& request) {
  std::string out(kind);
  out.append(" (");
  out.append(request.url());
  out.push_back(')');
  return out;
}

// Designated initialisers must appear in ErrorArgs' member declaration order.
web::Response error_reply(std::int64_t code, std::string name, std::string message, Payload error) {
  return ResponseUtil::error(ErrorArgs{
      .error = std::move(error), .message = std::move(message), .code = code, .name = std::move(name)});
}

}  // namespace

Task<web::Response> log_exceptions_middleware(web::Request& request, web::Next call_next) {
  // There is no try block, so a failure from call_next passes through unchanged and reaches the
  // exception handlers.
  co_return co_await call_next(request);
}

Task<web::Response> exception_login_handler(web::Request& request, const KorvantisException& exc) {
  // Code and name come from the exception itself, so the 401, 403, 404 and 500 kinds all pass
  // through this one handler.
  co_return error_reply(exc.code(), named(exc.name(), request), exc.message(), Payload(exc.errors()));
}

Task<web::Response> exception_request_validation_error_handler(web::Request& request,
                                                               const web::RequestValidationError& exc) {
  co_return error_reply(422, named("RequestValidationError", request), "验证失败",
                        Payload(format_request_validation_error(exc)));
}

Task<web::Response> exception_validation_error_handler(web::Request& request,
                                                       const korvantis::model::ValidationError& exc) {
  co_return error_reply(422, named("ValidationError", request), "验证失败",
                        Payload(format_model_validation_error(exc)));
}

Task<web::Response> exception_http_handler(web::Request& request, const web::HttpException& exc) {
  // detail is sent as the payload in whatever JSON form it has, and the status code becomes the
  // envelope code.
  co_return error_reply(exc.status_code(), named("HTTPException", request), "请求异常", Payload(exc.detail()));
}

Task<web::Response> exception_integrity_error_handler(web::Request& request, const korvantis::sql::IntegrityError& exc) {
  // The first argument when it holds a value, else the failure's full text.
  std::vector<std::string> args = exc.args();
  // An empty first argument counts as absent, so a failure whose first argument is "" still
  // reports what().
  std::string detail = !args.empty() && !args.front().empty() ? args.front() : std::string(exc.what());
  co_return error_reply(500, named("IntegrityError", request), "数据库内部完整性错误", Payload(detail));
}

Task<web::Response> exception_handler(web::Request& request, const std::exception& exc) {
  // No place for a long statement in its database's lane: the service is
  // busy, which is no fault of the request. The text names the setting.
  if (dynamic_cast<const korvantis::sql::BusyError*>(&exc) != nullptr) {
    co_return error_reply(503, named("ServiceBusyError", request), "服务繁忙，请稍后重试",
                          Payload(std::string(exc.what())));
  }
  // Every other failure becomes a 500 whose payload is its what() text.
  co_return error_reply(500, named("Exception", request), "服务器内部错误", Payload(std::string(exc.what())));
}

Task<web::Response> exception_http_404_handler(web::Request& request, const web::HttpException& exc) {
  // The 404 and 405 handlers send what() rather than detail.
  co_return error_reply(exc.status_code(), named("HTTPException", request), "未找到", Payload(std::string(exc.what())));
}

Task<web::Response> exception_http_405_handler(web::Request& request, const web::HttpException& exc) {
  co_return error_reply(exc.status_code(), named("HTTPException", request), "方法不允许",
                        Payload(std::string(exc.what())));
}

void register_exception_handlers(web::Application& app) {
  app.add_middleware(log_exceptions_middleware);
  // AuthException is also bound directly, to the same handler as its base.
  app.add_exception_handler<KorvantisException>(exception_login_handler);
  app.add_exception_handler<AuthException>(exception_login_handler);
  app.add_exception_handler<web::RequestValidationError>(exception_request_validation_error_handler);
  app.add_exception_handler<korvantis::model::ValidationError>(exception_validation_error_handler);
  app.add_exception_handler<web::HttpException>(exception_http_handler);
  app.add_exception_handler<korvantis::sql::IntegrityError>(exception_integrity_error_handler);
  app.add_exception_handler<std::exception>(exception_handler);
  app.add_status_handler(404, exception_http_404_handler);
  app.add_status_handler(405, exception_http_405_handler);
}

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.exception.fault_hooks", [](korvantis::modules::Module&) {});
