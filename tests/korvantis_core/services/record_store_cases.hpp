// The data-service tests, shared by the SQLite and the PostgreSQL runs: the
// including file defines backend_url() (none: skip) and kSqlite.
#pragma once

#include <korvantis_core/services/record_store.hpp>

#include <atomic>
#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <korvantis/base/errors.hpp>
#include <korvantis/model/model.hpp>
#include <korvantis/sql/dialect.hpp>
#include <korvantis/sql/engine.hpp>
#include <korvantis/sql/inspect.hpp>
#include <korvantis/sql/orm.hpp>
#include <korvantis/sql/session.hpp>

#include "support.hpp"

namespace km = korvantis::model;
namespace sql = korvantis::sql;
namespace json = boost::json;

namespace notes {

// Shared, thread-safe counter used as the default id factory. The first call returns the start
// value plus one, so every generated id is above 1234567890123456000, which
// CreateFromAModelPassesOnlyItsSetFields relies on.
inline std::int64_t next_id() {
  static std::atomic<std::int64_t> n{1234567890123456000};
  return ++n;
}

// The stored model under test. Its schema is reset by Store::SetUp for each test, the title is
// limited to 40 characters, and rank defaults to 0.
struct Note {
  KORVANTIS_TABLE(.name = "note", .schema = "notes", .registry = "QueryTests")
  KORVANTIS_MODEL(Note,
    (std::int64_t, id, .primary_key().default_factory(&next_id)),
    (std::string, title, .max_length(40)),
    (std::optional<std::string>, body),
    (std::int32_t, rank, .default_value(0)),
    (std::optional<km::DateTime>, created),
    (std::optional<std::int64_t>, ref))
};

// An input model whose rank default is 5. Because an unset default is not passed on, a row created
// from it still takes Note's own rank default.
struct NoteCreate {
  KORVANTIS_MODEL(NoteCreate,
    (std::string, title),
    (std::optional<std::string>, body),
    (std::int32_t, rank, .default_value(5)))
};

// A response class holding only id and title, used to check conversion of results.
struct NoteOut {
  KORVANTIS_MODEL(NoteOut,
    (std::int64_t, id),
    (std::string, title))
};

// Two primary key columns, so get_primary_key_name returns them as an array.
struct Pair {
  KORVANTIS_TABLE(.name = "pair")
  KORVANTIS_MODEL(Pair, (std::int64_t, a, .primary_key()), (std::int64_t, b, .primary_key()))
};

// No primary key, so get_primary_key_name returns null.
struct Loose {
  KORVANTIS_TABLE(.name = "loose")
  KORVANTIS_MODEL(Loose, (std::int64_t, a))
};

}  // namespace notes

