// The application bootstrap on SQLite: construction order and lines, router
// discovery and mounting, the lifespan (also after a failed start), the
// development-mode table check, and a guarded request end to end.
#include <korvantis_core/app/launchpad.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/model/model.hpp>
#include <korvantis/modules/module.hpp>
#include <korvantis/sql/engine.hpp>
#include <korvantis/sql/inspect.hpp>
#include <korvantis/sql/orm.hpp>
#include <korvantis/sql/session.hpp>
#include <korvantis/web/application.hpp>
#include <korvantis/web/test_client.hpp>
#include <korvantis_core/auth/guarded_endpoints.hpp>
#include <korvantis_core/engine/file_store.hpp>
#include <korvantis_core/engine/kv_connector.hpp>
#include <korvantis_core/engine/policy_enforcer.hpp>
#include <korvantis_core/engine/sql_connector.hpp>
#include <korvantis_core/models/auth_tables.hpp>
#include <korvantis_core/services/identity_manager.hpp>
#include <korvantis_core/services/session_provider.hpp>
#include <korvantis_core/utils/reply_builder.hpp>
#include "run.hpp"
#include "support.hpp"

namespace launchapp {

namespace web = korvantis::web;
namespace kc = korvantis_core;
namespace json = korvantis::json;
using korvantis::Task;

struct ShopItem {
  KORVANTIS_TABLE(.name = "shop_item", .registry = "Shop")
  KORVANTIS_MODEL(ShopItem,
      (std::int64_t, id, .primary_key()),
      (std::string, title, .column(korvantis::model::col::String(64)).max_length(64)))
};
KORVANTIS_REGISTER_TABLE(ShopItem);

// Joined to a registry that no module binds.
struct LooseItem {
  KORVANTIS_TABLE(.name = "loose_item", .registry = "Loose")
  KORVANTIS_MODEL(LooseItem, (std::int64_t, id, .primary_key()))
};
KORVANTIS_REGISTER_TABLE(LooseItem);

web::Endpoint answer(std::string what) {
  return [what](web::Context&) -> Task<web::Response> {
    co_return kc::ResponseUtil::success(kc::SuccessArgs{.data = what});
  };
}

kc::AuthRouter orders_router(kc::AuthRouterOptions{.default_role = "admin", .auth_obj = "orders", .auth_act = "read"},
                             web::RouterOptions{.tags = {"orders-own"}});
kc::AuthRouter token_router;
kc::AuthRouter items_router(kc::AuthRouterOptions{}, web::RouterOptions{.tags = {"items"}});
kc::AuthRouter bare_router;
kc::AuthRouter hidden_router;

}  // namespace launchapp

KORVANTIS_MODULE("launchapp.shop.orders", [](korvantis::modules::Module& m) {
  using namespace launchapp;
  orders_router.get("/orders/{id}", answer("order"), web::RouteOptions{.tags = {"single"}});
  m.bind("orders_router", orders_router);
});

KORVANTIS_MODULE("launchapp.shop.auth", [](korvantis::modules::Module& m) {
  using namespace launchapp;
  token_router.post(
      "/auth/token",
      [](web::Context& ctx) -> Task<web::Response> {
        kc::RequestSession& db = co_await ctx.get(kc::AuthService::auth_session());
        kc::AuthLogin login = ctx.body<kc::AuthLogin>();
        std::string token = co_await kc::AuthService::login(db.session, std::move(login));
        co_return web::json_response(json::object{{"access_token", token}, {"token_type", "bearer"}});
      },
      {}, kc::GuardOptions{.auth = false});
  m.bind("token_router", token_router);
});

KORVANTIS_MODULE("launchapp.shop.models", [](korvantis::modules::Module& m) {
  m.bind("shop_registry", korvantis::sql::Registry::of("Shop"));
});

KORVANTIS_MODULE("launchapp.items.routes", [](korvantis::modules::Module& m) {
  using namespace launchapp;
  items_router.get("/items/{id}", answer("item"), {}, kc::GuardOptions{.auth = false});
  m.bind("items_router", items_router);
});

KORVANTIS_MODULE("launchapp.bare.routes", [](korvantis::modules::Module& m) {
  using namespace launchapp;
  bare_router.get("/bare", answer("bare"), web::RouteOptions{.tags = {"single"}}, kc::GuardOptions{.auth = false});
  m.bind("bare_router", bare_router);
});

