#include <korvantis/web/application.hpp>

#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/web/test_client.hpp>

#include "run.hpp"
#include "support.hpp"

namespace korvantis::web {
namespace {

// A small hierarchy to check that the nearest base's handler answers.
class BaseFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class MidFailure : public BaseFailure {
 public:
  using BaseFailure::BaseFailure;
};
class LeafFailure : public MidFailure {
 public:
  using MidFailure::MidFailure;
};

template <class E>
ExceptionHandler<E> answer(std::string tag) {
  return [tag](Request&, const E& e) -> Task<Response> { co_return text_response(tag + ":" + e.what(), 299); };
}

Endpoint raising(std::function<void()> thrower) {
  return [thrower](Context&) -> Task<Response> {
    thrower();
    co_return text_response("unreachable");
  };
}

TEST(ExceptionHandlers, NearestBaseWinsWhateverTheRegistrationOrder) {
  Application app;
  app.add_exception_handler<BaseFailure>(answer<BaseFailure>("base"));
  app.add_exception_handler<LeafFailure>(answer<LeafFailure>("leaf"));
  app.add_exception_handler<MidFailure>(answer<MidFailure>("mid"));
  app.add_exception_handler<std::exception>(answer<std::exception>("any"));
  app.router().get("/leaf", raising([] { throw LeafFailure("l"); }));
  app.router().get("/mid", raising([] { throw MidFailure("m"); }));
  app.router().get("/base", raising([] { throw BaseFailure("b"); }));
  app.router().get("/value", raising([] { throw ValueError("v"); }));
  app.router().get("/int", raising([] { throw 42; }));
  TestClient client(app);
  EXPECT_EQ(client.get("/leaf").body, "leaf:l");
  EXPECT_EQ(client.get("/mid").body, "mid:m");
  EXPECT_EQ(client.get("/base").body, "base:b");
  EXPECT_EQ(client.get("/value").body, "any:v");
  EXPECT_EQ(client.get("/int").body, "any:unknown failure (not a std::exception)");

  Application bare;  // without a general handler: the plain 500
  bare.router().get("/int", raising([] { throw 42; }));
  Response odd = TestClient(bare).get("/int");
  EXPECT_EQ(odd.status, 500u);
  EXPECT_EQ(odd.body, "Internal Server Error");
}

TEST(ExceptionHandlers, StatusHandlersWinForHttpErrorsOnly) {
  Application app;
  app.add_exception_handler<HttpException>(answer<HttpException>("http"));
  app.add_status_handler(404, answer<HttpException>("404"));
  app.add_status_handler(405, answer<HttpException>("405"));
  app.router().get("/raise404", raising([] { throw HttpException(404, "gone"); }));
  app.router().get("/raise400", raising([] { throw HttpException(400, "bad"); }));
  TestClient client(app);
  EXPECT_EQ(client.get("/nowhere").body, "404:404: Not Found");
  EXPECT_EQ(client.request("POST", "/raise404").body, "405:405: Method Not Allowed");
  EXPECT_EQ(client.get("/raise404").body, "404:404: gone");
  EXPECT_EQ(client.get("/raise400").body, "http:400: bad");
}

TEST(ExceptionHandlers, DefaultsAnswerHttpAndValidationErrors) {
  Application app;
  app.router().get("/auth", raising([] {
    throw HttpException(401, "no", Headers{{"WWW-Authenticate", "Bearer"}});
  }));
  app.router().get("/boom", raising([] { throw ValueError("secret detail"); }));
  testing::LogCapture log("korvantis.web");
  TestClient client(app);
  Response r = client.get("/auth");
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.header("www-authenticate"), "Bearer");
  EXPECT_EQ(r.body, R"({"detail":"no"})");
  Response boom = client.get("/boom");
  EXPECT_EQ(boom.status, 500u);
  EXPECT_EQ(boom.body, "Internal Server Error");  // the text stays in the log, not in the reply
  EXPECT_EQ(log.count("secret detail"), 1u);
}

TEST(ExceptionHandlers, AFailingHandlerFallsToTheGeneralOne) {
  Application app;
  app.add_exception_handler<BaseFailure>([](Request&, const BaseFailure&) -> Task<Response> {
    throw ValueError("handler broke");
    co_return Response{};
  });
  app.add_exception_handler<std::exception>(answer<std::exception>("any"));
  app.router().get("/x", raising([] { throw BaseFailure("b"); }));
  TestClient client(app);
  EXPECT_EQ(client.get("/x").body, "any:handler broke");
}

TEST(ExceptionHandlers, HandleExceptionAnswersLikeAFailedRequestWithoutRoutesOrMiddleware) {
  Application app;
  bool middleware_ran = false;
  app.add_middleware([&](Request& request, Next next) -> Task<Response> {
    middleware_ran = true;
    co_return co_await next(request);
  });
  app.add_exception_handler<HttpException>(answer<HttpException>("http"));
  app.add_status_handler(413, answer<HttpException>("413"));
  app.add_exception_handler<std::exception>(answer<std::exception>("any"));
  auto refuse = [](const Application& a, std::exception_ptr error) {
    Request request("POST", "/items");
    return testing::run(a.handle_exception(request, std::move(error)));
  };
  EXPECT_EQ(refuse(app, std::make_exception_ptr(HttpException(413))).body, "413:413: Request Entity Too Large");
  EXPECT_EQ(refuse(app, std::make_exception_ptr(HttpException(431))).body,
            "http:431: Request Header Fields Too Large");
  EXPECT_EQ(refuse(app, std::make_exception_ptr(ValueError("v"))).body, "any:v");
  EXPECT_FALSE(middleware_ran);

  Application bare;  // the default handler; a failure without one is the plain 500
  Response r = refuse(bare, std::make_exception_ptr(HttpException(400)));
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, R"({"detail":"Bad Request"})");
  EXPECT_EQ(refuse(bare, std::make_exception_ptr(ValueError("v"))).status, 500u);
}

