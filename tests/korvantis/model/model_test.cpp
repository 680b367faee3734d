#include <korvantis/model/model.hpp>

#include <atomic>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace km = korvantis::model;
namespace json = boost::json;

namespace shop {

std::atomic<std::int64_t> next_id{100};
std::int64_t new_id() { return next_id++; }

struct Address {
  KORVANTIS_MODEL(Address,
      (std::string, city, .min_length(1)),
      (std::optional<std::string>, street))
};

struct Sample {
  KORVANTIS_MODEL(Sample,
      (std::int64_t, id, .ge(1)),
      (std::int32_t, small, .default_value(0)),
      (std::int16_t, tiny, .default_value(0)),
      (bool, active, .default_value(true)),
      (double, score, .default_value(0.0).gt(0.0).lt(100)),
      (std::string, name, .min_length(2).max_length(5)),
      (std::optional<std::string>, code, .pattern("^[A-Z]{3}$")),
      (std::optional<std::string>, email, .email()),
      (std::optional<std::string>, site, .url()),
      (std::optional<std::string>, color, .allowed({"red", "green"})),
      (std::optional<std::int64_t>, mode, .literal({1, 2})),
      (std::optional<std::int64_t>, level, .le(10)),
      (std::optional<km::Decimal>, price, .max_digits(5).decimal_places(2)),
      (std::optional<km::DateTime>, at),
      (std::optional<km::Date>, day),
      (std::optional<km::Time>, clock),
      (std::optional<km::Bytes>, blob),
      (std::optional<json::value>, extra),
      (std::optional<Address>, address),
      (std::vector<std::string>, tags, .default_value({}).max_length(3).min_length(0)),
      (std::vector<Address>, places, .default_value({})),
      (std::optional<std::string>, upper, .validator([](std::string& s) {
         if (s.empty()) throw korvantis::ValueError("must not be empty");
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       })))
};

std::int64_t make_id() { return new_id(); }

struct AuthUser {
  KORVANTIS_TABLE(.name = "auth_user", .schema = "auth", .comment = "users", .registry = "Auth")
  KORVANTIS_MODEL(AuthUser,
      (std::int64_t, auth_user_id, .primary_key().default_factory(&make_id).comment("key")),
      (std::string, username, .max_length(32).unique().index()),
      (std::optional<std::int64_t>, role_id, .foreign_key("auth.auth_role.auth_role_id")),
      (std::optional<km::Decimal>, balance, .column(km::col::Numeric(10, 2))),
      (bool, is_active, .default_value(true).server_default("true")),
      (std::optional<km::DateTime>, last_login))
};

struct Guarded {
  KORVANTIS_MODEL(Guarded,
      (std::int64_t, status, .validator([](std::int64_t& v) {
         if (v != 1) throw km::FieldError("enum", "Input should be 1", json::object{{"expected", "1"}});
       })))
};

struct UserIn {
  KORVANTIS_MODEL(UserIn, (std::string, username), (std::optional<std::int64_t>, role_id))
};

}  // namespace shop