KORVANTIS_MODULE("launchapp.hidden.routes", [](korvantis::modules::Module& m) {
  using namespace launchapp;
  hidden_router.get("/hidden", answer("hidden"), {}, kc::GuardOptions{.auth = false});
  m.bind("hidden_router", hidden_router);
});

namespace korvantis_core {
namespace {

namespace web = korvantis::web;
namespace km = korvantis::model;
namespace sql = korvantis::sql;
using korvantis::Task;
using korvantis::testing::LogCapture;
using korvantis::testing::run;

struct Plan {
  bool fail_init = false;
  bool fail_load = false;
  bool fail_unload = false;
  bool banner = false;  // the real banner step, with its half-second pause
};

std::vector<std::string> events;
Plan plan;
web::Application* init_argument = nullptr;

class ShopApp : public BaseApplication {
 public:
  void _init_print_banner() override {
    events.push_back("banner");
    if (plan.banner) BaseApplication::_init_print_banner();
  }
  void _init_environment() override {
    events.push_back("environment");
    BaseApplication::_init_environment();
  }
  void _init_engine() override {
    events.push_back("engine");
    BaseApplication::_init_engine();
  }
  std::unique_ptr<web::Application> _init_web_app() override {
    events.push_back("web_app");
    return BaseApplication::_init_web_app();
  }
  void application_init(web::Application& application) override {
    events.push_back("application_init");
    init_argument = &application;
    EXPECT_TRUE(application.router().routes().empty());  // routers come after this hook
    if (plan.fail_init) throw std::runtime_error("init failed");
  }
  void _init_router() override {
    events.push_back("router");
    BaseApplication::_init_router();
  }
  void _init_exception() override {
    events.push_back("exception");
    BaseApplication::_init_exception();
  }
  Task<void> _lifespan_check_database() override {
    events.push_back("check_database");
    co_await BaseApplication::_lifespan_check_database();
  }
  Task<void> _service_permission() override {
    events.push_back("permission");
    co_await BaseApplication::_service_permission();
  }
  Task<void> application_load() override {
    events.push_back("application_load");
    if (plan.fail_load) throw std::runtime_error("load failed");
    co_return;
  }
  Task<void> application_unload() override {
    events.push_back("application_unload");
    if (plan.fail_unload) throw std::logic_error("unload failed");
    co_return;
  }
};

class Launchpad : public ::testing::Test {
 protected:
  void SetUp() override {
    events.clear();
    plan = Plan{};
    init_argument = nullptr;
  }

  void settings(const std::string& mode, const std::string& routers, const std::string& admins = "[]",
                const std::string& key_entry = "token_jwt_secret_key: launchpad-test-key-of-at-least-32-bytes, ") {
    const std::string auth_url = "sqlite:///" + (dir_.path() / "auth.db").string();
    const std::string shop_url = "sqlite:///" + (dir_.path() / "shop.db").string();
    korvantis::testing::use_settings(
        "SmartKorvan:\n"
        "  webapp: {name: Shop, version: 1.2.3}\n"
        "  environment: {model: " + mode + ", model_desc: development, journal_level: DEBUG,"
        " journal_level_desc: debug level}\n"
        "  routers: " + routers + "\n"
        "  auth: {" + key_entry + "password_hash_cost: 4, rebuild_auth_rule: true,"
        " default_admin_roles: [admin], default_admin_users: " + admins + "}\n"
        "  generate_snowflake: {instance_id: 1, epoch_time: 1704067200000}\n"
        "  storage:\n"
        "    database:\n"
        "      - {name: Auth, url: '" + auth_url + "'}\n"
        "      - {name: Shop, url: '" + shop_url + "'}\n");
  }

  // The position of the first captured line containing `needle` at or after `from`.
  static std::size_t line_at(const LogCapture& log, const std::string& needle, std::size_t from = 0) {
    const auto lines = log.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].find(needle) != std::string::npos) return i;
    }
    ADD_FAILURE() << "no line with \"" << needle << "\" from line " << from;
    return lines.size();
  }

  static const web::Route* route_at(const web::Application& application, const std::string& path) {
    for (const web::Route& route : application.router().routes()) {
      if (route.path() == path) return &route;
    }
    return nullptr;
  }

  static bool has_table(const std::string& database, const std::string& table) {
    sql::Inspector inspector(*DBEngineService::get_engine(database));
    return inspector.has_table(table);
  }

  korvantis::testing::TempDir dir_;
};

