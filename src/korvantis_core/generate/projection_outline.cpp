#include <korvantis_core/generate/projection_outline.hpp>

#include <korvantis/base/errors.hpp>
#include <korvantis/modules/register.hpp>

namespace korvantis_core {

MetaView::MetaView(const MetaTableArgs& args) : MetaTable(args, Deferred{}) { _build(args.parent_foreign_keys); }

std::vector<MetaColumnPtr> MetaView::get_columns() {
  std::vector<MetaColumnPtr> result;
  for (const auto& d : inspector->reflect_columns(table_or_view_name, schema_name)) {
    bool first = result.empty();
    if (!d.value_type) {
      throw korvantis::ValueError("column type without a value type: view \"" + table_or_view_name + "\", column \"" +
                                  d.name + "\", type \"" + d.type + "\"");
    }
    result.push_back(std::make_shared<MetaColumn>(MetaColumn{
        .name = d.name,
        .type = field_type(d),
        .sa_type = column_type(d, first),
        .nullable = d.nullable,
        .is_primary = first,
        .comment = first ? std::optional<std::string>("无主键-第一个为主键") : d.comment,
    }));
  }
  assign_field_names(result);
  return result;
}

std::string MetaView::get_import_korvantis_core() const { return "from korvantis_core import BaseResponse"; }

std::string MetaView::get_import_sqlmodel() const { return "from sqlmodel import Field"; }

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.generate.projection_outline", [](korvantis::modules::Module&) {});