namespace {

json::value J(std::string_view text) { return json::parse(text); }

const char* kValidSample = R"({"id": 1, "name": "abc"})";

TEST(Model, DeclaresMetadataInFieldOrder) {
  const km::ModelMeta& m = km::meta<shop::Sample>();
  EXPECT_EQ(m.name(), "Sample");
  EXPECT_EQ(km::type_name<shop::Address>(), "Address");
  ASSERT_EQ(m.fields().size(), 22u);
  EXPECT_EQ(m.fields()[0].name, "id");
  EXPECT_EQ(m.fields()[21].name, "upper");
  const km::FieldInfo* name = m.field("name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->kind, km::FieldKind::kString);
  EXPECT_TRUE(name->required);
  EXPECT_EQ(name->constraints.max_length, 5u);
  EXPECT_FALSE(m.field("code")->required);
  EXPECT_TRUE(m.field("code")->is_optional);
  EXPECT_EQ(m.field("places")->kind, km::FieldKind::kList);
  EXPECT_EQ(m.field("places")->element_kind, km::FieldKind::kModel);
  EXPECT_EQ(m.field("places")->nested(), &km::meta<shop::Address>());
  EXPECT_FALSE(m.is_table());
  EXPECT_EQ(m.field("nope"), nullptr);
}

TEST(Model, DeclaresTableOptions) {
  const km::ModelMeta& m = km::meta<shop::AuthUser>();
  ASSERT_TRUE(m.is_table());
  EXPECT_EQ(m.table()->name, "auth_user");
  EXPECT_EQ(m.table()->registry, "Auth");
  EXPECT_EQ(m.schema(), "auth");
  auto keys = m.primary_key();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0]->name, "auth_user_id");
  EXPECT_FALSE(keys[0]->column.nullable);
  EXPECT_EQ(keys[0]->column.type.kind, km::ColumnKind::kBigInteger);
  EXPECT_EQ(keys[0]->column.comment, "key");
  const km::FieldInfo* username = m.field("username");
  EXPECT_EQ(username->column.type, km::col::String(32));
  EXPECT_TRUE(username->column.unique);
  EXPECT_TRUE(username->column.index);
  EXPECT_FALSE(username->column.nullable);
  EXPECT_EQ(m.field("role_id")->column.foreign_key, "auth.auth_role.auth_role_id");
  EXPECT_TRUE(m.field("role_id")->column.nullable);
  EXPECT_EQ(m.field("balance")->column.type, km::col::Numeric(10, 2));
  EXPECT_EQ(m.field("is_active")->column.server_default, "true");
  EXPECT_EQ(m.field("is_active")->default_value, km::Value(true));
  EXPECT_EQ(m.field("last_login")->column.type.kind, km::ColumnKind::kDateTime);
  ASSERT_TRUE(keys[0]->default_factory);
  EXPECT_EQ(keys[0]->default_factory().kind(), km::ValueKind::kInt);
}

TEST(Model, SchemaChangesAtRunTime) {
  const km::ModelMeta& m = km::meta<shop::AuthUser>();
  m.set_schema(std::nullopt);
  EXPECT_EQ(m.schema(), std::nullopt);
  EXPECT_EQ(m.table()->schema, "auth");  // the declaration stays
  m.set_schema("auth");
}

TEST(Model, DefaultConstructionHoldsDeclaredDefaults) {
  shop::AuthUser u;
  EXPECT_TRUE(u.is_active);
  EXPECT_EQ(u.auth_user_id, 0);  // factories run on validation and make()
  shop::AuthUser made = km::make<shop::AuthUser>();
  EXPECT_GE(made.auth_user_id, 100);
  EXPECT_FALSE(km::fields_set(made).any());
}

TEST(Model, ValidatesAndTracksSetFields) {
  auto u = km::validate<shop::AuthUser>(J(R"({"username": "ann", "last_login": "2024-05-06 07:08:09"})"));
  EXPECT_EQ(u.username, "ann");
  EXPECT_GE(u.auth_user_id, 100);
  EXPECT_TRUE(u.is_active);
  ASSERT_TRUE(u.last_login);
  EXPECT_EQ(u.last_login->iso(), "2024-05-06T07:08:09");
  EXPECT_TRUE(km::is_set(u, "username"));
  EXPECT_FALSE(km::is_set(u, "auth_user_id"));
  EXPECT_EQ(json::serialize(km::dump(u, {.exclude_unset = true})),
            R"({"username":"ann","last_login":"2024-05-06T07:08:09"})");
  json::object all = km::dump(u);
  EXPECT_EQ(all.size(), 6u);
  EXPECT_EQ(all.at("role_id"), nullptr);
  EXPECT_EQ(km::dump(u, {.exclude_none = true}).size(), 4u);
  EXPECT_THROW(km::is_set(u, "nope"), korvantis::KeyError);
}

TEST(Model, DumpOptionsReachNestedModels) {
  auto s = km::validate<shop::Sample>(
      J(R"({"id": 1, "name": "abc", "address": {"city": "Oslo"}, "places": [{"city": "Rome"}]})"));
  EXPECT_EQ(json::serialize(km::dump(s, {.exclude_unset = true})),
            R"({"id":1,"name":"abc","address":{"city":"Oslo"},"places":[{"city":"Rome"}]})");
  json::object no_none = km::dump(s, {.exclude_none = true});
  EXPECT_EQ(json::serialize(no_none.at("places")), R"([{"city":"Rome"}])");
  EXPECT_FALSE(no_none.contains("code"));
}

