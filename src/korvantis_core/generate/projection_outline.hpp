#pragma once

#include <korvantis_core/generate/entity_outline.hpp>
#include <korvantis_core/generate/slot_outline.hpp>

namespace korvantis_core {

/// Metadata of one view: a table model whose columns come from reflecting
/// the view as a table, whose first column is its key, and whose two
/// framework import lines are fixed.
class MetaView : public MetaTable {
 public:
  explicit MetaView(const MetaTableArgs& args);

  std::vector<MetaColumnPtr> get_columns() override;
  std::string get_import_korvantis_core() const override;
  std::string get_import_sqlmodel() const override;

 protected:
  bool key_factories() const override { return false; }
};

}  // namespace korvantis_core
