/*
 * Tests class metadata and the way Value holds objects, class entries and references. Tile, Named
 * and Shape come from the shared shapes header, and Loose is registered here with its own module
 * name. The checks cover names, modules, base order and derivation, including the implicit root
 * class. They also check that a Value holding an object can be cast to any of its bases with the
 * address adjusted.
 */
#include <korvantis/modules/class_info.hpp>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "shapes.hpp"

namespace korvantis::modules {
namespace {

using testing::Named;
using testing::Shape;
using testing::Tile;

// A class with no bases, registered under an explicit module name.
struct Loose {};
KORVANTIS_DEFINE_CLASS(Loose, "loose.home")

TEST(ClassInfo, RecordsNameHomeAndBases) {
  const ClassInfo& tile = class_of<Tile>();
  EXPECT_EQ(tile.name(), "Tile");
  EXPECT_EQ(tile.module(), "shapes");
  // Bases are listed in declaration order: Named first, then Shape.
  ASSERT_EQ(tile.bases().size(), 2u);
  EXPECT_EQ(tile.bases()[0].info, &class_of<Named>());
  EXPECT_EQ(tile.bases()[1].info, &class_of<Shape>());
  // A const-qualified type maps to the same ClassInfo instance.
  EXPECT_EQ(&class_of<const Tile>(), &tile);
  EXPECT_EQ(class_of<Loose>().name(), "Loose");
  EXPECT_EQ(class_of<Loose>().module(), "loose.home");
}

// Derivation is reflexive, and every registered class derives from the root, even with no declared
// bases.
TEST(ClassInfo, DerivationCountsTheClassItselfAndTheRoot) {
  const ClassInfo& root = ClassInfo::root();
  EXPECT_TRUE(class_of<Tile>().derives_from(class_of<Tile>()));
  EXPECT_TRUE(class_of<Tile>().derives_from(class_of<Shape>()));
  EXPECT_FALSE(class_of<Shape>().derives_from(class_of<Tile>()));
  EXPECT_FALSE(class_of<Loose>().derives_from(class_of<Shape>()));
  EXPECT_TRUE(class_of<Loose>().derives_from(root));
  EXPECT_TRUE(root.derives_from(root));
  // The root derives only from itself, not from its descendants.
  EXPECT_FALSE(root.derives_from(class_of<Loose>()));
  // A standard library type reports the "builtins" module.
  EXPECT_EQ(class_of<std::string>().module(), "builtins");
}

TEST(Value, ObjectsCastThroughEveryBase) {
  auto tile = std::make_shared<Tile>();
  Value value = Value::object(tile);
  EXPECT_FALSE(value.is_class());
  EXPECT_EQ(value.object_class(), &class_of<Tile>());
  // Shape sits after Named inside a Tile: the cast must adjust the address.
  EXPECT_EQ(value.as<Shape>(), static_cast<Shape*>(tile.get()));
  EXPECT_EQ(value.as<Named>(), static_cast<Named*>(tile.get()));
  EXPECT_EQ(value.as<Tile>(), tile.get());
  // Casting to an unrelated class yields nullptr instead of throwing.
  EXPECT_EQ(value.as<Loose>(), nullptr);
  EXPECT_TRUE(value.is_instance_of(class_of<Shape>()));
  EXPECT_TRUE(value.is_instance_of(ClassInfo::root()));
  EXPECT_FALSE(value.is_instance_of(class_of<Loose>()));
}

TEST(Value, ClassEntriesAreInstancesOfTheRootOnly) {
  // The Value holds the ClassInfo itself, not an instance of Tile.
  Value value(class_of<Tile>());
  EXPECT_TRUE(value.is_class());
  EXPECT_EQ(value.as_class(), &class_of<Tile>());
  EXPECT_EQ(value.as<Tile>(), nullptr);
  EXPECT_TRUE(value.is_instance_of(ClassInfo::root()));
  // A class entry counts as an instance of the root only, not of the class it describes.
  EXPECT_FALSE(value.is_instance_of(class_of<Tile>()));
}

TEST(Value, ReferencesShareTheObject) {
  Shape shape;
  // reference() wraps a stack object, and copying the Value shares that same object.
  Value a = Value::reference(shape);
  Value b = a;
  EXPECT_TRUE(a.same(b));
  EXPECT_EQ(b.as<Shape>(), &shape);
  EXPECT_FALSE(a.same(Value::reference(*std::make_unique<Shape>())));
  // A class entry for Shape is not the same as a Shape object.
  EXPECT_FALSE(a.same(Value(class_of<Shape>())));
}

}  // namespace
}  // namespace korvantis::modules
