// Nothing refers to this file: only its registration keeps it.
#include <memory>

#include <korvantis/modules/module.hpp>

#include "shapes.hpp"

KORVANTIS_MODULE("static_lib.kept", [](korvantis::modules::Module& m) {
  auto shape = std::make_shared<korvantis::modules::testing::Shape>();
  shape->corners = 4;
  m.bind("square", shape);
});
