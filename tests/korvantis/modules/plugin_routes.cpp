/*
 * Registers plug.routes with a Board instance, the Board class, and the triangle member taken from
 * the package module plug.
 */
#include <korvantis/modules/module.hpp>

#include "shapes.hpp"

namespace plugin {

struct Board : korvantis::modules::testing::Tile {};
KORVANTIS_DEFINE_CLASS(Board, "plug.routes", korvantis::modules::testing::Tile)

Board board;

}  // namespace plugin

KORVANTIS_MODULE("plug.routes", [](korvantis::modules::Module& m) {
  plugin::board.corners = 4;
  plugin::board.label = "board";
  m.bind("board", plugin::board);
  m.bind_class<plugin::Board>();
  m.bind_from("plug", "triangle");
});
