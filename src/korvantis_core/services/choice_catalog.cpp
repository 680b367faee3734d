/*
 * Implements the non-template EnumService::resolve_field by passing its arguments straight to
 * choice_lookup_field, then registers a module whose setup callback does nothing.
 */
#include <korvantis_core/services/choice_catalog.hpp>

#include <korvantis/modules/register.hpp>

namespace korvantis_core {

void EnumService::resolve_field(boost::json::object& data, std::string_view field_name,
                                const LabelEnumClass& enum_cls) {
  choice_lookup_field(data, field_name, enum_cls);
}

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.services.choice_catalog", [](korvantis::modules::Module&) {});