TEST(Model, WritesEveryTypeBack) {
  auto s = km::validate<shop::Sample>(J(R"({
    "id": 7, "small": -5, "tiny": 3, "active": false, "score": 1.5, "name": "abcd", "code": "ABC",
    "email": "a.b@example.com", "site": "https://example.com/x", "color": "red", "mode": 2, "level": 10,
    "price": "12.30", "at": "2024-01-02T03:04:05.000006", "day": "2024-01-02", "clock": "03:04",
    "blob": "raw", "extra": {"k": [1, 2]}, "address": {"city": "Oslo"}, "tags": ["a"],
    "places": [{"city": "Rome", "street": "Via"}], "upper": "shout"})"));
  EXPECT_EQ(s.upper, "SHOUT");
  EXPECT_EQ(s.price->text(), "12.30");
  EXPECT_EQ(json::serialize(km::to_json(s)),
            R"({"id":7,"small":-5,"tiny":3,"active":false,"score":1.5E0,"name":"abcd","code":"ABC",)"
            R"("email":"a.b@example.com","site":"https://example.com/x","color":"red","mode":2,"level":10,)"
            R"("price":"12.30","at":"2024-01-02T03:04:05.000006","day":"2024-01-02","clock":"03:04:00",)"
            R"("blob":"raw","extra":{"k":[1,2]},"address":{"city":"Oslo","street":null},"tags":["a"],)"
            R"("places":[{"city":"Rome","street":"Via"}],"upper":"SHOUT"})");
  // The written form validates back to the same output.
  auto again = km::validate<shop::Sample>(km::to_json(s));
  EXPECT_EQ(km::to_json(again), km::to_json(s));
}

