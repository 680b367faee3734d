#include <korvantis/sql/detail/identity.hpp>

#include <gtest/gtest.h>

#include <korvantis/model/model.hpp>

namespace km = korvantis::model;

namespace identity_test {
struct First {
  KORVANTIS_MODEL(First, (std::int64_t, id, .primary_key()))
};
struct Second {
  KORVANTIS_MODEL(Second, (std::int64_t, id, .primary_key()))
};
}  // namespace identity_test

namespace korvantis::sql::detail {
namespace {

Column key_column(std::string name, TypeKind kind) {
  Column c;
  c.name = std::move(name);
  c.type.kind = kind;
  c.primary_key = true;
  return c;
}

Column plain_column(std::string name) {
  Column c;
  c.name = std::move(name);
  return c;
}

// A row as a driver returns it and the key values a caller passes to get():
// the session finds a loaded object again only when both give the same key.
struct SameRowCase {
  std::string name;
  std::vector<Column> columns;
  Row row;
  std::vector<km::Value> key;
};

class RowAndKeyValues : public ::testing::TestWithParam<SameRowCase> {};

TEST_P(RowAndKeyValues, GiveOneIdentityKey) {
  const auto& c = GetParam();
  Table table("t", c.columns);
  EXPECT_EQ(row_key(table, c.row.data(), c.row.size()), identity_key(table, c.key));
}

INSTANTIATE_TEST_SUITE_P(
    All, RowAndKeyValues,
    ::testing::Values(
        SameRowCase{"BigInteger", {key_column("id", TypeKind::kBigInteger)}, {std::int64_t{7}}, {km::Value(7)}},
        SameRowCase{"KeyAfterOtherColumns",
                    {plain_column("name"), key_column("id", TypeKind::kInteger)},
                    {std::string("x"), std::int64_t{7}},
                    {km::Value(7)}},
        SameRowCase{"IntegerAsText", {key_column("id", TypeKind::kInteger)}, {std::string("7")}, {km::Value(7)}},
        SameRowCase{"Text", {key_column("code", TypeKind::kString)}, {std::string("ab")}, {km::Value("ab")}},
        // SQLite gives booleans and whole REALs back as integers.
        SameRowCase{"BooleanAsInteger", {key_column("flag", TypeKind::kBoolean)}, {std::int64_t{1}}, {km::Value(true)}},
        SameRowCase{"BooleanAsText", {key_column("flag", TypeKind::kBoolean)}, {std::string("t")}, {km::Value(true)}},
        SameRowCase{"DoubleAsInteger", {key_column("x", TypeKind::kDouble)}, {std::int64_t{2}}, {km::Value(2.0)}},
        SameRowCase{"DateTimeText",
                    {key_column("at", TypeKind::kDateTime)},
                    {std::string("2024-01-02 03:04:05")},
                    {km::Value(km::DateTime::parse("2024-01-02T03:04:05"))}},
        SameRowCase{"Composite",
                    {key_column("a", TypeKind::kBigInteger), plain_column("v"), key_column("b", TypeKind::kText)},
                    {std::int64_t{1}, std::string("v"), std::string("b")},
                    {km::Value(1), km::Value("b")}}),
    [](const auto& info) { return info.param.name; });

// Key values of different rows never share a key.
struct DistinctCase {
  std::string name;
  std::vector<Column> columns;
  std::vector<km::Value> a;
  std::vector<km::Value> b;
};

class DistinctRows : public ::testing::TestWithParam<DistinctCase> {};

TEST_P(DistinctRows, GetDistinctKeys) {
  const auto& c = GetParam();
  Table table("t", c.columns);
  EXPECT_NE(identity_key(table, c.a), identity_key(table, c.b));
}

INSTANTIATE_TEST_SUITE_P(
    All, DistinctRows,
    ::testing::Values(
        DistinctCase{"TextSplitDifferently",
                     {key_column("a", TypeKind::kText), key_column("b", TypeKind::kText)},
                     {km::Value("ab"), km::Value("c")},
                     {km::Value("a"), km::Value("bc")}},
        DistinctCase{"EmptyAndNull", {key_column("a", TypeKind::kText)}, {km::Value("")}, {km::Value()}},
        DistinctCase{"TextOfTheNumber", {key_column("a", TypeKind::kText)}, {km::Value(1)}, {km::Value("1")}},
        DistinctCase{"NullAndZero", {key_column("a", TypeKind::kBigInteger)}, {km::Value(0)}, {km::Value()}}),
    [](const auto& info) { return info.param.name; });

TEST(IdentityMap, KeepsModelsApartAndFindsByView) {
  NodePools pools;
  auto map = make_identity_map<int>(pools);
  const auto* first = &identity_test::First::korvantis_meta();
  const auto* second = &identity_test::Second::korvantis_meta();
  Table table("t", {key_column("id", TypeKind::kBigInteger)});
  const std::vector<km::Value> seven{km::Value(7)};
  auto key = identity_key(table, seven);
  map.emplace(IdKey{first, key}, 1);
  map.emplace(IdKey{second, key}, 2);

  ASSERT_EQ(map.size(), 2u);
  auto a = map.find(IdView{first, key});
  auto b = map.find(IdView{second, key});
  ASSERT_NE(a, map.end());
  ASSERT_NE(b, map.end());
  EXPECT_EQ(a->second, 1);
  EXPECT_EQ(b->second, 2);
  const std::vector<km::Value> eight{km::Value(8)};
  EXPECT_EQ(map.find(IdView{first, identity_key(table, eight)}), map.end());
}

}  // namespace
}  // namespace korvantis::sql::detail