TEST_F(Launchpad, ConstructionRunsItsStepsInOrderAndWritesTheLines) {
  settings("dev", "[]");
  plan.banner = true;
  LogCapture log("SmartKorvan");
  ::testing::internal::CaptureStdout();
  auto application = BaseApplication::create<ShopApp>();
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(events, (std::vector<std::string>{"banner", "environment", "engine", "web_app", "application_init",
                                              "router", "exception"}));
  ASSERT_TRUE(application->app);
  EXPECT_EQ(init_argument, application->app.get());
  EXPECT_EQ(application->app->title(), "Shop");
  EXPECT_EQ(application->app->description(), "Shop接口文档");
  EXPECT_EQ(application->app->version(), "1.2.3");
  EXPECT_EQ(application->app->root_path(), "");
  EXPECT_TRUE(RedisEngine::is_loaded());
  EXPECT_TRUE(DatabaseEngine::is_loaded());
  EXPECT_TRUE(DiskEngine::is_loaded());
  EXPECT_TRUE(PermissionEngine::is_loaded());

  std::string rule;
  for (int i = 0; i < 68; ++i) rule += "─";
  EXPECT_EQ(out.find("┌" + rule + "┐\n│"), 0u) << out;
  EXPECT_NE(out.find("│\n└" + rule + "┘ \n"), std::string::npos) << out;

  std::size_t at = line_at(log, std::string(60, '-'));
  at = line_at(log, std::string(18, ' ') + "启动应用: Shop " + std::string(17, ' '), at);
  at = line_at(log, "工作目录: /", at);
  at = line_at(log, "环境配置: dev「development」", at);
  at = line_at(log, "日志级别: DEBUG「debug level」", at);
  at = line_at(log, "软件版本: 1.2.3", at);
  at = line_at(log, " 初始化...", at);
  at = line_at(log, "加载: .yaml - routers ", at);
  at = line_at(log, "name -> korvantis_core - prefix:  - tags: []", at);
  at = line_at(log, "发现 0 个 router ", at);
  at = line_at(log, "注册 -> include_router ...", at);
  line_at(log, "加载: 全局异常处理 ", at);
}

TEST_F(Launchpad, AFailingInitHookStopsBeforeRoutersAndHandlers) {
  settings("dev", "[{name: launchapp.items}]");
  plan.fail_init = true;
  EXPECT_THROW(BaseApplication::create<ShopApp>(), std::runtime_error);
  EXPECT_EQ(events.back(), "application_init");
  EXPECT_EQ(korvantis::modules::loaded_module("launchapp.items.routes"), nullptr);
}

class MissingSigningKey : public Launchpad, public ::testing::WithParamInterface<const char*> {};

TEST_P(MissingSigningKey, StopsTheConstructionBeforeAnyModuleOrRegistryLoads) {
  settings("dev", "[{name: launchapp.shop}]", "[]", GetParam());
  LogCapture log("SmartKorvan");
  try {
    BaseApplication::create<ShopApp>();
    FAIL() << "constructed without a signing key";
  } catch (const korvantis::KeyError& e) {
    EXPECT_EQ(e.key(), "auth.token_jwt_secret_key");
    EXPECT_NE(std::string(e.what()).find("auth.token_jwt_secret_key"), std::string::npos) << e.what();
  }
  EXPECT_EQ(events, (std::vector<std::string>{"banner", "environment", "engine"}));
  EXPECT_FALSE(RedisEngine::is_loaded());
  EXPECT_FALSE(DatabaseEngine::is_loaded());
  EXPECT_EQ(korvantis::modules::loaded_module("launchapp.shop.auth"), nullptr);
  EXPECT_EQ(log.count("无法导入"), 0u);
}

INSTANTIATE_TEST_SUITE_P(All, MissingSigningKey, ::testing::Values("", "token_jwt_secret_key: '', "),
                         [](const auto& info) { return info.index == 0 ? "Absent" : "Empty"; });

