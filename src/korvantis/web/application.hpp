#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <korvantis/base/task.hpp>
#include <korvantis/web/errors.hpp>
#include <korvantis/web/http.hpp>
#include <korvantis/web/router.hpp>

namespace korvantis::web {

class Application;

namespace detail {
struct LifespanState;
}

/// Handed to the lifespan: `co_await serving.serve()` ends start-up and
/// resumes once serving has ended. A lifespan that returns without calling it
/// has nothing to do at shutdown.
class Serving {
 public:
  explicit Serving(std::shared_ptr<detail::LifespanState> state) : state_(std::move(state)) {}
  Task<void> serve();

 private:
  std::shared_ptr<detail::LifespanState> state_;
};

/// The application's asynchronous scope around serving: entered once before
/// the first request, left once after the last. A failure before serve()
/// means no serving; it reaches whoever started the server.
using Lifespan = std::function<Task<void>(Application&, Serving)>;

struct ApplicationOptions {
  std::string title = "Korvantis";
  std::string description{};
  std::string version = "0.1.0";
  std::string root_path{};
  Lifespan lifespan{};
};

/// What a middleware calls to run the rest of the stack.
class Next {
 public:
  Next(const Application& app, std::size_t index) noexcept : app_(&app), index_(index) {}
  Task<Response> operator()(Request& request) const;

 private:
  const Application* app_;
  std::size_t index_;
};

/// HTTP middleware: wraps request handling; may change the request, the reply,
/// or answer itself. Failures of the inner stack that no inner handler answers
/// pass through it.
using Middleware = std::function<Task<Response>(Request&, Next)>;

template <class E>
using ExceptionHandler = std::function<Task<Response>(Request&, const E&)>;

namespace detail {
struct HandlerEntry {
  const std::type_info* type;
  void (*throw_pointer)();                     // throws a null E*
  bool (*catches_pointer)(void (*thrower)());  // whether a thrown pointer converts to E*
  const void* (*matches)(const std::exception_ptr&) noexcept;  // the E inside, or null
  std::function<Task<Response>(Request&, const void*)> handler;
};
}  // namespace detail

/// The web application: routes, middleware, exception handlers and lifespan.
/// Built and configured before serving; afterwards only read, so any number
/// of loops may serve it at once.
class Application {
 public:
  explicit Application(ApplicationOptions options = {});
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  const std::string& title() const noexcept;
  const std::string& description() const noexcept;
  const std::string& version() const noexcept;
  const std::string& root_path() const noexcept;
  const Lifespan& lifespan() const noexcept;

  /// The application's own routes (app.router().get(...)).
  Router& router() noexcept;
  const Router& router() const noexcept;
  /// Mounts `router`'s routes as they are now (see Router::include_router).
  void include_router(const Router& router, IncludeOptions options = {});

  /// The last middleware added is the outermost.
  void add_middleware(Middleware middleware);

  /// Answers failures of type E and its descendants; the handler of the
  /// nearest base class of a failure answers it. A handler for std::exception
  /// answers every failure that no other handler takes, outside the middleware
  /// (a thrown value that is no std::exception reaches it as a runtime_error).
  /// Registering E again replaces its handler.
  template <class E>
  void add_exception_handler(ExceptionHandler<E> handler);
  /// Answers HttpException of that status, before any handler by type.
  void add_status_handler(unsigned status_code, ExceptionHandler<HttpException> handler);

  /// Runs the whole stack for one request; never throws (a failure with no
  /// handler, or in a handler, becomes a plain 500 reply and a log line).
  Task<Response> handle(Request& request) const;
  /// Answers `error` as if request handling had raised it, without routing
  /// or middleware: the server's own refusals (413, 431, ...) take this way,
  /// for a request that was never read whole. Never throws, like handle().
  Task<Response> handle_exception(Request& request, std::exception_ptr error) const;
  /// What handle() would refuse from the request head alone, before its body
  /// is read: 404 or 405 when no route serves path and method, else the first
  /// failing head check of the route's dependencies (see
  /// Dependency::check_head_with). Null when the request may go on. The
  /// server asks before it answers "100 Continue". Never throws.
  std::exception_ptr check_head(Request& request) const;

  struct Impl;

 private:
  friend class Next;
  void add_handler_entry(detail::HandlerEntry entry);
  std::unique_ptr<Impl> impl_;
};

template <class E>
void Application::add_exception_handler(ExceptionHandler<E> handler) {
  detail::HandlerEntry entry{
      .type = &typeid(E),
      .throw_pointer = [] { throw static_cast<const E*>(nullptr); },
      .catches_pointer =
          [](void (*thrower)()) {
            try {
              thrower();
            } catch (const E*) {
              return true;
            } catch (...) {
              return false;
            }
            return false;
          },
      .matches = [](const std::exception_ptr& error) noexcept -> const void* {
        try {
          std::rethrow_exception(error);
        } catch (const E& e) {
          return &e;  // the object lives as long as `error`
        } catch (...) {
          return nullptr;
        }
      },
      .handler = [h = std::move(handler)](Request& request, const void* e) -> Task<Response> {
        return h(request, *static_cast<const E*>(e));
      },
  };
  add_handler_entry(std::move(entry));
}

}  // namespace korvantis::web
