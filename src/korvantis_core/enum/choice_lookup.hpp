#pragma once

#include <string_view>

#include <boost/json/fwd.hpp>

#include <korvantis_core/enum/captioned_choices.hpp>

namespace korvantis_core {

/// Checks the enumerated field `field_name` of the request record `data`
/// against `enum_cls` and normalises it in place: given as its value under
/// `field_name`, as its label under `field_name` + "_label", or both (which
/// must agree). Afterwards `field_name` holds the resolved value (null when
/// neither was given) and the label key is gone. Throws korvantis::ValueError
/// naming the field and the allowed values or labels (the replaced failure
/// nested as its cause); `data` is then unchanged.
void choice_lookup_field(boost::json::object& data, std::string_view field_name, const LabelEnumClass& enum_cls);

template <LabelEnumType E>
void choice_lookup_field(boost::json::object& data, std::string_view field_name) {
  choice_lookup_field(data, field_name, E::enum_class());
}

}  // namespace korvantis_core
