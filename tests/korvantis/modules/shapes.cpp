/*
 * Defines class entries for the shared test types, with Tile deriving from Named and Shape.
 */
#include "shapes.hpp"

namespace korvantis::modules::testing {

KORVANTIS_DEFINE_CLASS(Named, "shapes")
KORVANTIS_DEFINE_CLASS(Shape, "shapes")
KORVANTIS_DEFINE_CLASS(Tile, "shapes", Named, Shape)

}  // namespace korvantis::modules::testing
