#pragma once

// Classes shared by the test program and the plug-ins it opens, so their
// class entries are one per process.

#include <string>

#include <korvantis/modules/class_info.hpp>

namespace korvantis::modules::testing {

struct Named {
  virtual ~Named() = default;
  std::string label;
};

struct Shape {
  virtual ~Shape() = default;
  int corners = 0;
};

/// Two bases, so a Shape lies at an offset inside a Tile.
struct Tile : Named, Shape {
  int size = 0;
};

KORVANTIS_DECLARE_CLASS(Named);
KORVANTIS_DECLARE_CLASS(Shape);
KORVANTIS_DECLARE_CLASS(Tile);

}  // namespace korvantis::modules::testing