namespace korvantis_core {

// Defined by the including file. Returning nullopt makes every Store test skip.
std::optional<std::string> backend_url(korvantis::testing::TempDir& dir);

namespace {

using korvantis::Task;

// One event loop for the whole test: pooled PostgreSQL connections belong to
// the loop that opened them, as on a server whose loops live long.
boost::asio::io_context& loop() {
  // Function-local static, created on first use and kept for the whole test binary.
  static boost::asio::io_context io;
  return io;
}

template <class T>
T run(Task<T> task) {
  auto& io = loop();
  // restart is needed because run_for leaves the context stopped once it runs out of work. Without
  // it, every task after the first would return immediately and time out.
  io.restart();
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  // Bounds each task at 30 seconds, so a hung database call fails the test instead of blocking it.
  io.run_for(std::chrono::seconds(30));
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("task did not finish in time");
  }
  // get rethrows any exception the coroutine ended with. This is how EXPECT_THROW and the try
  // blocks around run observe failures.
  return future.get();
}
using notes::Note;
using notes::NoteCreate;
using notes::NoteOut;

// Braced lists cannot appear in a co_await expression: these build the arguments.
json::object obj(std::string_view text) { return json::parse(text).as_object(); }
// Options that only stage the change. The caller commits, rolls back, or closes to discard it.
const SaveOptions kStage{.auto_commit = false};
const DeleteOptions kStageDelete{.auto_commit = false};

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambdas below take the engine and schema as parameters rather than captures. Parameters
    // are copied into the coroutine frame, while captures would live in the lambda temporary,
    // which dies before the task runs.
    auto url = backend_url(dir_);
    if (!url) GTEST_SKIP() << "no database for this backend";
    engine_ = std::make_unique<sql::AsyncEngine>(*url);
    const auto& meta = Note::korvantis_meta();
    if (engine_->dialect().supports_schema()) {
      // Note's metadata is static and shared by all tests, so the schema must be set again each
      // time. A fresh unique name isolates each PostgreSQL test, and SQLite, which has no schemas,
      // gets nullopt.
      schema_ = korvantis::testing::unique_name("notes");
      meta.set_schema(schema_);
    } else {
      meta.set_schema(std::nullopt);
    }
    run([](sql::AsyncEngine& e, std::string schema) -> Task<void> {
      auto c = co_await e.connect();
      // The schema must exist before create_all places the note table in it.
      if (!schema.empty()) co_await c.execute("CREATE SCHEMA " + e.dialect().quote(schema));
      sql::MetaData m;
      m.add(sql::table_of(Note::korvantis_meta()));
      co_await sql::create_all(c, m);
      co_await c.commit();
      co_await c.close();
    }(*engine_, schema_));
  }

  void TearDown() override {
    // Skips when the test was skipped (no engine) or ran on SQLite (no schema).
    if (!engine_ || schema_.empty()) return;
    run([](sql::AsyncEngine& e, std::string schema) -> Task<void> {
      auto c = co_await e.connect();
      co_await c.execute("DROP SCHEMA " + e.dialect().quote(schema) + " CASCADE");
      co_await c.commit();
      co_await c.close();
    }(*engine_, schema_));
  }

  /// Rows in the table, seen from a session of its own.
  std::int64_t stored() {
    return run([](sql::AsyncEngine& e) -> Task<std::int64_t> {
      sql::AsyncSession s(e);
      auto n = co_await s.scalar_int(sql::Select::count(sql::table_of(Note::korvantis_meta())));
      co_await s.close();
      co_return n;
    }(*engine_));
  }

  /// Adds notes "n01".."nNN" with rank i % 3 and body null for every fifth.
  void seed(int n) {
    // Row i gets id i, title fmt_title(i) and rank i % 3, and its body is null when i % 5 == 0.
    // For example, seed(12) gives ranks 1,2,0,1,2,0,... and null bodies on rows 5 and 10.
    // db_insert only stages a row, so the single commit writes all of them.
    run([](sql::AsyncEngine& e, int n) -> Task<void> {
      sql::AsyncSession s(e);
      for (int i = 1; i <= n; ++i) {
        json::object o;
        o["id"] = i;
        o["title"] = fmt_title(i);
        o["rank"] = i % 3;
        o["body"] = i % 5 == 0 ? json::value(nullptr) : json::value("body " + std::to_string(i));
        DataService::db_insert<Note>(s, o);
      }
      co_await s.commit();
      co_await s.close();
    }(*engine_, n));
  }

  // Pads to two digits: 3 -> "n03", 12 -> "n12". This keeps title order equal to id order up to
  // 99.
  static std::string fmt_title(int i) { return (i < 10 ? "n0" : "n") + std::to_string(i); }

  QueryResult query(std::string body, QueryRequest* out = nullptr) {
    return run([](sql::AsyncEngine& e, std::string body, QueryRequest* out) -> Task<QueryResult> {
      sql::AsyncSession s(e);
      QueryRequest q = QueryRequest::from_json(json::parse(body));
      auto r = co_await DataService::query<Note>(s, q);
      // The request is copied out after the query, because query writes back values such as a
      // default size.
      if (out) *out = q;
      co_await s.close();
      co_return r;
    }(*engine_, std::move(body), out));
  }

  static std::vector<std::string> titles(const json::array& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.emplace_back(r.at("title").as_string());
    return out;
  }

  korvantis::testing::TempDir dir_;
  std::unique_ptr<sql::AsyncEngine> engine_;
  std::string schema_;
};

// ---- records by primary key -------------------------------------------------

TEST_F(Store, CreateFromAModelPassesOnlyItsSetFields) {
  auto row = run([](sql::AsyncEngine& e) -> Task<std::shared_ptr<Note>> {
    sql::AsyncSession s(e);
    // rank is not set on the input, so create passes only title, and the row takes Note's default
    // of 0 instead of NoteCreate's 5.
    auto input = km::validate<NoteCreate>(json::parse(R"({"title":"a"})"));  // rank keeps its unset default 5
    auto r = co_await DataService::create<Note>(s, input);
    co_await s.close();
    co_return r;
  }(*engine_));
  EXPECT_EQ(row->title, "a");
  EXPECT_EQ(row->rank, 0);
  EXPECT_GT(row->id, 1234567890123456000);
  EXPECT_EQ(stored(), 1);
}

