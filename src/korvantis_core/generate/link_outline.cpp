#include <korvantis_core/generate/link_outline.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <korvantis/base/ascii.hpp>
#include <korvantis/modules/register.hpp>

namespace korvantis_core {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 19> irregular_plurals{{
    {"person", "people"},   {"child", "children"},   {"man", "men"},
    {"woman", "women"},     {"foot", "feet"},        {"tooth", "teeth"},
    {"mouse", "mice"},      {"goose", "geese"},      {"ox", "oxen"},
    {"focus", "foci"},      {"criterion", "criteria"}, {"phenomenon", "phenomena"},
    {"datum", "data"},      {"analysis", "analyses"}, {"thesis", "theses"},
    {"crisis", "crises"},   {"index", "indices"},    {"matrix", "matrices"},
    {"vertex", "vertices"},
}};

constexpr std::array<std::string_view, 5> special_endings{"s", "x", "z", "sh", "ch"};

}  // namespace

std::string MetaForeignColumn::get_property_name(std::string_view source) {
  if (source.ends_with("_id")) source.remove_suffix(3);
  return std::string(source);
}

std::string MetaForeignColumn::get_plural_name(std::string_view source) const {
  if (source.starts_with("t_")) source.remove_prefix(2);
  if (source.starts_with("v_")) source.remove_prefix(2);
  std::string prefix_name;
  std::string entity_name;
  auto cut = source.rfind('_');
  if (cut == std::string_view::npos) {
    prefix_name = entity_name = std::string(source);
  } else {
    prefix_name = std::string(source.substr(0, cut));
    entity_name = std::string(source.substr(cut + 1));
  }
  if (prefix_name == entity_name) {
    prefix_name.clear();
  } else {
    prefix_name += "_";
  }
  return prefix_name + _make_plural_entity(entity_name);
}

std::string MetaForeignColumn::_make_plural_entity(std::string_view entity_name) {
  std::string word(entity_name);
  const std::string lower = korvantis::ascii::to_lower(word);
  for (const auto& [singular, plural] : irregular_plurals) {
    if (lower == singular) return std::string(plural);
  }
  for (auto ending : special_endings) {
    if (word.ends_with(ending)) return word + "es";
  }
  if (word.ends_with("y") && word.size() > 1 &&
      std::string_view("aeiou").find(word[word.size() - 2]) == std::string_view::npos) {
    return word.substr(0, word.size() - 1) + "ies";
  }
  if (word.ends_with("f")) return word.substr(0, word.size() - 1) + "ves";
  if (word.ends_with("fe")) return word.substr(0, word.size() - 2) + "ves";
  return word + "s";
}

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.generate.link_outline", [](korvantis::modules::Module&) {});
