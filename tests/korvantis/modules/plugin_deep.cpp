/*
 * Registers module plug.sub.deep, binding a shared Named object labelled deep under named.
 */
#include <memory>

#include <korvantis/modules/module.hpp>

#include "shapes.hpp"

KORVANTIS_MODULE("plug.sub.deep", [](korvantis::modules::Module& m) {
  auto named = std::make_shared<korvantis::modules::testing::Named>();
  named->label = "deep";
  m.bind("named", named);
});