TEST_F(Store, CreateFromAMappingPassesEveryKey) {
  auto out = run([](sql::AsyncEngine& e) -> Task<std::shared_ptr<NoteOut>> {
    sql::AsyncSession s(e);
    // Every key of a mapping is passed, including an explicit id, so the generated default is not
    // used.
    json::object data{{"id", 9007199254740993}, {"title", "m"}, {"rank", 7}};
    auto r = co_await DataService::create<Note, NoteOut>(s, data);
    co_await s.close();
    co_return r;
  }(*engine_));
  EXPECT_EQ(out->id, 9007199254740993);
  // build_record writes the 64-bit id as a JSON string while the title stays plain text.
  EXPECT_EQ(json::serialize(QueryBuilder::build_record(*out)), R"({"id":"9007199254740993","title":"m"})");
}

TEST_F(Store, CreateWithoutAutoCommitOnlyStages) {
  run([](sql::AsyncEngine& e, Store* self) -> Task<void> {
    sql::AsyncSession s(e);
    // With auto_commit off, the row sits in the session. flush sends it, and rollback then
    // discards it, leaving the table empty.
    auto row = co_await DataService::create<Note>(s, obj(R"({"title":"staged"})"), kStage);
    EXPECT_TRUE(s.contains(row));
    co_await s.flush();
    co_await s.rollback();
    co_await s.close();
    (void)self;
  }(*engine_, this));
  EXPECT_EQ(stored(), 0);
  run([](sql::AsyncEngine& e) -> Task<void> {
    sql::AsyncSession s(e);
    co_await DataService::create<Note>(s, obj(R"({"title":"later"})"), kStage);
    co_await s.commit();
    co_await s.close();
  }(*engine_));
  EXPECT_EQ(stored(), 1);
}

TEST_F(Store, CreateReturnsTheRowItselfForItsOwnClassReadBuildsANewOne) {
  run([](sql::AsyncEngine& e) -> Task<void> {
    sql::AsyncSession s(e);
    // When the response class is the model itself, create returns the session's own object.
    auto row = co_await DataService::create<Note, Note>(s, obj(R"({"title":"x"})"));
    EXPECT_TRUE(s.contains(row));
    // read<Note, Note> builds a new instance, while read<Note> without a response class returns
    // the object the session already holds.
    auto again = co_await DataService::read<Note, Note>(s, row->id);
    EXPECT_NE(again.get(), row.get());
    EXPECT_EQ(again->title, "x");
    auto plain = co_await DataService::read<Note>(s, row->id);
    EXPECT_EQ(plain.get(), row.get());
    co_await s.close();
  }(*engine_));
}

TEST_F(Store, InvalidInputFailsBeforeAnythingIsStaged) {
  run([](sql::AsyncEngine& e) -> Task<void> {
    sql::AsyncSession s(e);
    // 41 characters is one past the title limit of 40. db_insert throws at validation time, so the
    // commit that follows writes nothing.
    json::object data{{"title", std::string(41, 'x')}};
    EXPECT_THROW(DataService::db_insert<Note>(s, data), km::ValidationError);
    co_await s.commit();
    co_await s.close();
  }(*engine_));
  EXPECT_EQ(stored(), 0);
}

struct Missing {
  std::string name;
  std::string message;
  friend void PrintTo(const Missing& m, std::ostream* os) { *os << m.name; }
};

class StoreMissing : public Store, public ::testing::WithParamInterface<Missing> {};

TEST_P(StoreMissing, RaisesNotFoundWithItsMessageAndDetail) {
  const std::string op = GetParam().name;
  try {
    run([](sql::AsyncEngine& e, std::string op) -> Task<void> {
      sql::AsyncSession s(e);
      if (op == "Read") co_await DataService::read<Note>(s, 7);
      if (op == "Update") co_await DataService::update<Note>(s, 7, obj(R"({"title":"t"})"));
      if (op == "Delete") co_await DataService::delete_<Note>(s, 7);
      co_await s.close();
    }(*engine_, op));
    FAIL() << "no failure";
  } catch (const DataNotFoundException& e) {
    // The message is the operation's prefix followed by the model name. errors names the model,
    // its key field, and the id that was asked for.
    EXPECT_EQ(e.message(), GetParam().message + "「Note」,请确认 primary_id 真实存在");
    EXPECT_EQ(e.code(), 404);
    EXPECT_EQ(json::serialize(e.errors()), R"({"model_class":"Note","primary_field":"id","primary_id":7})");
  }
}