TEST(Middleware, LastAddedIsOutermostAndSeesUnhandledFailures) {
  Application app;
  std::vector<std::string> seen;
  auto tracer = [&seen](std::string name) {
    return [&seen, name](Request& request, Next next) -> Task<Response> {
      seen.push_back(name + ">");
      std::exception_ptr error;
      try {
        Response r = co_await next(request);
        seen.push_back("<" + name);
        co_return r;
      } catch (...) {
        error = std::current_exception();
      }
      seen.push_back("!" + name);
      std::rethrow_exception(error);
    };
  };
  app.add_middleware(tracer("inner"));
  app.add_middleware(tracer("outer"));
  app.add_exception_handler<std::exception>(answer<std::exception>("any"));
  app.add_exception_handler<BaseFailure>(answer<BaseFailure>("base"));
  app.router().get("/ok", [](Context&) -> Task<Response> { co_return text_response("ok"); });
  app.router().get("/handled", raising([] { throw BaseFailure("b"); }));
  app.router().get("/general", raising([] { throw ValueError("v"); }));
  TestClient client(app);

  EXPECT_EQ(client.get("/ok").body, "ok");
  EXPECT_EQ(seen, (std::vector<std::string>{"outer>", "inner>", "<inner", "<outer"}));
  seen.clear();
  EXPECT_EQ(client.get("/handled").body, "base:b");  // answered inside: middleware sees a reply
  EXPECT_EQ(seen, (std::vector<std::string>{"outer>", "inner>", "<inner", "<outer"}));
  seen.clear();
  EXPECT_EQ(client.get("/general").body, "any:v");  // the general handler answers outside
  EXPECT_EQ(seen, (std::vector<std::string>{"outer>", "inner>", "!inner", "!outer"}));
}

TEST(Middleware, CanAnswerWithoutCallingNext) {
  Application app;
  app.add_middleware([](Request& request, Next next) -> Task<Response> {
    if (request.header("x-block")) co_return text_response("blocked", 403);
    co_return co_await next(request);
  });
  app.router().get("/", [](Context&) -> Task<Response> { co_return text_response("in"); });
  TestClient client(app);
  EXPECT_EQ(client.get("/", {{"X-Block", "1"}}).status, 403u);
  EXPECT_EQ(client.get("/").body, "in");
}

TEST(Application, UrlCarriesHostPathAndQuery) {
  Application app;
  app.router().get("/u", [](Context& ctx) -> Task<Response> { co_return text_response(ctx.request().url()); });
  TestClient client(app);
  EXPECT_EQ(client.get("/u?a=1&b=x%20y").body, "http://testserver/u?a=1&b=x%20y");
  EXPECT_EQ(client.get("/u").body, "http://testserver/u");
}

struct LifespanLog {
  std::vector<std::string> events;
};

Lifespan recording(LifespanLog& log, bool fail_on_start) {
  return [&log, fail_on_start](Application& app, Serving serving) -> Task<void> {
    log.events.push_back("enter " + app.title());
    std::exception_ptr error;
    try {
      if (fail_on_start) throw ValueError("start failed");
      co_await serving.serve();
    } catch (...) {
      error = std::current_exception();
    }
    log.events.push_back("leave");
    if (error) std::rethrow_exception(error);
  };
}

TEST(Lifespan, EnteredOnceBeforeServingAndLeftOnceAfter) {
  LifespanLog log;
  Application app(ApplicationOptions{.title = "T", .lifespan = recording(log, false)});
  app.router().get("/", [&log](Context&) -> Task<Response> {
    log.events.push_back("request");
    co_return text_response("");
  });
  {
    TestClient client(app, TestClientOptions{.lifespan = true});
    client.get("/");
    client.get("/");
  }
  EXPECT_EQ(log.events, (std::vector<std::string>{"enter T", "request", "request", "leave"}));
}

TEST(Lifespan, StartFailureReachesTheCallerAfterTheExitRan) {
  LifespanLog log;
  Application app(ApplicationOptions{.lifespan = recording(log, true)});
  EXPECT_THROW(TestClient(app, TestClientOptions{.lifespan = true}), ValueError);
  EXPECT_EQ(log.events, (std::vector<std::string>{"enter Korvantis", "leave"}));
}

}  // namespace
}  // namespace korvantis::web
