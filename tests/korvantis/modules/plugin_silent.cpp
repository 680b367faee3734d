#include <korvantis/modules/register.hpp>

// Built as plug/silent.so but registers another name.
KORVANTIS_MODULE("plug.elsewhere", [](korvantis::modules::Module&) {});
