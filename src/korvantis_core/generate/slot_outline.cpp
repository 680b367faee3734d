#include <korvantis_core/generate/slot_outline.hpp>

#include <korvantis/modules/register.hpp>

KORVANTIS_MODULE("korvantis_core.generate.slot_outline", [](korvantis::modules::Module&) {});
