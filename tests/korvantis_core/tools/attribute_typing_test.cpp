/*
 * Tests the listing of a model's fields by column kind and the conversion of ISO date-times to
 * plain text. An int64 field counts as a big integer unless its column type says otherwise, as
 * small's does. The conversion drops the fraction and the offset, and refuses any other shape with
 * a ValueError that names the text.
 */
#include <korvantis_core/tools/attribute_typing.hpp>

#include <gtest/gtest.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/model/model.hpp>

namespace km = korvantis::model;

namespace typing {
struct Row {
  KORVANTIS_TABLE(.name = "row")
  KORVANTIS_MODEL(Row,
    (std::int64_t, id, .primary_key()),
    (std::int32_t, count),
    (std::optional<std::int64_t>, ref),
    (std::int64_t, small, .column(km::col::Integer())),
    (std::string, name))
};
}  // namespace typing

namespace korvantis_core {
namespace {

TEST(AttributeTyping, ListsFieldsAndThoseOfTheType) {
  // id and ref are int64 with no column given, so they are big integers, while small's Integer
  // column keeps it out.
  auto [fields, big] = get_class_fields_with_sa_type<typing::Row>(km::ColumnKind::kBigInteger);
  EXPECT_EQ(fields, (std::vector<std::string>{"id", "count", "ref", "small", "name"}));
  EXPECT_EQ(big, (std::vector<std::string>{"id", "ref"}));
  auto [all, text] = get_class_fields_with_sa_type<typing::Row>(km::ColumnKind::kText);
  EXPECT_TRUE(text.empty());
}

TEST(AttributeTyping, ConvertsIsoDateTimes) {
  // The fraction and the +08:00 offset are dropped, not applied, so the clock stays at 07:08:09.
  EXPECT_EQ(convert_datetime_iso_to_standard("2024-05-06T07:08:09.5+08:00"), "2024-05-06 07:08:09");
  EXPECT_EQ(convert_datetime_iso_to_standard("2024-05-06T07:08:09"), "2024-05-06 07:08:09");
}

TEST(AttributeTyping, RefusesOtherTexts) {
  for (const char* bad : {"2024-5-6T07:08:09", "2024-05-06 07:08:09", "2024-05-06T07:08", ""}) {
    try {
      convert_datetime_iso_to_standard(bad);
      FAIL() << bad;
    } catch (const korvantis::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("无法解析时间格式: ") + bad);
    }
  }
}

}  // namespace
}  // namespace korvantis_core
