#include "notes.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <korvantis/web/test_client.hpp>

#include "run.hpp"
#include "support.hpp"

namespace json = boost::json;
namespace web = korvantis::web;

namespace example {
namespace {

// The service without the start-up banner and its half-second pause.
class QuietApplication : public ExampleApplication {
 public:
  void _init_print_banner() override {}
};

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto db = (dir_.path() / "example.db").string();
    const auto auth_db = (dir_.path() / "auth.db").string();
    korvantis::testing::use_settings(R"(SmartKorvan:
  webapp: {name: Example test, version: 0.0.1, host: 127.0.0.1, port: 8000, workers: 1}
  environment: {model: dev, model_desc: development, journal_level: INFO, journal_level_desc: info, is_prod: false}
  routers: [{name: example}]
  storage:
    database:
      - {name: Auth, url: "sqlite:///)" + auth_db + R"(", echo: false}
      - {name: Example, url: "sqlite:///)" + db + R"(", echo: false}
    redis: []
    disk: []
  auth:
    token_jwt_secret_key: a-test-key-that-is-long-enough-for-hs256
    token_jwt_expire_minutes: 30
    password_hash_cost: 4
    rebuild_auth_rule: true
    default_admin_roles: [admin]
    default_admin_users: [admin]
  generate_snowflake: {instance_id: 1, epoch_time: 1704067200000}
)");
    ::setenv("KORVANTIS_ADMIN_PASSWORD", "admin-test-pw", 1);
    app_ = korvantis_core::BaseApplication::create<QuietApplication>();
    client_ = std::make_unique<web::TestClient>(*app_->app, web::TestClientOptions{.lifespan = true});
    token_ = login("admin", "admin-test-pw");
    ASSERT_FALSE(token_.empty());
  }

  std::string login(const std::string& name, const std::string& password) {
    auto r = client_->post("/auth/token", json::object{{"username", name}, {"password", password}}).json();
    if (!r.as_object().contains("access_token")) return {};
    return std::string(r.at("access_token").as_string());
  }

  web::Headers bearer() const { return web::Headers{{"Authorization", "Bearer " + token_}}; }

  json::object post(const std::string& path, std::string_view body) {
    auto r = client_->post(path, json::parse(body), bearer());
    EXPECT_EQ(r.status, 200u);
    return r.json().as_object();
  }

  korvantis::testing::TempDir dir_;
  std::unique_ptr<ExampleApplication> app_;
  std::unique_ptr<web::TestClient> client_;
  std::string token_;
};

TEST_F(Service, CreateReadUpdateQueryDelete) {
  auto created = post("/api/notes", R"({"title":"first","rank":2})");
  ASSERT_TRUE(created.at("success").as_bool()) << json::serialize(created);
  ASSERT_TRUE(created.at("success").as_bool());
  const auto& data = created.at("data").as_object();
  ASSERT_TRUE(data.at("note_id").is_string());  // 64-bit ids travel as text
  const std::string id(data.at("note_id").as_string());
  EXPECT_EQ(data.at("created").as_string().size(), 19u);

  auto read = client_->get("/api/notes/" + id, bearer()).json();
  EXPECT_EQ(read.at("data").at("title"), json::value("first"));

  auto updated = client_->put("/api/notes/" + id, json::parse(R"({"rank":7})"), bearer()).json();
  EXPECT_EQ(updated.at("data").at("rank"), json::value(7));
  EXPECT_EQ(updated.at("data").at("title"), json::value("first"));

  post("/api/notes", R"({"title":"second"})");
  auto page = post("/api/notes/query",
                   R"({"type":"AND","conditions":[{"field":"rank","op":">","val":0}],"page":1,"size":1,"paging":true})");
  EXPECT_EQ(page.at("name"), json::value("Paging"));
  EXPECT_EQ(page.at("data").at("total"), json::value(1));
  EXPECT_EQ(page.at("data").at("rows").as_array().at(0).at("note_id"), json::value(id));

  EXPECT_TRUE(client_->delete_("/api/notes/" + id, bearer()).json().at("success").as_bool());
  auto gone = client_->get("/api/notes/" + id, bearer()).json();
  EXPECT_EQ(gone.at("code"), json::value(404));
  EXPECT_EQ(gone.at("message").as_string(), "要读取的数据不存在「Note」,请确认 primary_id 真实存在");
}

TEST_F(Service, InvalidQueriesAre422WithFieldMessages) {
  auto bad = post("/api/notes/query", R"({"conditions":[{"field":"title","val":1}],"page":-1,"size":"x"})");
  EXPECT_EQ(bad.at("code"), json::value(422));
  EXPECT_EQ(json::serialize(bad.at("error")),
            R"([{"field":"page","message":"值不能小于 0"},{"field":"size","message":"必须是整数"},)"
            R"({"field":"op","message":"该字段为必填项"}])");
  auto overflow = post("/api/notes/query", R"({"page":9223372036854775807,"size":2})");
  EXPECT_EQ(overflow.at("code"), json::value(422));
}

TEST_F(Service, QueryLanguageFailuresAnswerAsUnexpected) {
  auto r = post("/api/notes/query", R"({"type":"AND","conditions":[{"field":"nope\"; --","op":"=","val":1}]})");
  EXPECT_EQ(r.at("code"), json::value(500));
  EXPECT_EQ(r.at("error"), json::value("Field 'nope\"; --' not found in model Note"));
  auto op = post("/api/notes/query", R"({"type":"AND","conditions":[{"field":"title","op":"between","val":1}]})");
  EXPECT_EQ(op.at("error"), json::value("Unsupported operator: BETWEEN"));
}

