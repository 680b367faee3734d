// Nothing refers to this library: only its registration keeps it.
#include <memory>

#include <korvantis/modules/module.hpp>

KORVANTIS_MODULE("shared_lib.kept", [](korvantis::modules::Module& m) { m.bind("answer", std::make_shared<int>(42)); });
