#pragma once

#include <string_view>

#include <boost/json/fwd.hpp>

#include <korvantis_core/enum/choice_lookup.hpp>

namespace korvantis_core {

/// The service front of enumerated-field resolution. Stateless.
class EnumService {
 public:
  /// choice_lookup_field(data, field_name, enum_cls), failures unchanged.
  static void resolve_field(boost::json::object& data, std::string_view field_name, const LabelEnumClass& enum_cls);

  template <LabelEnumType E>
  static void resolve_field(boost::json::object& data, std::string_view field_name) {
    resolve_field(data, field_name, E::enum_class());
  }
};

}  // namespace korvantis_core