struct KeyCase {
  std::string name, mode, key;
  bool refused = false;
  std::size_t warnings = 0;
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kSampleKey = "change-me-to-a-long-random-key";

const KeyCase kKeyCases[] = {
    {"ProdSampleKey", "prod", kSampleKey, true},
    {"ProdKeyOf31Bytes", "prod", std::string(31, 'k'), true},
    {"IsProdSampleKey", "dev, is_prod: true", kSampleKey, true},
    {"ProdKeyOf32Bytes", "prod", std::string(32, 'k'), false, 0},
    {"DevSampleKey", "dev", kSampleKey, false, 1},
    {"DevShortKey", "dev", "tiny-dev-key", false, 1},
    {"DevKeyOf32Bytes", "dev", std::string(32, 'k'), false, 0},
};

class SigningKeyStrength : public Launchpad, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(SigningKeyStrength, ProductionRefusesAWeakKeyAtStartDevelopmentWarnsOnce) {
  const KeyCase& c = GetParam();
  settings(c.mode, "[]", "[]", "token_jwt_secret_key: '" + c.key + "', ");
  LogCapture log("SmartKorvan");
  if (c.refused) {
    try {
      BaseApplication::create<ShopApp>();
      FAIL() << "started with a weak signing key";
    } catch (const korvantis::ValueError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("SmartKorvan.auth.token_jwt_secret_key"), std::string::npos) << what;
      EXPECT_EQ(what.find(c.key), std::string::npos) << what;  // never the key itself
    }
    EXPECT_EQ(events, (std::vector<std::string>{"banner", "environment", "engine"}));
    EXPECT_FALSE(DatabaseEngine::is_loaded());
  } else {
    auto application = BaseApplication::create<ShopApp>();
    EXPECT_TRUE(application->app);
    EXPECT_EQ(log.count("token_jwt_secret_key"), c.warnings);
    EXPECT_EQ(log.count(c.key), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(All, SigningKeyStrength, ::testing::ValuesIn(kKeyCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(Launchpad, RoutersTakeTheEntryTagsElseTheirOwnElseNoneUnderTheEntryPrefix) {
  settings("dev",
           "[{name: korvantis_core, prefix: /nope, tags: [x]},"
           " {name: launchapp.shop, prefix: /api, tags: [shop]},"
           " {name: launchapp.hidden, enabled: false, prefix: /hidden},"
           " {name: launchapp.items},"
           " {name: launchapp.bare, prefix: ''},"
           " {name: launchapp.missing}]");
  LogCapture log("SmartKorvan");
  auto application = BaseApplication::create<ShopApp>();
  const web::Application& app = *application->app;

  const web::Route* order = route_at(app, "/api/orders/{id}");
  const web::Route* token = route_at(app, "/api/auth/token");
  const web::Route* item = route_at(app, "/items/{id}");
  const web::Route* bare = route_at(app, "/bare");
  ASSERT_TRUE(order && token && item && bare);
  EXPECT_EQ(order->tags, std::vector<std::string>{"shop"});
  EXPECT_EQ(token->tags, std::vector<std::string>{"shop"});
  EXPECT_EQ(item->tags, std::vector<std::string>{"items"});
  EXPECT_TRUE(bare->tags.empty());
  EXPECT_EQ(route_at(app, "/nope/orders/{id}"), nullptr);
  EXPECT_EQ(route_at(app, "/hidden"), nullptr);
  EXPECT_EQ(korvantis::modules::loaded_module("launchapp.hidden.routes"), nullptr);

  // settings order, and the framework entry scanned once, first
  const auto& routes = app.router().routes();
  auto position = [&](const web::Route* r) {
    std::size_t i = 0;
    while (i < routes.size() && &routes[i] != r) ++i;
    return i;
  };
  EXPECT_LT(position(order), position(item));
  EXPECT_LT(position(item), position(bare));
  EXPECT_EQ(log.count("name -> korvantis_core - prefix"), 1u);
  EXPECT_EQ(log.count("name -> korvantis_core - 默认加载项，无需配置 "), 1u);
  EXPECT_EQ(log.count("router 禁用 name: launchapp.hidden 如需启用，请设置 enabled: true "), 1u);
  std::size_t at = line_at(log, "name -> korvantis_core - prefix:  - tags: []");
  at = line_at(log, "name -> launchapp.shop - prefix: /api - tags: ['shop']", at);
  at = line_at(log, "发现 2 个 router ", at);
  at = line_at(log, "name -> launchapp.items - prefix:  - tags: []", at);
  at = line_at(log, "发现 1 个 router ", at);
  at = line_at(log, "name -> launchapp.missing - prefix:  - tags: []", at);
  at = line_at(log, "无法导入包 launchapp.missing", at);
  line_at(log, "发现 0 个 router ", at);
}

TEST_F(Launchpad, APackageNamedTwiceIsMountedTwiceWithTheTagsOfItsLastFinding) {
  settings("dev", "[{name: launchapp.items, prefix: /a, tags: [first]}, {name: launchapp.items, prefix: /b}]");
  LogCapture log("SmartKorvan");
  auto application = BaseApplication::create<ShopApp>();
  const web::Route* a = route_at(*application->app, "/a/items/{id}");
  const web::Route* b = route_at(*application->app, "/b/items/{id}");
  ASSERT_TRUE(a && b);
  // every tag is written before the first inclusion: the second entry's choice wins
  EXPECT_EQ(a->tags, std::vector<std::string>{"items"});
  EXPECT_EQ(b->tags, std::vector<std::string>{"items"});
  EXPECT_EQ(log.count("发现 1 个 router "), 2u);
}

TEST_F(Launchpad, LifespanStartsAndStopsInOrder) {
  settings("prod", "[]");
  auto application = BaseApplication::create<ShopApp>();
  LogCapture log("SmartKorvan");
  events.clear();
  {
    web::TestClient client(*application->app, web::TestClientOptions{.lifespan = true});
    EXPECT_EQ(events, (std::vector<std::string>{"check_database", "permission", "application_load"}));
  }
  EXPECT_EQ(events.back(), "application_unload");
  std::size_t at = line_at(log, "启动结束: Shop");
  line_at(log, "应用正在关闭...", at);
  EXPECT_EQ(log.count("搜索 "), 0u);  // not in mode dev
}

TEST_F(Launchpad, UnloadRunsAfterAFailedLoadAndTheFailureGoesOn) {
  settings("dev", "[]");
  auto application = BaseApplication::create<ShopApp>();
  LogCapture log("SmartKorvan");
  events.clear();
  plan.fail_load = true;
  EXPECT_THROW(web::TestClient(*application->app, web::TestClientOptions{.lifespan = true}), std::runtime_error);
  EXPECT_EQ(events, (std::vector<std::string>{"check_database", "permission", "application_load",
                                              "application_unload"}));
  EXPECT_EQ(log.count("启动结束: "), 0u);
  EXPECT_EQ(log.count("应用正在关闭..."), 1u);
}

TEST_F(Launchpad, AFailingUnloadIsTheFailureThatGoesOn) {
  settings("dev", "[]");
  auto application = BaseApplication::create<ShopApp>();
  plan.fail_load = true;
  plan.fail_unload = true;
  EXPECT_THROW(web::TestClient(*application->app, web::TestClientOptions{.lifespan = true}), std::logic_error);
  EXPECT_EQ(events.back(), "application_unload");
}

TEST_F(Launchpad, DevModeCreatesTheIdentityTablesThenThoseOfEveryEnabledPackage) {
  settings("dev", "[{name: korvantis_core}, {name: launchapp.shop}, {name: launchapp.hidden, enabled: false}]");
  auto application = BaseApplication::create<ShopApp>();
  LogCapture log("SmartKorvan");
  {
    web::TestClient client(*application->app, web::TestClientOptions{.lifespan = true});
  }
  EXPECT_TRUE(has_table("Auth", "auth_user"));
  EXPECT_TRUE(has_table("Auth", "auth_rule"));
  EXPECT_TRUE(has_table("Shop", "shop_item"));
  std::size_t at = line_at(log, "搜索 korvantis_core 的数据源....");
  at = line_at(log, "检查 auth_registry - Auth 的数据库...", at);
  at = line_at(log, "搜索 launchapp.shop 的数据源....", at);
  line_at(log, "检查 models.shop_registry - Shop 的数据库...", at);
  EXPECT_EQ(log.count("搜索 korvantis_core "), 1u);
  EXPECT_EQ(log.count("launchapp.hidden"), 0u);
}

class UnboundRegistry : public Launchpad, public ::testing::WithParamInterface<bool> {};

TEST_P(UnboundRegistry, IsNamedAtStartInDevMode) {
  const bool shop_bound = GetParam();
  settings("dev", shop_bound ? "[{name: launchapp.shop}]" : "[{name: launchapp.shop, enabled: false}]");
  auto application = BaseApplication::create<ShopApp>();
  LogCapture log("SmartKorvan");
  {
    web::TestClient client(*application->app, web::TestClientOptions{.lifespan = true});
  }
  EXPECT_EQ(has_table("Shop", "shop_item"), shop_bound);
  const std::size_t loose = line_at(log, "'Loose' (loose_item) are not created at start");
  ASSERT_LT(loose, log.lines().size());
  EXPECT_EQ(log.lines()[loose].rfind("SmartKorvan:WARNING", 0), 0u) << log.lines()[loose];
  EXPECT_NE(log.lines()[loose].find(R"(korvantis::sql::Registry::of("Loose"))"), std::string::npos);
  EXPECT_EQ(log.count(R"(Registry::of("Shop"))"), shop_bound ? 0u : 1u);
  EXPECT_EQ(log.count(R"(Registry::of("Auth"))"), 0u);
}

INSTANTIATE_TEST_SUITE_P(All, UnboundRegistry, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "BesideABoundOne" : "InADisabledPackage"; });

TEST_F(Launchpad, AModeOtherThanDevInLetterCaseCreatesNoTable) {
  settings("Dev", "[{name: launchapp.shop}]");
  auto application = BaseApplication::create<ShopApp>();
  {
    web::TestClient client(*application->app, web::TestClientOptions{.lifespan = true});
  }
  EXPECT_FALSE(has_table("Shop", "shop_item"));
  EXPECT_FALSE(has_table("Auth", "auth_user"));
}

class GuardedRequest : public Launchpad {
 protected:
  static std::int64_t add_user(std::string name, std::string password) {
    return run([](std::string name, std::string password) -> Task<std::int64_t> {
      sql::AsyncSession session(*DBEngineService::get_auth_async_engine());
      auto user = std::make_shared<AuthUser>(km::make<AuthUser>());
      user->username = name;
      user->password = co_await AuthService::hash_password_async(password);
      session.add(user);
      co_await session.commit();
      co_await session.close();
      co_return user->auth_user_id;
    }(std::move(name), std::move(password)));
  }

  static json::object envelope(const web::Response& reply) {
    EXPECT_EQ(reply.status, 200u);
    return reply.json().as_object();
  }

  static std::string login(web::TestClient& client, const std::string& name, const std::string& password) {
    const auto reply = client.post("/api/auth/token", json::object{{"username", name}, {"password", password}});
    const json::value body = reply.json();
    if (!body.is_object() || !body.as_object().contains("access_token")) return {};
    return std::string(body.at("access_token").as_string());
  }

  static web::Headers bearer(const std::string& token) { return web::Headers{{"Authorization", "Bearer " + token}}; }
};

TEST_F(GuardedRequest, LoginThenTheGuardedRouteAnswersByRole) {
  settings("dev", "[{name: launchapp.shop, prefix: /api}]", "[alice]");
  auto application = BaseApplication::create<ShopApp>();
  web::TestClient client(*application->app, web::TestClientOptions{.lifespan = true});
  add_user("alice", "alice-pw");
  add_user("bob", "bob-pw");

  const std::string alice = login(client, "alice", "alice-pw");
  ASSERT_FALSE(alice.empty());
  const json::object granted = envelope(client.get("/api/orders/7", bearer(alice)));
  EXPECT_EQ(granted.at("success"), true) << json::serialize(granted);
  EXPECT_EQ(granted.at("data"), "order");

  const json::object refused = envelope(client.get("/api/orders/7", bearer(login(client, "bob", "bob-pw"))));
  EXPECT_EQ(refused.at("success"), false);
  EXPECT_EQ(refused.at("code"), 403) << json::serialize(refused);
  EXPECT_EQ(refused.at("name"), "PermissionError (http://testserver/api/orders/7)");

  const json::object anonymous = envelope(client.get("/api/orders/7"));
  EXPECT_EQ(anonymous.at("success"), false);
  EXPECT_EQ(anonymous.at("code"), 401) << json::serialize(anonymous);

  const json::object forged = envelope(client.get("/api/orders/7", bearer("not-a-token")));
  EXPECT_EQ(forged.at("code"), 401) << json::serialize(forged);
  EXPECT_EQ(forged.at("message"), "用户token已失效，请重新登录");

  const json::object wrong = envelope(client.post("/api/auth/token", json::object{{"username", "alice"},
                                                                                   {"password", "nope"}}));
  EXPECT_EQ(wrong.at("code"), 401);
  EXPECT_EQ(wrong.at("name"), "LoginError (http://testserver/api/auth/token)");
}

}  // namespace
}  // namespace korvantis_core
