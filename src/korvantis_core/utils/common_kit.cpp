// The module's registration. CoreUtil itself lives in json_writer.cpp,
// json_reader.cpp and project_paths.cpp.
#include <korvantis_core/utils/common_kit.hpp>

#include <korvantis/modules/register.hpp>

KORVANTIS_MODULE("korvantis_core.utils.common_kit", [](korvantis::modules::Module&) {});
