// A settings document: YAML read into JSON, then the typed settings read from
// its SmartKorvan section. Refusals are ValueError or TypeError.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/value.hpp>

#include <korvantis/base/errors.hpp>
#include <korvantis_core/config/settings_loader.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvantis_core;
  try {
    const auto document = ConfigLoader::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (const auto* o = document.if_object()) {
      if (const auto* section = o->if_contains("SmartKorvan")) (void)AppConfigSetting::from_json(*section);
    }
  } catch (const korvantis::ValueError&) {
  } catch (const korvantis::TypeError&) {
  }
  return 0;
}