struct BadCase {
  std::string name;
  std::string patch;  // merged into a valid sample
  std::string type;
  std::string loc;    // loc items joined by "."
  std::string ctx = "{}";
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class ValidateBad : public ::testing::TestWithParam<BadCase> {};

std::string join_loc(const km::ErrorDetail& e) {
  std::string out;
  for (const auto& item : e.loc) {
    if (!out.empty()) out += ".";
    if (auto* s = std::get_if<std::string>(&item)) {
      out += *s;
    } else {
      out += std::to_string(std::get<std::int64_t>(item));
    }
  }
  return out;
}

TEST_P(ValidateBad, ReportsTheError) {
  json::object input = J(kValidSample).as_object();
  const json::value patch = J(GetParam().patch);
  for (const auto& kv : patch.as_object()) {
    if (kv.value().is_string() && kv.value().as_string() == "<drop>") {
      input.erase(kv.key());
    } else {
      input[kv.key()] = kv.value();
    }
  }
  try {
    km::validate<shop::Sample>(input);
    FAIL() << "no error";
  } catch (const km::ValidationError& e) {
    ASSERT_EQ(e.details().size(), 1u) << e.what();
    const km::ErrorDetail& d = e.details()[0];
    EXPECT_EQ(d.type, GetParam().type) << e.what();
    EXPECT_EQ(join_loc(d), GetParam().loc);
    EXPECT_EQ(json::serialize(d.ctx), GetParam().ctx) << d.msg;
    EXPECT_FALSE(d.msg.empty());
    EXPECT_EQ(e.title(), "Sample");
  }
}

const BadCase kBadCases[] = {
    {"Missing", R"({"name": "<drop>"})", "missing", "name"},
    {"StringType", R"({"name": 12})", "string_type", "name"},
    {"NullForRequired", R"({"name": null})", "string_type", "name"},
    {"TooShort", R"({"name": "a"})", "string_too_short", "name", R"({"min_length":2})"},
    {"TooLongCountsCodePoints", R"({"name": "中文中文中文"})", "string_too_long", "name", R"({"max_length":5})"},
    {"Pattern", R"({"code": "abc"})", "string_pattern_mismatch", "code", R"({"pattern":"^[A-Z]{3}$"})"},
    {"IntType", R"({"id": "one"})", "int_type", "id"},
    {"IntFromBool", R"({"id": true})", "int_type", "id"},
    {"IntFraction", R"({"id": 1.5})", "int_from_float", "id"},
    {"IntPast64Bits", R"({"id": 18446744073709551615})", "less_than_equal", "id", R"({"le":9223372036854775807})"},
    {"IntHuge", R"({"id": 1e30})", "less_than_equal", "id", R"({"le":9223372036854775807})"},
    {"Int32Range", R"({"small": 2147483648})", "less_than_equal", "small", R"({"le":2147483647})"},
    {"Int16Range", R"({"tiny": -32769})", "greater_than_equal", "tiny", R"({"ge":-32768})"},
    {"GreaterEqual", R"({"id": 0})", "greater_than_equal", "id", R"({"ge":1})"},
    {"GreaterThan", R"({"score": 0})", "greater_than", "score", R"({"gt":0E0})"},
    {"LessThan", R"({"score": 100})", "less_than", "score", R"({"lt":100})"},
    {"LessEqual", R"({"level": 11})", "less_than_equal", "level", R"({"le":10})"},
    {"FloatType", R"({"score": "1"})", "float_type", "score"},
    {"BoolType", R"({"active": 1})", "bool_type", "active"},
    {"Enum", R"({"color": "blue"})", "enum", "color", R"({"expected":"'red' or 'green'"})"},
    {"Literal", R"({"mode": 3})", "literal_error", "mode", R"({"expected":"1 or 2"})"},
    {"Email", R"({"email": "no-at-sign"})", "value_error.email", "email",
     R"({"reason":"An email address must have an @-sign."})"},
    {"Url", R"({"site": "example.com"})", "url_parsing", "site", R"({"error":"relative URL without a base"})"},
    {"DecimalParsing", R"({"price": "1.2.3"})", "decimal_parsing", "price"},
    {"DecimalDigits", R"({"price": "12345.6"})", "decimal_max_digits", "price", R"({"max_digits":5})"},
    {"DecimalPlaces", R"({"price": "1.234"})", "decimal_max_places", "price", R"({"decimal_places":2})"},
    {"DateTimeParsing", R"({"at": "2024-02-30 10:00"})", "datetime_parsing", "at",
     R"({"error":"day value is outside expected range"})"},
    {"DateTimeType", R"({"at": 5})", "datetime_type", "at"},
    {"DateParsing", R"({"day": "2024/01/01"})", "date_parsing", "day",
     R"({"error":"invalid date separator, expected `-`"})"},
    {"TimeParsing", R"({"clock": "9am"})", "time_parsing", "clock", R"({"error":"invalid character in hour"})"},
    {"BytesType", R"({"blob": 1})", "bytes_type", "blob"},
    {"NestedModelType", R"({"address": [1]})", "model_type", "address", R"({"class_name":"Address"})"},
    {"NestedMissing", R"({"address": {}})", "missing", "address.city"},
    {"ListType", R"({"tags": {"a": 1}})", "list_type", "tags"},
    {"ListItem", R"({"tags": ["a", 2]})", "string_type", "tags.1"},
    {"ListTooLong", R"({"tags": ["a", "b", "c", "d"]})", "too_long", "tags",
     R"({"field_type":"List","max_length":3,"actual_length":4})"},
    {"ListOfModels", R"({"places": [{"city": "x"}, {"city": ""}]})", "string_too_short", "places.1.city",
     R"({"min_length":1})"},
    {"Validator", R"({"upper": ""})", "value_error", "upper", R"({"error":"must not be empty"})"},
};

INSTANTIATE_TEST_SUITE_P(All, ValidateBad, ::testing::ValuesIn(kBadCases),
                         [](const auto& info) { return info.param.name; });

// A JSON body's integer given as text, as records give 64-bit ids back:
// decimal digits after one optional sign; anything else is int_type.
struct IntegerTextCase {
  std::string name;
  std::string field;
  std::string text;
  std::string type;  // the error's type; empty: accepted
  std::int64_t value = 0;
  std::string ctx = "{}";
};

class BodyIntegerText : public ::testing::TestWithParam<IntegerTextCase> {};

TEST_P(BodyIntegerText, IsReadAsTheIntegerOrRefused) {
  const IntegerTextCase& c = GetParam();
  json::object input{{"id", 1}, {"name", "abc"}};
  input[c.field] = json::string(c.text);
  try {
    const json::object out = km::dump(km::validate<shop::Sample>(input));
    EXPECT_TRUE(c.type.empty()) << "accepted " << c.text;
    EXPECT_EQ(out.at(c.field), json::value(c.value));
  } catch (const km::ValidationError& e) {
    ASSERT_FALSE(c.type.empty()) << e.what();
    ASSERT_EQ(e.details().size(), 1u) << e.what();
    EXPECT_EQ(e.details()[0].type, c.type);
    EXPECT_EQ(join_loc(e.details()[0]), c.field);
    EXPECT_EQ(json::serialize(e.details()[0].ctx), c.ctx);
  }
}

const IntegerTextCase kIntegerTextCases[] = {
    {"SnowflakeId", "id", "391096190634037248", "", 391096190634037248},
    {"Largest", "id", "9223372036854775807", "", INT64_MAX},
    {"PlusSign", "id", "+7", "", 7},
    {"LeadingZeros", "id", "007", "", 7},
    {"Negative", "small", "-12", "", -12},
    {"NegativeZero", "tiny", "-0", "", 0},
    {"PastSigned64Bits", "id", "9223372036854775808", "less_than_equal", 0, R"({"le":9223372036854775807})"},
    {"FarPast64Bits", "id", "123456789012345678901234567890", "less_than_equal", 0, R"({"le":9223372036854775807})"},
    {"BelowSigned64Bits", "level", "-9223372036854775809", "greater_than_equal", 0,
     R"({"ge":-9223372036854775808})"},
    {"PastInt32", "small", "2147483648", "less_than_equal", 0, R"({"le":2147483647})"},
    {"BelowInt16", "tiny", "-32769", "greater_than_equal", 0, R"({"ge":-32768})"},
    {"FieldBoundStillHolds", "id", "0", "greater_than_equal", 0, R"({"ge":1})"},
    {"FieldLimitStillHolds", "level", "11", "less_than_equal", 0, R"({"le":10})"},
    {"Empty", "id", "", "int_type"},
    {"SignOnly", "id", "-", "int_type"},
    {"TwoSigns", "id", "+-1", "int_type"},
    {"DoubleMinus", "id", "--1", "int_type"},
    {"LeadingBlank", "id", " 7", "int_type"},
    {"TrailingBlank", "id", "7 ", "int_type"},
    {"BlankAfterSign", "id", "- 7", "int_type"},
    {"Fraction", "id", "1.0", "int_type"},
    {"Exponent", "id", "1e3", "int_type"},
    {"DigitSeparator", "id", "1_000", "int_type"},
    {"Hexadecimal", "id", "0x10", "int_type"},
    {"FullWidthDigit", "id", "\xef\xbc\x97", "int_type"},
    {"TrailingNul", "id", std::string("7\0", 2), "int_type"},
};

INSTANTIATE_TEST_SUITE_P(All, BodyIntegerText, ::testing::ValuesIn(kIntegerTextCases),
                         [](const auto& info) { return info.param.name; });

TEST(Model, ListsEveryErrorInFieldOrder) {
  try {
    km::validate<shop::Sample>(J(R"({"id": "x", "score": -1, "tags": [1, 2]})"));
    FAIL();
  } catch (const km::ValidationError& e) {
    ASSERT_EQ(e.details().size(), 5u) << e.what();
    EXPECT_EQ(e.details()[0].type, "int_type");
    EXPECT_EQ(e.details()[1].type, "greater_than");
    EXPECT_EQ(e.details()[2].type, "missing");
    EXPECT_EQ(join_loc(e.details()[3]), "tags.0");
    EXPECT_EQ(join_loc(e.details()[4]), "tags.1");
    EXPECT_EQ(std::string(e.what()).substr(0, 30), "5 validation errors for Sample");
    json::array errors = e.errors();
    EXPECT_EQ(errors[0].at("loc"), (json::array{"id"}));
    EXPECT_EQ(errors[0].at("msg"), "Input should be a valid integer");
    EXPECT_EQ(errors[4].at("loc"), (json::array{"tags", 1}));
  }
}

TEST(Model, RefusesInputThatIsNotAnObject) {
  for (const char* text : {"[]", "1", "\"x\"", "null"}) {
    try {
      km::validate<shop::Sample>(J(text));
      FAIL() << text;
    } catch (const km::ValidationError& e) {
      ASSERT_EQ(e.details().size(), 1u);
      EXPECT_EQ(e.details()[0].type, "model_type");
      EXPECT_TRUE(e.details()[0].loc.empty());
    }
  }
}

TEST(Model, ReadsTextParametersOnlyWhenAsked) {
  json::value in = J(R"({"id": " 12 ", "name": "abc", "active": "yes", "score": "2.5"})");
  EXPECT_THROW(km::validate<shop::Sample>(in), km::ValidationError);
  auto s = km::validate<shop::Sample>(in, {.from_text = true});
  EXPECT_EQ(s.id, 12);
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.score, 2.5);
  try {
    km::validate<shop::Sample>(J(R"({"id": "12x", "name": "abc", "active": "maybe"})"), {.from_text = true});
    FAIL();
  } catch (const km::ValidationError& e) {
    ASSERT_EQ(e.details().size(), 2u);
    EXPECT_EQ(e.details()[0].type, "int_parsing");
    EXPECT_EQ(e.details()[1].type, "bool_parsing");
  }
}

