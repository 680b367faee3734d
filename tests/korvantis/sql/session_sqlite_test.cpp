#include <korvantis/sql/session.hpp>

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <korvantis/base/yield.hpp>

#include <korvantis/model/model.hpp>
#include <korvantis/sql/detail/engine_access.hpp>
#include <korvantis/sql/dialect.hpp>
#include <korvantis/sql/driver.hpp>
#include <korvantis/sql/engine.hpp>
#include <korvantis/sql/errors.hpp>
#include <korvantis/sql/inspect.hpp>
#include <korvantis/sql/orm.hpp>

#include "run.hpp"
#include "support.hpp"

namespace km = korvantis::model;
namespace json = boost::json;

namespace shop {

struct Customer {
  KORVANTIS_TABLE(.name = "customer", .schema = "shop", .comment = "buyers", .registry = "ShopDb")
  KORVANTIS_MODEL(Customer,
      (std::int64_t, customer_id, .primary_key()),
      (std::string, name, .max_length(50).unique()),
      (std::optional<km::Decimal>, balance, .column(km::col::Numeric(10, 2))),
      (std::optional<km::DateTime>, joined),
      (bool, active, .default_value(true)),
      (std::optional<std::string>, password_hash))
};

struct Order {
  KORVANTIS_TABLE(.name = "orders", .schema = "shop", .registry = "ShopDb")
  KORVANTIS_MODEL(Order,
      (std::int64_t, order_id, .primary_key()),
      (std::int64_t, customer_id, .foreign_key("customer.customer_id").index()),
      (std::optional<km::Date>, due),
      (std::optional<json::value>, extra))
};

// Joined child first: create-all and flush still put the parent first.
KORVANTIS_REGISTER_TABLE(Order);
KORVANTIS_REGISTER_TABLE(Customer);

}  // namespace shop

namespace korvantis::sql {
namespace {

using shop::Customer;
using shop::Order;
using testing::run;

std::shared_ptr<Customer> customer(std::string name) {
  auto c = std::make_shared<Customer>(km::make<Customer>());
  c->name = std::move(name);
  return c;
}

std::shared_ptr<Order> order(std::int64_t id, std::int64_t customer_id) {
  auto o = std::make_shared<Order>(km::make<Order>());
  o->order_id = id;
  o->customer_id = customer_id;
  return o;
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_unique<AsyncEngine>("sqlite+aiosqlite:///" + (dir_.path() / "shop.db").string());
    run([](AsyncEngine& e) -> Task<void> {
      auto c = co_await e.connect();
      MetaData m;
      auto declared = Registry::of("ShopDb").metadata();
      for (const auto& t : declared.tables()) copy_table(*t, m, std::nullopt);
      co_await create_all(c, m);
      co_await c.commit();
    }(*engine_));
  }
  std::int64_t count(const std::string& table) {
    return run([](AsyncEngine& e, std::string table) -> Task<std::int64_t> {
      auto c = co_await e.connect();
      auto r = co_await c.execute("SELECT count(*) FROM " + table);
      co_return std::get<std::int64_t>(r.rows.at(0).at(0));
    }(*engine_, table));
  }
  testing::TempDir dir_;
  std::unique_ptr<AsyncEngine> engine_;
};

TEST(Registry, ModelsJoinByEngineNameAndGiveSortedMetadata) {
  auto& r = Registry::of("ShopDb");
  EXPECT_EQ(r.engine_name(), "ShopDb");
  auto m = r.metadata();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_TRUE(m.find("shop.customer"));
  auto sorted = m.sorted_tables();
  EXPECT_EQ(sorted[0]->name(), "customer");
  auto t = table_of(km::meta<Customer>());
  EXPECT_TRUE(t->find("customer_id")->autoincrement);
  EXPECT_EQ(t->find("balance")->type, (ColumnType{.kind = TypeKind::kNumeric, .precision = 10, .scale = 2}));
  EXPECT_EQ(t->comment(), "buyers");
}

TEST(Registry, TableFollowsTheModelsSchema) {
  const auto& meta = km::meta<Order>();
  auto before = table_of(meta);
  EXPECT_EQ(before->key(), "shop.orders");
  meta.set_schema(std::nullopt);
  EXPECT_EQ(table_of(meta)->key(), "orders");
  EXPECT_EQ(compile(Select({column_of(meta, "order_id")}), Dialect::postgresql()).sql,
            R"(SELECT "order_id" FROM "orders")");
  meta.set_schema("shop");
}

// What a statement may throw besides a std::exception (a driver's or a
// callback's own type): it fails the session's transaction all the same.
struct Interrupted {};

// A driver that throws Interrupted at one step ("execute", "inline" or
// "finish", from the connect args) for statements starting with a given text.
class FaultyConnection final : public AsyncConnection {
 public:
  FaultyConnection(std::string step, std::string sql) : step_(std::move(step)), sql_(std::move(sql)) {}
  Task<Result> execute(std::string sql, Params) override {
    trip("execute", sql);
    if (sql == "BEGIN") open_ = true;
    if (sql == "COMMIT" || sql == "ROLLBACK") open_ = false;
    co_return Result{};
  }
  Inline execute_inline(const std::string& sql, const Params&, RowBlock&) override {
    trip("inline", sql);
    return step_ == "finish" ? Inline::kUnfinished : Inline::kNotRun;
  }
  Task<void> finish(RowBlock&) override {
    trip("finish", "");
    co_return;
  }
  bool in_transaction() const override { return open_; }
  bool is_broken() const override { return false; }
  bool reads_need_transaction() const override { return false; }