TEST_F(Service, CategoriesAreNumberedByTheDatabase) {
  auto a = post("/api/categories", R"({"name":"work"})");
  EXPECT_EQ(a.at("data").at("category_id"), json::value("1"));
  auto dup = post("/api/categories", R"({"name":"work"})");
  EXPECT_FALSE(dup.at("success").as_bool());
  auto note = post("/api/notes", R"({"title":"filed","category_id":1})");
  EXPECT_EQ(note.at("data").at("category_id"), json::value("1"));
}

TEST_F(Service, BodiesOutsideWhatJsonReadersTakeAre422Records) {
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    const char* content_type;
    const char* field;
    const char* message;
  };
  const Case cases[] = {
      {"NumberBeyondDouble", "/api/notes", R"({"title":"x","rank":1e400})", "application/json", "rank",
       "Input should be a finite number, the number is beyond the range of a double"},
      {"TextFieldBeyondDouble", "/api/notes", R"({"title":-1e400})", "application/json", "title",
       "Input should be a finite number, the number is beyond the range of a double"},
      {"QuerySizeBeyondDouble", "/api/notes/query", R"({"size":1e400})", "application/json", "size",
       "Input should be a finite number, the number is beyond the range of a double"},
      {"PlainText", "/api/notes", R"({"title":"x"})", "text/plain", "body",
       "Content-Type should be application/json or application/*+json"},
  };
  for (const auto& c : cases) {
    auto headers = bearer();
    headers.emplace_back("content-type", c.content_type);
    auto r = client_->request("POST", c.path, c.body, headers);
    ASSERT_EQ(r.status, 200u) << c.name;
    auto reply = r.json();
    EXPECT_EQ(reply.at("code"), json::value(422)) << c.name << ": " << r.body;
    EXPECT_EQ(reply.at("error"), json::parse(std::string(R"([{"field":")") + c.field + R"(","message":")" +
                                             c.message + R"("}])"))
        << c.name;
  }
  auto listed = post("/api/notes/query", "{}");
  EXPECT_EQ(listed.at("data"), json::array()) << "nothing refused was stored";
}

std::string nested_query(int groups) {
  std::string text = R"({"type":"AND","conditions":[)";
  for (int i = 0; i < groups; ++i) text += R"({"type":"OR","conditions":[)";
  text += R"({"field":"rank","op":"=","val":3})";
  for (int i = 0; i < groups; ++i) text += "]}";
  return text + "]}";
}

TEST_F(Service, ConditionGroupsNestDeepAndTheBoundIsNamed) {
  post("/api/notes", R"({"title":"three","rank":3})");
  post("/api/notes", R"({"title":"four","rank":4})");
  auto deep = client_->request("POST", "/api/notes/query", nested_query(256), bearer());
  auto rows = deep.json().at("data");
  ASSERT_TRUE(rows.is_array()) << deep.body.substr(0, 300);
  ASSERT_EQ(rows.as_array().size(), 1u);
  EXPECT_EQ(rows.as_array()[0].at("title"), json::value("three"));

  auto deeper = client_->request("POST", "/api/notes/query", nested_query(257), bearer()).json();
  EXPECT_EQ(deeper.at("code"), json::value(422));
  EXPECT_EQ(deeper.at("error").at(0).at("field"), json::value("conditions"));
  EXPECT_EQ(deeper.at("error").at(0).at("message"),
            json::value("Value error, condition groups nested deeper than 256 levels"));
}

TEST_F(Service, GuardedRoutesAnswer401WithoutATokenAnd403WithoutTheRole) {
  auto anonymous = client_->post("/api/notes", json::parse(R"({"title":"x"})")).json();
  EXPECT_EQ(anonymous.at("code"), json::value(401));
  korvantis::testing::run(ExampleApplication::ensure_user("guest", "guest-pw"));
  const std::string guest = login("guest", "guest-pw");
  ASSERT_FALSE(guest.empty());
  auto refused = client_->post("/api/notes/query", json::parse("{}"),
                               web::Headers{{"Authorization", "Bearer " + guest}}).json();
  EXPECT_EQ(refused.at("code"), json::value(403)) << json::serialize(refused);
  EXPECT_EQ(refused.at("message"), json::value("非法访问，没有权限授权"));
  EXPECT_EQ(login("admin", "wrong"), "");
}

TEST_F(Service, TheTokenReplyIsTheOAuth2FormAndARefusalAnEnvelope) {
  const auto reply = client_->post("/auth/token", json::object{{"username", "admin"}, {"password", "admin-test-pw"}});
  EXPECT_EQ(reply.status, 200u);
  const json::object form = reply.json().as_object();
  EXPECT_EQ(form.size(), 2u) << json::serialize(form);
  EXPECT_TRUE(form.at("access_token").is_string());
  EXPECT_EQ(form.at("token_type"), json::value("bearer"));
  const json::object refused =
      client_->post("/auth/token", json::object{{"username", "admin"}, {"password", "wrong"}}).json().as_object();
  EXPECT_EQ(refused.at("success"), json::value(false));
  EXPECT_EQ(refused.at("code"), json::value(401));
}

}  // namespace
}  // namespace example