INSTANTIATE_TEST_SUITE_P(All, StoreMissing,
                         ::testing::Values(Missing{"Read", "要读取的数据不存在"}, Missing{"Update", "要更新的数据不存在"},
                                           Missing{"Delete", "要删除的数据不存在"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Store, StagingOperationsReportAMissingRowQuietly) {
  run([](sql::AsyncEngine& e) -> Task<void> {
    sql::AsyncSession s(e);
    // The db_ variants report a missing row as nullptr or false instead of throwing
    // DataNotFoundException.
    EXPECT_EQ(co_await DataService::db_get<Note>(s, 7), nullptr);
    EXPECT_EQ(co_await DataService::db_update<Note>(s, 7, obj(R"({"title":"t"})")), nullptr);
    EXPECT_FALSE(co_await DataService::db_delete<Note>(s, 7));
    co_await s.close();
  }(*engine_));
}

TEST_F(Store, DbUpdateChangesOneAttributeAndCommitsNothing) {
  seed(2);
  run([](sql::AsyncEngine& e) -> Task<void> {
    sql::AsyncSession s(e);
    auto row = co_await DataService::db_update<Note>(s, 1, obj(R"({"title":"changed"})"));
    EXPECT_EQ(row->title, "changed");
    // Only title changed. rank keeps the value seeded for row 1, which is 1 % 3 = 1.
    EXPECT_EQ(row->rank, 1);
    EXPECT_TRUE(s.is_modified(row));
    // Closing without a commit drops the change, so session t reads "n01" again.
    co_await s.close();  // never committed: lost
    sql::AsyncSession t(e);
    EXPECT_EQ((co_await DataService::read<Note>(t, 1))->title, "n01");
    co_await DataService::db_update<Note>(t, 1, obj(R"({"title":"kept"})"));
    co_await t.commit();
    co_await t.close();
    sql::AsyncSession u(e);
    EXPECT_EQ((co_await DataService::read<Note>(u, 1))->title, "kept");
    co_await u.close();
  }(*engine_));
}

TEST_F(Store, UpdateWithAModelOrAnEmptyMapping) {
  seed(1);
  run([](sql::AsyncEngine& e) -> Task<void> {
    sql::AsyncSession s(e);
    // An empty mapping changes nothing and returns the row as stored.
    auto same = co_await DataService::update<Note>(s, 1, obj("{}"));
    EXPECT_EQ(same->title, "n01");
    auto input = km::validate<NoteCreate>(json::parse(R"({"title":"by model"})"));
    // Only the title is set on the model, so rank keeps its stored 1 rather than taking
    // NoteCreate's default of 5.
    auto out = co_await DataService::update<Note, NoteOut>(s, 1, input);
    EXPECT_EQ(out->title, "by model");
    co_await s.close();
    sql::AsyncSession t(e);
    auto row = co_await DataService::read<Note>(t, 1);
    EXPECT_EQ(row->title, "by model");
    EXPECT_EQ(row->rank, 1);  // not set on the input: unchanged
    co_await t.close();
  }(*engine_));
}

TEST_F(Store, UpdateWithoutAutoCommitOnlyStages) {
  seed(1);
  run([](sql::AsyncEngine& e) -> Task<void> {
    sql::AsyncSession s(e);
    co_await DataService::update<Note>(s, 1, obj(R"({"title":"no"})"), kStage);
    co_await s.close();
    sql::AsyncSession t(e);
    EXPECT_EQ((co_await DataService::read<Note>(t, 1))->title, "n01");
    co_await t.close();
  }(*engine_));
}

TEST_F(Store, UpdateOfAnUnknownKeyOrBadValueFails) {
  seed(1);
  run([](sql::AsyncEngine& e) -> Task<void> {
    sql::AsyncSession s(e);
    bool unknown = false, bad = false;
    try {
      // A key that names no column is refused with ValueError, which keeps the text out of any
      // SQL.
      co_await DataService::update<Note>(s, 1, obj(R"({"title\" = 'x'; --":"t"})"));
    } catch (const korvantis::ValueError&) {
      unknown = true;
    }
    try {
      // A value of the wrong type for rank is refused by validation.
      co_await DataService::update<Note>(s, 1, obj(R"({"rank":"many"})"));
    } catch (const km::ValidationError&) {
      bad = true;
    }
    EXPECT_TRUE(unknown);
    EXPECT_TRUE(bad);
    co_await s.close();
  }(*engine_));
}

TEST_F(Store, DeleteCommitsUnlessAskedNotTo) {
  seed(2);
  run([](sql::AsyncEngine& e) -> Task<void> {
    sql::AsyncSession s(e);
    // The staged delete reports true but is dropped when the session closes. Only the committed
    // delete of row 2 lasts, so one row remains.
    EXPECT_TRUE(co_await DataService::delete_<Note>(s, 1, kStageDelete));
    co_await s.close();
    sql::AsyncSession t(e);
    EXPECT_TRUE(co_await DataService::delete_<Note>(t, 2));
    co_await t.close();
  }(*engine_));
  EXPECT_EQ(stored(), 1);
}

TEST(DataServiceKeys, PrimaryKeyNames) {
  EXPECT_EQ(DataService::get_primary_key_name(Note::korvantis_meta()), json::value("id"));
  // A composite key returns its column names as an array, in declaration order.
  EXPECT_EQ(DataService::get_primary_key_name(notes::Pair::korvantis_meta()), (json::array{"a", "b"}));
  EXPECT_TRUE(DataService::get_primary_key_name(notes::Loose::korvantis_meta()).is_null());
  try {
    // With an empty message, the generic prefix is used. For a composite key, primary_field is the
    // whole array.
    DataService::_raise_data_not_found_exception(3, notes::Pair::korvantis_meta(), "");
  } catch (const DataNotFoundException& e) {
    EXPECT_EQ(e.message(), "数据不存在「Pair」,请确认 primary_id 真实存在");
    EXPECT_EQ(json::serialize(e.errors()), R"({"model_class":"Pair","primary_field":["a","b"],"primary_id":3})");
  }
}

// ---- queries ------------------------------------------------------------------

TEST_F(Store, QueryWithoutSizeTakes100AndWritesItBack) {
  // 105 rows is more than the default size of 100, so the limit shows in both the list and the
  // paging total.
  seed(105);
  QueryRequest q;
  auto r = query(R"({"orderby":[{"field":"id"}]})", &q);
  EXPECT_EQ(std::get<json::array>(r).size(), 100u);
  // The default size is written back into the request the caller passed.
  EXPECT_EQ(q.size, 100);
  auto p = std::get<Paging>(query(R"({"paging":true})"));
  EXPECT_EQ(p.size(), 100);
  EXPECT_EQ(p.page(), 1);
  EXPECT_EQ(p.total(), 105);
}

TEST_F(Store, SizeZeroReturnsEveryRow) {
  seed(105);
  // Size 0 returns every row and ignores the page number.
  EXPECT_EQ(std::get<json::array>(query(R"({"size":0,"page":3})")).size(), 105u);
  auto p = std::get<Paging>(query(R"({"size":0,"page":2,"paging":true})"));
  EXPECT_EQ(p.rows().size(), 105u);
  // Paging still reports the default size of 100 and the requested page, even though all 105 rows
  // came back.
  EXPECT_EQ(p.size(), 100);
  EXPECT_EQ(p.page(), 2);
}

TEST_F(Store, PagesSkipAndLimit) {
  seed(25);
  // The offset is (page - 1) * size = 20, so page 3 holds rows 21 to 25.
  auto p = std::get<Paging>(query(R"({"page":3,"size":10,"paging":true,"orderby":[{"field":"id"}]})"));
  EXPECT_EQ(titles(p.rows()), (std::vector<std::string>{"n21", "n22", "n23", "n24", "n25"}));
  EXPECT_EQ(p.total(), 25);
  // A page of 0 is treated as page 1.
  auto first = std::get<Paging>(query(R"({"page":0,"size":10,"paging":true,"orderby":[{"field":"id"}]})"));
  EXPECT_EQ(first.page(), 1);
  EXPECT_EQ(first.rows().size(), 10u);
  EXPECT_EQ(first.rows()[0].at("title"), json::value("n01"));
  // Page 9 starts at offset 80, past the 25 rows, so it is empty, yet the total still counts all
  // 25.
  auto beyond = std::get<Paging>(query(R"({"page":9,"size":10,"paging":true})"));
  EXPECT_TRUE(beyond.rows().empty());
  EXPECT_EQ(beyond.total(), 25);
}

TEST_F(Store, TotalCountsEveryMatchingRow) {
  seed(25);
  auto p = std::get<Paging>(query(
      R"({"type":"AND","conditions":[{"field":"rank","op":"=","val":0}],"size":2,"paging":true})"));
  EXPECT_EQ(p.rows().size(), 2u);
  // Rows with rank 0 among 1 to 25 are 3, 6, ..., 24, which is 8 rows. The total counts them all,
  // not just the 2 returned.
  EXPECT_EQ(p.total(), 8);
}

struct Filter {
  std::string name;
  std::string body;
  std::vector<std::string> titles;
  friend void PrintTo(const Filter& f, std::ostream* os) { *os << f.name; }
};

class StoreFilters : public Store, public ::testing::WithParamInterface<Filter> {};

TEST_P(StoreFilters, SelectTheRows) {
  seed(12);
  // Each case body completes this JSON text: the string closes the "type" value and continues from
  // there.
  const std::string body = R"({"orderby":[{"field":"id"}],"type":")" + GetParam().body;
  EXPECT_EQ(titles(std::get<json::array>(query(body))), GetParam().titles);
}

INSTANTIATE_TEST_SUITE_P(
    All, StoreFilters,
    ::testing::Values(
        Filter{"Eq", R"(AND","conditions":[{"field":"title","op":"=","val":"n03"}]})", {"n03"}},
        Filter{"Ne", R"(AND","conditions":[{"field":"rank","op":"!=","val":0},{"field":"id","op":"<","val":5}]})",
               {"n01", "n02", "n04"}},
        Filter{"GtLe", R"(AND","conditions":[{"field":"id","op":">","val":9},{"field":"id","op":"<=","val":11}]})",
               {"n10", "n11"}},
        Filter{"Ge", R"(AND","conditions":[{"field":"id","op":">=","val":12}]})", {"n12"}},
        Filter{"Like", R"(AND","conditions":[{"field":"title","op":"like","val":"1"}]})",
               {"n01", "n10", "n11", "n12"}},
        Filter{"LikeUnderscoreIsAWildcard", R"(AND","conditions":[{"field":"title","op":"like","val":"n_2"}]})",
               {"n02", "n12"}},
        Filter{"ILikeIgnoresCase", R"(AND","conditions":[{"field":"body","op":"ilike","val":"BODY 1"}]})",
               {"n01", "n11", "n12"}},
        Filter{"In", R"(AND","conditions":[{"field":"id","op":"in","val":[2,4,99]}]})", {"n02", "n04"}},
        Filter{"EmptyIn", R"(AND","conditions":[{"field":"id","op":"in","val":[]}]})", {}},
        Filter{"NotIn",
               R"(AND","conditions":[{"field":"id","op":"not_in","val":[1,2]},{"field":"id","op":"<","val":5}]})",
               {"n03", "n04"}},
        Filter{"IsNull", R"(AND","conditions":[{"field":"body","op":"is_null","val":1}]})", {"n05", "n10"}},
        Filter{"IsNotNull",
               R"(AND","conditions":[{"field":"body","op":"is_not_null","val":1},{"field":"id","op":">","val":9}]})",
               {"n11", "n12"}},
        Filter{"EqNull", R"(AND","conditions":[{"field":"body","op":"=","val":null}]})", {"n05", "n10"}},
        Filter{"Precedence",
               R"(AND","conditions":[{"type":"OR","conditions":[{"field":"id","op":"=","val":1},
                   {"field":"id","op":"=","val":2}]},{"field":"rank","op":"=","val":2}]})",
               {"n02"}},
        Filter{"EmptyGroupListsAll", R"(AND","conditions":[],"size":3})", {"n01", "n02", "n03"}},
        Filter{"InjectedValueMatchesNothing",
               R"(AND","conditions":[{"field":"title","op":"=","val":"x' OR '1'='1"}]})", {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(Store, TypeOrConditionsNoneListsEveryRow) {
  seed(4);
  // Conditions without a type, or a type without conditions, filter nothing.
  EXPECT_EQ(std::get<json::array>(query(R"({"conditions":[{"field":"id","op":"=","val":1}]})")).size(), 4u);
  EXPECT_EQ(std::get<json::array>(query(R"({"type":"AND"})")).size(), 4u);
}

