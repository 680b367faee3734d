/*
 * Runs each request through the middleware stack, the router and the dependency context, then maps
 * failures to replies. A failure goes to a status handler first, then to type handlers kept
 * nearest-base first, and finally to a general std::exception handler or a plain 500. Next carries
 * an index into the middleware list so that each layer can call the next inner one. The lifespan
 * runs as a separately spawned coroutine. LifespanRunner::enter waits until that coroutine reaches
 * Serving::serve or ends, and leave wakes serve and then waits for the lifespan to finish. Both
 * sides share one LifespanState and wake each other by cancelling timers.
 */
#include <korvantis/web/application.hpp>

#include <limits>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include <korvantis/log/log.hpp>
#include <korvantis/web/detail/lifespan.hpp>

namespace korvantis::web {

namespace asio = boost::asio;

namespace detail {

// Shared by the spawned lifespan and the runner. Flags are set before a wake-up, so a woken waiter
// that rechecks its predicate sees them.
struct LifespanState {
  bool serving = false;
  bool done = false;
  bool stop_requested = false;
  std::exception_ptr error;
  asio::steady_timer* gate = nullptr;  // the lifespan waits on it while serving
  std::vector<asio::steady_timer*> waiters;

  void notify() {
    for (auto* w : waiters) w->cancel();
  }