TEST(Model, ReadsListsOfTextParameters) {
  json::value in = J(R"({"id": "3", "name": "abc", "tags": ["x", "y"]})");
  auto s = km::validate<shop::Sample>(in, {.from_text = true});
  EXPECT_EQ(s.id, 3);
  EXPECT_EQ(s.tags.size(), 2u);
}

TEST(Model, NarrowIntegersRefuseOutOfRangeValues) {
  shop::Sample s;
  const km::FieldInfo& tiny = *km::meta<shop::Sample>().field("tiny");
  tiny.set(&s, km::Value(-32768));
  EXPECT_EQ(s.tiny, -32768);
  EXPECT_THROW(tiny.set(&s, km::Value(40000)), korvantis::ValueError);
  EXPECT_THROW(tiny.set(&s, km::Value(1.5)), korvantis::ValueError);
  EXPECT_EQ(s.tiny, -32768);
}

TEST(Model, CustomValidatorMayReportItsOwnType) {
  try {
    km::validate<shop::Guarded>(J(R"({"status": 3})"));
    FAIL();
  } catch (const km::ValidationError& e) {
    EXPECT_EQ(e.details()[0].type, "enum");
    EXPECT_EQ(e.details()[0].ctx.at("expected"), "1");
  }
}

TEST(Model, BuildsFromAnotherModel) {
  auto in = km::validate<shop::UserIn>(J(R"({"username": "bo"})"));
  auto row = km::validate_from<shop::AuthUser>(in, true);
  EXPECT_EQ(row.username, "bo");
  EXPECT_FALSE(km::is_set(row, "role_id"));
  auto full = km::validate_from<shop::AuthUser>(in);
  EXPECT_TRUE(km::is_set(full, "role_id"));
}