TEST_F(Store, FieldsSelectColumnsAndUnknownNamesFallBackToWholeRows) {
  seed(3);
  auto some = std::get<json::array>(query(R"({"fields":["title","nope","id"],"orderby":[{"field":"id"}]})"));
  // The unknown name "nope" is dropped and the order of the fields list is kept. The id comes back
  // as a string.
  EXPECT_EQ(json::serialize(some[0]), R"({"title":"n01","id":"1"})");
  auto whole = std::get<json::array>(query(R"({"fields":["nope"],"orderby":[{"field":"id"}],"size":1})"));
  // When no requested field is known, each record is the whole row.
  EXPECT_EQ(json::serialize(whole[0]),
            R"({"id":"1","title":"n01","body":"body 1","rank":1,"created":null,"ref":null})");
}

TEST_F(Store, TwoOrderingTermsSortByBothInOrder) {
  seed(6);
  auto r = std::get<json::array>(query(R"({"orderby":[{"field":"rank","order":"DESC"},{"field":"id","order":"desc"}]})"));
  // seed(6) gives ranks 1,2,0,1,2,0. Sorting by rank descending, then id descending, gives 5,2 |
  // 4,1 | 6,3.
  EXPECT_EQ(titles(r), (std::vector<std::string>{"n05", "n02", "n04", "n01", "n06", "n03"}));
}

