#include <korvantis/modules/module.hpp>

#include "shapes.hpp"

namespace {
korvantis::modules::testing::Shape triangle;
}

// The package's own module (plug.so beside the folder plug/).
KORVANTIS_MODULE("plug", [](korvantis::modules::Module& m) {
  triangle.corners = 3;
  m.bind("triangle", triangle);
});