TEST(Model, AssignsByNameAndMarksSet) {
  auto u = km::make<shop::AuthUser>();
  km::assign(u, "username", json::value("cy"));
  EXPECT_EQ(u.username, "cy");
  EXPECT_TRUE(km::is_set(u, "username"));
  EXPECT_THROW(km::assign(u, "username", json::value(5)), km::ValidationError);
  EXPECT_EQ(u.username, "cy");
  EXPECT_THROW(km::assign(u, "nickname", json::value("x")), korvantis::ValueError);
}

TEST(Model, GetsAndSetsRuntimeValues) {
  const km::ModelMeta& m = km::meta<shop::AuthUser>();
  shop::AuthUser u;
  const km::FieldInfo& active = *m.field("is_active");
  active.set(&u, km::Value(0));  // a database integer for a boolean
  EXPECT_FALSE(u.is_active);
  EXPECT_TRUE(km::is_set(u, "is_active"));
  EXPECT_THROW(active.set(&u, km::Value(2)), korvantis::ValueError);
  m.field("last_login")->set(&u, km::Value("2024-01-02 03:04:05"));
  EXPECT_EQ(u.last_login->iso(), "2024-01-02T03:04:05");
  m.field("last_login")->set(&u, km::Value());
  EXPECT_FALSE(u.last_login);
  m.field("balance")->set(&u, km::Value(2.5));
  EXPECT_EQ(u.balance->text(), "2.5");
  EXPECT_THROW(m.field("username")->set(&u, km::Value(5)), korvantis::TypeError);
  u.username = "dee";
  EXPECT_EQ(m.field("username")->get(&u), km::Value("dee"));
  EXPECT_EQ(m.field("last_login")->get(&u), km::Value());
  EXPECT_EQ(m.field("username")->get_json(&u), json::value("dee"));
  shop::Sample s;
  km::meta<shop::Sample>().field("tags")->set(&s, km::Value("[\"x\", \"y\"]"));  // JSON stored as text
  EXPECT_EQ(s.tags, (std::vector<std::string>{"x", "y"}));
}