 private:
  void trip(std::string_view step, std::string_view sql) const {
    if (step == step_ && sql.starts_with(sql_)) throw Interrupted{};
  }
  std::string step_;
  std::string sql_;
  bool open_ = false;
};

class FaultyConnector final : public Connector {
 public:
  explicit FaultyConnector(const ConnectArgs& args)
      : step_(args.at("step").as_string().c_str()), sql_(args.at("sql").as_string().c_str()) {}
  std::unique_ptr<Connection> connect() override { throw InterfaceError("asynchronous only"); }
  Task<std::unique_ptr<AsyncConnection>> async_connect() override {
    co_return std::make_unique<FaultyConnection>(step_, sql_);
  }

 private:
  std::string step_;
  std::string sql_;
};

TEST(SessionFailure, AnyExceptionFromAStatementNeedsRollback) {
  static const bool registered = [] {
    register_driver("sqlite", "faulty", [](const Url&, const ConnectArgs& args) -> std::unique_ptr<Connector> {
      return std::make_unique<FaultyConnector>(args);
    });
    return true;
  }();
  ASSERT_TRUE(registered);
  using Action = Task<void> (*)(AsyncSession&);
  struct Case {
    const char* step;
    const char* sql;
    Action action;
  };
  const Case cases[] = {
      {"execute", "INSERT", [](AsyncSession& s) -> Task<void> { co_await s.execute("INSERT INTO t VALUES (1)"); }},
      {"execute", "COMMIT",
       [](AsyncSession& s) -> Task<void> {
         co_await s.execute("INSERT INTO t VALUES (1)");
         co_await s.commit();
       }},
      // Reads run inline on an idle connection, or finish after it.
      {"inline", "SELECT",
       [](AsyncSession& s) -> Task<void> { co_await s.scalars<Customer>(Select(table_of(km::meta<Customer>()))); }},
      {"finish", "",
       [](AsyncSession& s) -> Task<void> { co_await s.scalars<Customer>(Select(table_of(km::meta<Customer>()))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + c.sql);
    ConnectArgs args;
    args["step"] = c.step;
    args["sql"] = c.sql;
    AsyncEngine engine("sqlite+faulty://", {.connect_args = args, .pool_size = 1, .max_overflow = 0});
    run([](AsyncEngine& e, Action action) -> Task<void> {
      (void)co_await e.connect();  // one idle connection in the pool
      AsyncSession s(e);
      bool interrupted = false;
      try {
        co_await action(s);
      } catch (const Interrupted&) {
        interrupted = true;
      }
      EXPECT_TRUE(interrupted);
      EXPECT_TRUE(s.needs_rollback());
      bool pending = false;
      try {
        co_await s.execute("SELECT 1");
      } catch (const PendingRollbackError& error) {
        pending = std::string(error.what()).find("unknown exception") != std::string::npos;
      }
      EXPECT_TRUE(pending);
      co_await s.rollback();
      EXPECT_FALSE(s.needs_rollback());
      co_await s.execute("SELECT 1");
    }(engine, c.action));
  }
}

TEST_F(Session, AddCommitGetUsesTheIdentityMap) {
  run([](AsyncEngine& e) -> Task<void> {
    AsyncSession s(e);
    auto c = customer("ann");
    c->balance = km::Decimal("12.50");
    c->joined = km::DateTime::parse("2024-03-04T05:06:07.123456");
    s.add(c);
    co_await s.commit();
    EXPECT_GT(c->customer_id, 0);  // numbered by the database
    auto same = co_await s.get<Customer>(c->customer_id);
    EXPECT_EQ(same.get(), c.get());
    AsyncSession other(e);
    auto loaded = co_await other.get<Customer>(c->customer_id);
    EXPECT_NE(loaded.get(), c.get());
    EXPECT_EQ(loaded->name, "ann");
    EXPECT_EQ(loaded->balance, km::Decimal("12.5"));
    EXPECT_EQ(loaded->joined, c->joined);
    EXPECT_TRUE(loaded->active);
    EXPECT_EQ(co_await other.get<Customer>(c->customer_id), loaded);
    EXPECT_EQ(co_await other.get<Customer>(std::int64_t{999}), nullptr);
    co_await other.close();
  }(*engine_));
}

// Many rows become objects, and are let go at close, a slice at a time:
// another coroutine of the same loop runs in between.
TEST_F(Session, ManyRowsAreLoadedAndLetGoWithTheLoopsOtherWorkInBetween) {
  run([](AsyncEngine& e) -> Task<void> {
    auto c = co_await e.connect();
    co_await c.begin();
    co_await c.execute(
        "INSERT INTO customer (customer_id, name, active) "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) SELECT i, 'c' || i, 1 FROM n");
    co_await c.commit();
  }(*engine_));
  run([](AsyncEngine& e) -> Task<void> {
    AsyncSession s(e);
    struct Watch {
      bool working = true;
      std::size_t turns = 0;
    };
    auto watch = std::make_shared<Watch>();
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [](std::shared_ptr<Watch> w) -> Task<void> {
          while (w->working) {
            ++w->turns;
            co_await let_others_run();
          }
        }(watch),
        boost::asio::detached);
    co_await let_others_run();  // the watcher has begun
    const std::size_t before_load = watch->turns;
    auto rows = co_await s.scalars<Customer>(Select(table_of(km::meta<Customer>())));
    EXPECT_EQ(rows.size(), 4000u);
    EXPECT_GE(watch->turns - before_load, 3u);
    rows.clear();
    const std::size_t before_close = watch->turns;
    co_await s.close();
    EXPECT_GE(watch->turns - before_close, 3u);
    watch->working = false;
    EXPECT_EQ((co_await s.get<Customer>(std::int64_t{7}))->name, "c7");  // the session is as new
    co_await s.close();
  }(*engine_));
}

TEST_F(Session, DateTimesKeepTheirClockAndOffset) {
  run([](AsyncEngine& e) -> Task<void> {
    AsyncSession s(e);
    std::vector<std::int64_t> ids;
    const char* texts[] = {"2024-05-06T07:08:09.123456+08:00", "2024-05-06T07:08:09-03:30", "2024-05-06T07:08:09"};
    for (const char* text : texts) {
      auto c = customer(text);
      c->joined = km::DateTime::parse(text);
      s.add(c);
      co_await s.commit();
      ids.push_back(c->customer_id);
    }
    AsyncSession other(e);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto loaded = co_await other.get<Customer>(ids[i]);
      EXPECT_EQ(loaded->joined->iso(), texts[i]);
    }
    co_await other.close();
    co_await s.close();
  }(*engine_));
}

TEST_F(Session, UpdatesOnlyChangedColumns) {
  testing::LogCapture capture("korvantis.sql");
  AsyncEngine echo("sqlite:///" + (dir_.path() / "shop.db").string(), {.echo = true});
  run([](AsyncEngine& e) -> Task<void> {
    AsyncSession s(e);
    auto c = customer("bob");
    s.add(c);
    co_await s.commit();
    EXPECT_FALSE(s.is_modified(c));
    c->name = "bobby";
    EXPECT_TRUE(s.is_modified(c));
    co_await s.commit();
    co_await s.close();
  }(echo));
  EXPECT_EQ(capture.count(R"(UPDATE "customer" SET "name" = ? WHERE "customer_id" = ?)"), 1u);
}

TEST_F(Session, FlushInsertsParentsFirstAndDeletesChildrenFirst) {
  run([](AsyncEngine& e) -> Task<void> {
    AsyncSession s(e);
    auto c = customer("cat");
    c->customer_id = 7;
    s.add(order(1, 7));  // child added first
    s.add(c);
    co_await s.commit();
    auto o = co_await s.get<Order>(std::int64_t{1});
    co_await s.delete_(c);  // parent deleted first
    co_await s.delete_(o);
    co_await s.commit();
    EXPECT_FALSE(s.contains(c));
  }(*engine_));
  EXPECT_EQ(count("customer"), 0);
  EXPECT_EQ(count("orders"), 0);
}

TEST_F(Session, CloseRollsBackWhatWasNotCommitted) {
  run([](AsyncEngine& e) -> Task<void> {
    AsyncSession s(e);
    s.add(customer("dan"));
    co_await s.flush();
    co_await s.close();
  }(*engine_));
  EXPECT_EQ(count("customer"), 0);
  run([](AsyncEngine& e) -> Task<void> {
    auto s = std::make_unique<AsyncSession>(e);
    s->add(customer("dan"));
    co_await s->flush();
    s.reset();  // destroyed inside the transaction: nothing is kept
    co_return;
  }(*engine_));
  EXPECT_EQ(count("customer"), 0);
}

TEST_F(Session, FailureNeedsRollbackAndLosesNothingCommitted) {
  run([](AsyncEngine& e) -> Task<void> {
    AsyncSession s(e);
    s.add(customer("eve"));
    co_await s.commit();
    s.add(customer("eve"));
    bool integrity = false;
    try {
      co_await s.commit();
    } catch (const IntegrityError&) {
      integrity = true;
    }
    EXPECT_TRUE(integrity);
    EXPECT_TRUE(s.needs_rollback());
    bool pending = false;
    try {
      co_await s.get<Customer>(std::int64_t{1});
    } catch (const PendingRollbackError&) {
      pending = true;
    }
    EXPECT_TRUE(pending);
    co_await s.rollback();
    EXPECT_FALSE(s.needs_rollback());
    auto rows = co_await s.scalars<Customer>(Select(table_of(km::meta<Customer>())));
    EXPECT_EQ(rows.size(), 1u);
  }(*engine_));
}

// A session left failed, holding objects and a transaction, is followed on
// the same thread by one that starts clean.
TEST_F(Session, NextSessionStartsCleanAfterOneLeftFailed) {
  run([](AsyncEngine& e) -> Task<void> {
    {
      AsyncSession s(e);
      s.add(customer("fay"));
      co_await s.commit();
    }
    std::shared_ptr<Customer> held;
    {
      AsyncSession s(e);
      held = co_await s.get<Customer>(std::int64_t{1});
      held->active = false;
      s.add(customer("fay"));
      try {
        co_await s.flush();
      } catch (const IntegrityError&) {
      }
      EXPECT_TRUE(s.needs_rollback());
    }  // destroyed failed, inside its transaction
    AsyncSession next(e);
    EXPECT_FALSE(next.needs_rollback());
    EXPECT_FALSE(next.contains(held));
    auto fresh = co_await next.get<Customer>(std::int64_t{1});
    EXPECT_NE(fresh, held);
    EXPECT_EQ(fresh ? fresh->name : "", "fay");
    EXPECT_TRUE(fresh && fresh->active);  // the change went with the failed transaction
    EXPECT_FALSE(fresh && next.is_modified(fresh));
    next.add(customer("gus"));
    co_await next.commit();
  }(*engine_));
  EXPECT_EQ(count("customer"), 2);
}

TEST_F(Session, RollbackRestoresLoadedObjects) {
  run([](AsyncEngine& e) -> Task<void> {
    AsyncSession s(e);
    auto c = customer("fay");
    s.add(c);
    co_await s.commit();
    c->name = "changed";
    co_await s.flush();
    co_await s.rollback();
    EXPECT_EQ(c->name, "fay");
    auto again = co_await s.get<Customer>(c->customer_id);
    EXPECT_EQ(again, c);
    auto pending = customer("gus");
    s.add(pending);
    co_await s.rollback();
    EXPECT_FALSE(s.contains(pending));
  }(*engine_));
}

TEST_F(Session, RefreshReadsTheRowAgain) {
  run([](AsyncEngine& e) -> Task<void> {
    AsyncSession s(e);
    auto c = customer("hal");
    s.add(c);
    co_await s.commit();
    AsyncSession other(e);
    co_await other.execute(R"(UPDATE "customer" SET "name" = 'hal2')");
    co_await other.commit();
    EXPECT_EQ(c->name, "hal");
    co_await s.refresh(c);
    EXPECT_EQ(c->name, "hal2");
    bool refused = false;
    try {
      co_await s.refresh(customer("new"));
    } catch (const InvalidRequestError&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
  }(*engine_));
}

TEST_F(Session, SelectWithConditionsOrderAndCount) {
  run([](AsyncEngine& e) -> Task<void> {
    AsyncSession s(e);
    for (const char* n : {"ivy", "ian", "joe", "x' OR 1=1 --"}) s.add(customer(n));
    co_await s.commit();
    const auto& meta = km::meta<Customer>();
    auto name = column_of(meta, "name");
    Select sel(table_of(meta));
    sel.where(name.like(std::string("i%")) || name.eq(std::string("joe"))).order_by(name, true).offset(1).limit(5);
    auto found = co_await s.scalars<Customer>(sel);
    EXPECT_EQ(found.size(), 2u);
    if (found.size() != 2u) co_return;
    EXPECT_EQ(found[0]->name, "ivy");
    EXPECT_EQ(found[1]->name, "ian");
    std::vector<Datum> wanted{std::string("ivy"), std::string("joe")};
    auto n = co_await s.scalar_int(Select::count(table_of(meta)).where(name.in(wanted)));
    EXPECT_EQ(n, 2);
    auto none = co_await s.scalar_int(Select::count(table_of(meta)).where(name.in(std::vector<Datum>())));
    EXPECT_EQ(none, 0);
    auto injected = co_await s.scalar_int(Select::count(table_of(meta)).where(name.eq(std::string("x' OR 1=1"))));
    EXPECT_EQ(injected, 0);
    std::vector<ColumnRef> picked{name, column_of(meta, "active")};
    Select pick(picked);
    pick.where(name.eq(std::string("joe")));
    auto rows = co_await s.rows(pick);
    EXPECT_EQ(rows.size(), 1u);
    if (rows.size() != 1u) co_return;
    EXPECT_EQ(rows[0][0], km::Value("joe"));
  }(*engine_));
}

// Outside a transaction a session holds a connection only while a read
// runs: it is back in the pool once the rows are fetched, before they become
// objects. A transaction keeps its connection until it ends.
TEST_F(Session, AReadGivesItsConnectionBackUnlessATransactionHoldsIt) {
  run([](AsyncEngine& e) -> Task<void> {
    auto in_use = [&e] { return detail::EngineAccess::connections_in_use(e); };
    AsyncSession s(e);
    for (const char* n : {"ada", "bea"}) s.add(customer(n));
    co_await s.commit();
    EXPECT_EQ(in_use(), 0u);
    const auto& meta = km::meta<Customer>();
    auto found = co_await s.get<Customer>(std::int64_t{1});
    EXPECT_TRUE(found);
    EXPECT_EQ(in_use(), 0u) << "get";
    auto all = co_await s.scalars<Customer>(Select(table_of(meta)));
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(in_use(), 0u) << "scalars";
    EXPECT_EQ(co_await s.scalar_int(Select::count(table_of(meta))), 2);
    EXPECT_EQ(in_use(), 0u) << "count";
    co_await s.execute("SELECT 1");
    EXPECT_EQ(in_use(), 0u) << "execute";
    found->name = "ada2";
    co_await s.flush();  // begins the transaction
    EXPECT_EQ(in_use(), 1u) << "flush";
    auto again = co_await s.scalar_int(Select::count(table_of(meta)).where(column_of(meta, "name").eq(std::string("ada2"))));
    EXPECT_EQ(again, 1);  // read in the transaction, which sees its own write
    EXPECT_EQ(in_use(), 1u) << "read in the transaction";
    co_await s.commit();
    EXPECT_EQ(in_use(), 0u) << "commit";
    co_await s.close();
  }(*engine_));
}

TEST_F(Session, DatesJsonAndNullsRoundTrip) {
  run([](AsyncEngine& e) -> Task<void> {
    AsyncSession s(e);
    auto c = customer("kim");
    c->customer_id = 3;
    s.add(c);
    auto o = order(5, 3);
    o->due = km::Date::parse("2025-12-31");
    o->extra = json::value{{"a", 1}};
    s.add(o);
    co_await s.commit();
    AsyncSession other(e);
    auto loaded = co_await other.get<Order>(std::int64_t{5});
    EXPECT_EQ(loaded->due, o->due);
    EXPECT_EQ(loaded->extra, o->extra);
    auto c2 = co_await other.get<Customer>(std::int64_t{3});
    EXPECT_FALSE(c2->balance);
    EXPECT_FALSE(c2->password_hash);
  }(*engine_));
}

// Rows loaded by get() and scalars() are compared with what was fetched only
// when a flush or check needs it: unchanged ones send nothing, changed ones
// send their changed columns, and a rollback puts the fetched values back.
TEST_F(Session, LoadedRowsTrackChangesAgainstWhatWasFetched) {
  run([](AsyncEngine& e) -> Task<void> {
    AsyncSession s(e);
    auto c = customer("lea");
    c->balance = km::Decimal("7.50");
    c->joined = km::DateTime::parse("2024-01-02T03:04:05.000006");
    s.add(c);
    s.add(customer("max"));
    co_await s.commit();
    auto o = order(9, c->customer_id);
    o->extra = json::value{{"k", json::array{1, 2}}};
    s.add(o);
    co_await s.commit();
    co_await s.close();
  }(*engine_));

  testing::LogCapture capture("korvantis.sql");
  AsyncEngine echo("sqlite:///" + (dir_.path() / "shop.db").string(), {.echo = true});
  run([](AsyncEngine& e) -> Task<void> {
    AsyncSession s(e);
    auto lea = co_await s.get<Customer>(std::int64_t{1});
    auto all = co_await s.scalars<Customer>(Select(table_of(km::meta<Customer>())).order_by(
        column_of(km::meta<Customer>(), "customer_id")));
    auto o = co_await s.get<Order>(std::int64_t{9});
    EXPECT_EQ(all.size(), 2u);
    if (all.size() != 2u || !lea || !o) co_return;
    EXPECT_EQ(all[0], lea);  // one object per row
    EXPECT_TRUE(s.contains(all[1]));
    EXPECT_FALSE(s.is_modified(lea));
    EXPECT_FALSE(s.is_modified(o));
    co_await s.commit();  // nothing changed: no statement

    all[1]->active = false;
    EXPECT_TRUE(s.is_modified(all[1]));
    EXPECT_FALSE(s.is_modified(lea));
    co_await s.flush();
    lea->name = "lena";
    co_await s.flush();
    co_await s.rollback();
    EXPECT_TRUE(all[1]->active);  // back to what was fetched
    EXPECT_EQ(lea->name, "lea");
    EXPECT_EQ(lea->balance, km::Decimal("7.5"));

    o->extra = json::value{{"k", 3}};
    co_await s.commit();
    co_await s.close();
  }(echo));
  EXPECT_EQ(capture.count(R"(UPDATE "customer" SET "active" = ? WHERE "customer_id" = ?)"), 1u);
  EXPECT_EQ(capture.count(R"(UPDATE "customer" SET "name" = ? WHERE "customer_id" = ?)"), 1u);
  EXPECT_EQ(capture.count(R"(UPDATE "orders" SET "extra" = ? WHERE "order_id" = ?)"), 1u);
  EXPECT_EQ(capture.count("UPDATE"), 3u);
  // Statements run inline are echoed as awaited ones are.
  EXPECT_EQ(capture.count(R"(FROM "customer" WHERE "customer_id" = ?)"), 1u);
  EXPECT_EQ(count("orders"), 1);
}

}  // namespace
}  // namespace korvantis::sql