TEST_F(Store, RecordsCarryNineteenDigitIdsAndPlainDateTimes) {
  run([](sql::AsyncEngine& e) -> Task<void> {
    sql::AsyncSession s(e);
    // an offset leaves the clock fields as they are
    json::object o{{"id", 1234567890123456789}, {"title", "big"}, {"created", "2024-05-06T07:08:09.123456+08:00"},
                   {"ref", 9223372036854775807}};
    co_await DataService::create<Note>(s, o);
    co_await s.close();
  }(*engine_));
  auto r = std::get<json::array>(query("{}"));
  // The time keeps its clock fields, and both the offset and the fraction are dropped.
  EXPECT_EQ(json::serialize(r[0]), R"({"id":"1234567890123456789","title":"big","body":null,"rank":0,)"
                                   R"("created":"2024-05-06 07:08:09","ref":"9223372036854775807"})");
  auto picked = std::get<json::array>(query(R"({"fields":["created","ref"]})"));
  EXPECT_EQ(json::serialize(picked[0]), R"({"created":"2024-05-06 07:08:09","ref":"9223372036854775807"})");
}

// A whole result (all rows, or more than kWholeResultRows) is made another
// way, from rows kept out of the session, on a storage of its own: its
// records are those an ordinary query gives.
struct WholeCase {
  std::string name;
  std::string body;      // the query without its size
  bool response = false;  // records of NoteOut
  friend void PrintTo(const WholeCase& c, std::ostream* os) { *os << c.name; }
};

