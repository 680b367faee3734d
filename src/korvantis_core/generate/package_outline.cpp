#include <korvantis_core/generate/package_outline.hpp>

#include <korvantis/modules/register.hpp>

KORVANTIS_MODULE("korvantis_core.generate.package_outline", [](korvantis::modules::Module&) {});