// The plain setter a database read takes must give what set() gives for the
// same value, and leave the member alone where it declines.
TEST(Model, PlainSetterAgreesWithSet) {
  using K = km::Plain::Kind;
  struct Case {
    const char* field;
    km::Plain plain;
    km::Value value;  // the same value as set() takes it
  };
  const Case cases[] = {
      {"id", {.kind = K::kInt, .i = 7}, km::Value(7)},
      {"id", {.kind = K::kBool, .b = true}, km::Value(true)},
      {"id", {.kind = K::kDouble, .d = 2.0}, km::Value(2.0)},
      {"small", {.kind = K::kInt, .i = std::int64_t{1} << 40}, km::Value(std::int64_t{1} << 40)},
      {"tiny", {.kind = K::kInt, .i = -300}, km::Value(-300)},
      {"tiny", {.kind = K::kInt, .i = 40000}, km::Value(40000)},
      {"active", {.kind = K::kInt, .i = 0}, km::Value(0)},
      {"active", {.kind = K::kInt, .i = 2}, km::Value(2)},
      {"active", {.kind = K::kBool, .b = false}, km::Value(false)},
      {"active", {.kind = K::kText, .text = "t"}, km::Value("t")},
      {"score", {.kind = K::kDouble, .d = 2.5}, km::Value(2.5)},
      {"score", {.kind = K::kInt, .i = 3}, km::Value(3)},
      {"score", {.kind = K::kNull}, km::Value()},
      {"name", {.kind = K::kText, .text = "abcdefgh"}, km::Value("abcdefgh")},
      {"name", {.kind = K::kInt, .i = 5}, km::Value(5)},
      {"code", {.kind = K::kText, .text = "xy"}, km::Value("xy")},
      {"code", {.kind = K::kNull}, km::Value()},
      {"mode", {.kind = K::kInt, .i = 9}, km::Value(9)},
      {"mode", {.kind = K::kNull}, km::Value()},
      {"level", {.kind = K::kText, .text = "4"}, km::Value("4")},
  };
  const km::ModelMeta& m = km::meta<shop::Sample>();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + std::to_string(&c - cases));
    const km::FieldInfo& f = *m.field(c.field);
    ASSERT_NE(f.ops.set_plain, nullptr);
    shop::Sample fast, slow;
    fast.code = slow.code = "ABC";
    fast.mode = slow.mode = 1;
    const km::Value before = f.get(&fast);
    if (f.ops.set_plain(&fast, c.plain)) {
      f.ops.set(f, &slow, c.value);
      EXPECT_EQ(f.get(&fast), f.get(&slow));
    } else {
      EXPECT_EQ(f.get(&fast), before);
    }
  }
  // Kinds a database sends as text to parse have none.
  EXPECT_EQ(m.field("price")->ops.set_plain, nullptr);
  EXPECT_EQ(m.field("at")->ops.set_plain, nullptr);
  EXPECT_EQ(m.field("tags")->ops.set_plain, nullptr);
}

TEST(Model, VisitsFieldsGenerically) {
  shop::Address a{.city = "Lima", .street = std::nullopt};
  std::string names;
  km::visit_fields(a, [&](std::string_view name, const auto&) { names += std::string(name) + ";"; });
  EXPECT_EQ(names, "city;street;");
}

TEST(ParseJson, LimitsNesting) {
  EXPECT_NO_THROW(km::parse_json(std::string(10, '[') + std::string(10, ']')));
  try {
    km::parse_json(std::string(100, '[') + std::string(100, ']'));
    FAIL();
  } catch (const km::ValidationError& e) {
    EXPECT_EQ(e.details()[0].type, "json_invalid");
  }
  EXPECT_THROW(km::parse_json("{\"a\": }"), km::ValidationError);
  EXPECT_THROW(km::parse_json("[1]", {.max_depth = 0}), km::ValidationError);
}

}  // namespace