class StoreWholeResults : public Store, public ::testing::WithParamInterface<WholeCase> {
 protected:
  json::array records(std::int64_t size) {
    // The same request is run with each given size, so only the size decides which path builds the
    // result.
    return run([](sql::AsyncEngine& e, std::string body, std::int64_t size, bool response) -> Task<json::array> {
      sql::AsyncSession s(e);
      QueryRequest q = QueryRequest::from_json(json::parse(body));
      q.size = size;
      QueryResult r;  // (g++ 12 mishandles co_await in a conditional expression)
      if (response) {
        r = co_await DataService::query<Note, NoteOut>(s, q);
      } else {
        r = co_await DataService::query<Note>(s, q);
      }
      co_await s.close();
      if (auto* page = std::get_if<Paging>(&r)) {
        // With paging, every path must report all 30 seeded rows as the total.
        EXPECT_EQ(page->total(), 30);
        co_return json::array(page->rows());
      }
      co_return json::array(std::get<json::array>(r));
    }(*engine_, GetParam().body, size, GetParam().response));
  }
};

TEST_P(StoreWholeResults, HaveTheRecordsOfAnOrdinaryQuery) {
  seed(30);
  const json::array whole = records(0);
  ASSERT_EQ(whole.size(), 30u);
  // A size of 0 and a size of 30 both cover all 30 rows and must serialize identically.
  EXPECT_EQ(json::serialize(whole), json::serialize(records(30)));
  // A size above kWholeResultRows must give the same records as size 0.
  EXPECT_EQ(json::serialize(records(DataService::kWholeResultRows + 1)), json::serialize(whole));
}

INSTANTIATE_TEST_SUITE_P(
    All, StoreWholeResults,
    ::testing::Values(WholeCase{"WholeRows", R"({"orderby":[{"field":"id"}]})"},
                      WholeCase{"Fields", R"({"fields":["created","title","id"],"orderby":[{"field":"id"}]})"},
                      WholeCase{"ResponseClass", R"({"orderby":[{"field":"id"}]})", true},
                      WholeCase{"Page", R"({"paging":true,"orderby":[{"field":"rank"},{"field":"id"}]})"}),
    [](const auto& info) { return info.param.name; });