  // Each pass parks on a timer that never expires; only a cancel from notify ends the wait, and
  // as_tuple turns the resulting operation_aborted into a value instead of an exception. The timer
  // is listed in waiters only while it is awaited, so notify never touches a timer whose frame has
  // gone. The loop rechecks the predicate after every wake-up.
  template <class Pred>
  Task<void> wait_until(Pred pred) {
    auto executor = co_await asio::this_coro::executor;
    while (!pred()) {
      asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
      waiters.push_back(&timer);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      std::erase(waiters, &timer);
    }
  }
};

LifespanRunner::LifespanRunner(Application& app) : app_(app), state_(std::make_shared<LifespanState>()) {}

LifespanRunner::~LifespanRunner() = default;

Task<void> LifespanRunner::enter() {
  if (!app_.lifespan()) {
    entered_ = true;
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  auto state = state_;
  // The completion handler records how the lifespan ended, with or without an error, and wakes
  // whichever of enter or leave is waiting.
  asio::co_spawn(executor, app_.lifespan()(app_, Serving(state)), [state](std::exception_ptr error) {
    state->done = true;
    state->error = error;
    state->notify();
  });
  // Resumes once the lifespan reaches serve() or returns early; a lifespan that returns without
  // serving still counts as entered.
  co_await state->wait_until([&] { return state->serving || state->done; });
  // A failure before serve() reaches the caller of enter; a failure after serving began is left
  // for leave.
  if (!state->serving && state->error) std::rethrow_exception(state->error);
  entered_ = true;
}

Task<void> LifespanRunner::leave() {
  // Does nothing unless enter completed, so a start-up that failed is not waited on again.
  if (!entered_ || !app_.lifespan()) co_return;
  entered_ = false;
  auto state = state_;
  state->stop_requested = true;
  // Cancelling the gate wakes serve(), whose loop then sees stop_requested and returns. The gate
  // is null when serve() is not currently waiting.
  if (state->gate != nullptr) state->gate->cancel();
  co_await state->wait_until([&] { return state->done; });
  // Errors from the lifespan's shutdown part reach whoever calls leave.
  if (state->error) std::rethrow_exception(state->error);
}

}  // namespace detail

Task<void> Serving::serve() {
  auto state = state_;
  auto executor = co_await asio::this_coro::executor;
  // Only leave's cancel ends a wait on this timer, and the loop goes back to waiting after any
  // wake-up without a stop request. notify does not reach this timer because it is not in waiters.
  asio::steady_timer gate(executor, asio::steady_timer::time_point::max());
  // The timer lives in this coroutine frame, so the pointer is cleared before serve returns.
  state->gate = &gate;
  state->serving = true;
  state->notify();
  while (!state->stop_requested) {
    co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  state->gate = nullptr;
}

struct Application::Impl {
  ApplicationOptions options;
  Router router;
  std::vector<Middleware> middleware;            // in order of addition
  std::vector<detail::HandlerEntry> handlers;    // more derived types first
  std::optional<detail::HandlerEntry> root;      // std::exception
  // Keyed by status code; each entry receives the HttpException as a type-erased pointer and casts
  // it back.
  std::map<unsigned, std::function<Task<Response>(Request&, const void*)>> status_handlers;
  log::Logger& logger = log::get_logger("korvantis.web");

  Task<Response> layer(const Application& app, Request& request, std::size_t index) const;
  Task<Response> dispatch(Request& request) const;
  /// The status and type handlers; rethrows `error` when none takes it.
  Task<Response> answer(Request& request, const std::exception_ptr& error) const;
  /// The general handler, else a plain 500 and a log line.
  Task<Response> last_resort(Request& request, const std::exception_ptr& error) const;
  Task<Response> route(Request& request) const;
};

namespace {

// Rethrowing inside a try is how the exception held by an exception_ptr is inspected; the returned
// pointer stays valid while `error` holds the exception.
const HttpException* as_http(const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const HttpException& e) {
    return &e;
  } catch (...) {
    return nullptr;
  }
}

// Returns the what() text for a std::exception, or a fixed phrase otherwise, for the log line.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

Application::Application(ApplicationOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // Built-in handlers: an HttpException becomes JSON {"detail": ...} with its status and headers,
  // and a validation error becomes a 422 with its error list. Registering the same types again
  // replaces them.
  add_exception_handler<HttpException>([](Request&, const HttpException& e) -> Task<Response> {
    json::object body;
    body["detail"] = e.detail();
    co_return json_response(body, e.status_code(), e.headers());
  });
  add_exception_handler<RequestValidationError>([](Request&, const RequestValidationError& e) -> Task<Response> {
    json::object body;
    body["detail"] = e.errors();
    co_return json_response(body, status::kUnprocessableEntity);
  });
}

Application::~Application() = default;

const std::string& Application::title() const noexcept { return impl_->options.title; }
const std::string& Application::description() const noexcept { return impl_->options.description; }
const std::string& Application::version() const noexcept { return impl_->options.version; }
const std::string& Application::root_path() const noexcept { return impl_->options.root_path; }
const Lifespan& Application::lifespan() const noexcept { return impl_->options.lifespan; }
Router& Application::router() noexcept { return impl_->router; }
const Router& Application::router() const noexcept { return impl_->router; }

void Application::include_router(const Router& router, IncludeOptions options) {
  impl_->router.include_router(router, std::move(options));
}

void Application::add_middleware(Middleware middleware) { impl_->middleware.push_back(std::move(middleware)); }

void Application::add_status_handler(unsigned status_code, ExceptionHandler<HttpException> handler) {
  impl_->status_handlers[status_code] = [h = std::move(handler)](Request& request, const void* e) {
    return h(request, *static_cast<const HttpException*>(e));
  };
}

// A std::exception entry is kept apart as the general handler, and a type already present is
// replaced in place. A new type is inserted before the first entry that would also catch it.
// Whether an entry catches is tested by throwing a null pointer of the new type and catching it as
// a pointer to the entry's type, which succeeds only when the new type derives from it.
void Application::add_handler_entry(detail::HandlerEntry entry) {
  if (*entry.type == typeid(std::exception)) {
    impl_->root = std::move(entry);
    return;
  }
  auto& list = impl_->handlers;
  for (auto& existing : list) {
    if (*existing.type == *entry.type) {
      existing = std::move(entry);
      return;
    }
  }
  // Before the first registered base class: the list stays ordered so that
  // the first handler that catches a failure is the one of its nearest base.
  auto position = list.begin();
  while (position != list.end() && !position->catches_pointer(entry.throw_pointer)) ++position;
  // Example: with [std::logic_error], adding std::domain_error stops at logic_error (a
  // domain_error* converts to logic_error*) and gives [domain_error, logic_error]. Adding them in
  // the reverse order finds no catching entry, so logic_error is appended and the order is the
  // same.
  list.insert(position, std::move(entry));
}

// Each middleware receives a Next holding the following index, so calling it resumes the stack one
// layer further in.
Task<Response> Next::operator()(Request& request) const { return app_->impl_->layer(*app_, request, index_); }

Task<Response> Application::Impl::layer(const Application& app, Request& request, std::size_t index) const {
  // Index 0 maps to the last-added middleware, which therefore runs outermost. With [A, B], index
  // 0 calls B, B's Next(1) calls A, and A's Next(2) reaches dispatch.
  if (index < middleware.size()) return middleware[middleware.size() - 1 - index](request, Next(app, index + 1));
  return dispatch(request);
}

// Runs inside the innermost middleware, so a failure that a status or type handler answers becomes
// a reply that every middleware sees. A failure no handler takes is rethrown outward through the
// middleware.
Task<Response> Application::Impl::dispatch(Request& request) const {
  // co_await cannot appear inside a catch block, so the exception is captured here and answered
  // after the try.
  std::exception_ptr error;
  try {
    co_return co_await route(request);
  } catch (...) {
    error = std::current_exception();
  }
  co_return co_await answer(request, error);
}

Task<Response> Application::Impl::answer(Request& request, const std::exception_ptr& error) const {
  const std::function<Task<Response>(Request&, const void*)>* handler = nullptr;
  const void* failure = nullptr;
  // Status handlers are tried only for an HttpException whose code is registered; otherwise the
  // first matching type handler is used, nearest base first.
  if (!status_handlers.empty()) {
    if (const HttpException* http = as_http(error)) {
      auto it = status_handlers.find(http->status_code());
      if (it != status_handlers.end()) {
        handler = &it->second;
        failure = http;
      }
    }
  }
  for (auto it = handlers.begin(); handler == nullptr && it != handlers.end(); ++it) {
    if (const void* e = it->matches(error)) {
      handler = &it->handler;
      failure = e;
    }
  }
  // Rethrows an unanswered failure so that handle sends it to last_resort.
  if (handler == nullptr) std::rethrow_exception(error);
  co_return co_await (*handler)(request, failure);
}

Task<Response> Application::Impl::route(Request& request) const {
  // Path parameters are written into the request during matching.
  RouteMatch match = router.match(request.method(), request.path(), request.mutable_path_params());
  // path_matched tells a path that is served for other methods (405) apart from an unknown path
  // (404).
  if (match.route == nullptr) {
    // No Allow header: the list of methods is not sent with a 405.
    throw HttpException(match.path_matched ? status::kMethodNotAllowed : status::kNotFound);
  }
  Context ctx(request, match.route);
  Response response;
  std::exception_ptr error;
  try {
    // Dependencies are resolved in declaration order before the endpoint runs. Clean-ups run even
    // after a failure and receive that error. If close throws, its failure propagates instead of
    // the endpoint's.
    for (const AnyDependency& dependency : match.route->dependencies()) co_await ctx.resolve(dependency.node());
    response = co_await match.route->endpoint()(ctx);
  } catch (...) {
    error = std::current_exception();
  }
  if (ctx.has_cleanups()) co_await ctx.close(error);
  if (error) std::rethrow_exception(error);
  co_return response;
}

Task<Response> Application::handle(Request& request) const {
  // The configured root path is applied only when the server left the request's own root path
  // empty.
  if (!impl_->options.root_path.empty() && request.root_path().empty()) request.set_root_path(impl_->options.root_path);
  std::exception_ptr error;
  try {
    co_return co_await impl_->layer(*this, request, 0);
  } catch (...) {
    error = std::current_exception();
  }
  // last_resort catches a failure of the general handler itself and falls back to a 500, so handle
  // does not throw.
  co_return co_await impl_->last_resort(request, error);
}

// Skips middleware and routing; only the status, type and general handlers apply.
Task<Response> Application::handle_exception(Request& request, std::exception_ptr error) const {
  if (!impl_->options.root_path.empty() && request.root_path().empty()) request.set_root_path(impl_->options.root_path);
  std::exception_ptr unanswered;
  try {
    co_return co_await impl_->answer(request, error);
  } catch (...) {
    unanswered = std::current_exception();
  }
  co_return co_await impl_->last_resort(request, unanswered);
}

// Matches into a throwaway params vector, leaving the request's own path parameters untouched
// until route fills them. Each dependency's head check also walks the dependencies it uses.
std::exception_ptr Application::check_head(Request& request) const {
  if (!impl_->options.root_path.empty() && request.root_path().empty()) request.set_root_path(impl_->options.root_path);
  try {
    std::vector<std::pair<std::string_view, std::string_view>> params;
    RouteMatch match = impl_->router.match(request.method(), request.path(), params);
    if (match.route == nullptr) {
      return std::make_exception_ptr(HttpException(match.path_matched ? status::kMethodNotAllowed : status::kNotFound));
    }
    for (const AnyDependency& dependency : match.route->dependencies()) dependency.node().check_head(request);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// A non-std::exception value is swapped for a runtime_error so that the std::exception handler's
// matches finds an object. If that handler itself throws, its failure is what gets logged.
Task<Response> Application::Impl::last_resort(Request& request, const std::exception_ptr& error) const {
  std::exception_ptr handler_error;
  if (root) {
    // A thrown value that is no std::exception reaches the general handler as one.
    std::exception_ptr general = error;
    const void* e = root->matches(general);
    if (e == nullptr) {
      general = std::make_exception_ptr(std::runtime_error("unknown failure (not a std::exception)"));
      e = root->matches(general);
    }
    try {
      co_return co_await root->handler(request, e);
    } catch (...) {
      handler_error = std::current_exception();
    }
  }
  // Logs the general handler's failure when there is one, otherwise the original failure.
  logger.log(log::kError, "Exception in request " + request.method() + " " + request.path() + ": " +
                              describe(handler_error ? handler_error : error));
  co_return text_response("Internal Server Error", status::kInternalServerError);
}

}  // namespace korvantis::web