// Rows the session holds as objects stand for themselves in a whole result,
// as in a page: the session's object, not the row changed since.
TEST_F(Store, AWholeResultShowsTheObjectsTheSessionHolds) {
  seed(3);
  run([](sql::AsyncEngine& e) -> Task<void> {
    sql::AsyncSession s(e);
    // The session now holds row 2 as an object, with title "n02".
    auto held = co_await DataService::db_get<Note>(s, 2);
    {
      sql::AsyncSession other(e);
      // The other session commits the new title, so the stored row no longer matches the held
      // object.
      co_await DataService::update<Note>(other, 2, obj(R"({"title":"changed"})"));
      co_await other.close();
    }
    QueryRequest whole = QueryRequest::from_json(json::parse(R"({"size":0,"orderby":[{"field":"id"}]})"));
    QueryRequest page = QueryRequest::from_json(json::parse(R"({"size":3,"orderby":[{"field":"id"}]})"));
    const json::array a = std::get<json::array>(co_await DataService::query<Note>(s, whole));
    const json::array b = std::get<json::array>(co_await DataService::query<Note>(s, page));
    EXPECT_EQ(json::serialize(a), json::serialize(b));
    // Record 1 is row 2. It shows the held object's title, not the committed "changed".
    EXPECT_EQ(a.at(1).at("title"), json::value(held->title));
    co_await s.close();
  }(*engine_));
}

TEST_F(Store, QueryFirstAppliesNoSizeOfItsOwn) {
  seed(3);
  run([](sql::AsyncEngine& e) -> Task<void> {
    sql::AsyncSession s(e);
    QueryRequest q = QueryRequest::from_json(json::parse(R"({"orderby":[{"field":"id","order":"desc"}]})"));
    auto first = co_await DataService::query_first<Note>(s, q);
    // The size stays unset: query_first does not write back the default the way query does.
    EXPECT_FALSE(q.size);
    // With no filter, query_first returns the first row in the given order, which is n03 under id
    // descending.
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<Note>>(first) &&
                std::get<std::shared_ptr<Note>>(first)->title == "n03");
    QueryRequest by_name;
    by_name.type = "AND";
    by_name.conditions = std::vector<Condition>{
        Condition::from_mapping(json::object{{"field", "title"}, {"op", "="}, {"val", "n02"}})};
    auto user = co_await DataService::query_first<Note>(s, by_name);
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<Note>>(user) && std::get<std::shared_ptr<Note>>(user)->id == 2);
    by_name.conditions = std::vector<Condition>{
        Condition::from_mapping(json::object{{"field", "title"}, {"op", "="}, {"val", "nobody"}})};
    // No matching row yields monostate instead of an error.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(co_await DataService::query_first<Note>(s, by_name)));
    QueryRequest cols = QueryRequest::from_json(json::parse(R"({"fields":["title"],"orderby":[{"field":"id"}]})"));
    auto values = co_await DataService::query_first<Note>(s, cols);
    // When fields are given, the first row comes back as a plain vector of values.
    EXPECT_TRUE(std::holds_alternative<std::vector<km::Value>>(values) &&
                std::get<std::vector<km::Value>>(values) == std::vector<km::Value>{km::Value("n01")});
    co_await s.close();
  }(*engine_));
}

TEST_F(Store, BadPagingAndOrderingFailBeforeAnySql) {
  seed(1);
  run([](sql::AsyncEngine& e) -> Task<void> {
    sql::AsyncSession s(e);
    QueryRequest q;
    // A negative page is refused by validation.
    q.page = -1;
    q.size = 10;
    bool refused = false;
    try {
      co_await DataService::query<Note>(s, q);
    } catch (const km::ValidationError&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
    // With offset (page - 1) * size, this page and a size of 2 give 2^63, one past the int64_t
    // range, and validation refuses it.
    q.page = std::int64_t{4611686018427387905};
    q.size = 2;
    refused = false;
    try {
      co_await DataService::query<Note>(s, q);
    } catch (const km::ValidationError&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
    // An ordering field that is not a column is refused with ValueError.
    QueryRequest o = QueryRequest::from_json(json::parse(R"({"orderby":[{"field":"id; DELETE FROM note"}]})"));
    refused = false;
    try {
      co_await DataService::query<Note>(s, o);
    } catch (const korvantis::ValueError&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
    // The session needs no rollback, so none of the three requests reached the database with a
    // failing statement.
    EXPECT_FALSE(s.needs_rollback());
    co_await s.close();
  }(*engine_));
  // The seeded row is still there.
  EXPECT_EQ(stored(), 1);
}

}  // namespace
}  // namespace korvantis_core
