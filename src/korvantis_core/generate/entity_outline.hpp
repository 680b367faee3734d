#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <korvantis/sql/inspect.hpp>
#include <korvantis_core/generate/link_outline.hpp>
#include <korvantis_core/generate/package_outline.hpp>
#include <korvantis_core/generate/slot_outline.hpp>

namespace korvantis_core {

/// What the generator reads of a database's schema. Every call takes the
/// table name first, then the schema name. An implementation over a live
/// engine is in source_emitter; tests use their own.
class SchemaInspector {
 public:
  virtual ~SchemaInspector() = default;
  virtual std::vector<std::string> get_schema_names() = 0;
  virtual std::vector<std::string> get_table_names(const std::string& schema_name) = 0;
  virtual std::vector<std::string> get_view_names(const std::string& schema_name) = 0;
  virtual std::vector<korvantis::sql::ColumnInfo> get_columns(const std::string& table_name,
                                                              const std::string& schema_name) = 0;
  virtual korvantis::sql::PrimaryKeyInfo get_pk_constraint(const std::string& table_name,
                                                           const std::string& schema_name) = 0;
  virtual std::vector<korvantis::sql::ForeignKeyInfo> get_foreign_keys(const std::string& table_name,
                                                                       const std::string& schema_name) = 0;
  /// The table's comment; none when it has none.
  virtual std::optional<std::string> get_table_comment(const std::string& table_name,
                                                       const std::string& schema_name) = 0;
  /// The columns of a view reflected as a table, in the view's column order.
  virtual std::vector<korvantis::sql::ColumnInfo> reflect_columns(const std::string& view_name,
                                                                  const std::string& schema_name) = 0;
};

/// One foreign key of the schema-wide list: the inspector's description plus
/// the table that holds it and the alias number among its partners.
struct ForeignKeyRecord {
  korvantis::sql::ForeignKeyInfo key;
  std::string table_name;
  std::string alias_index;
  // The relation's attribute names on the child and the parent side, when
  // the schema reflection has chosen them; empty: the naming operations'.
  std::string property_name{};
  std::string plural_name{};
  // The key's columns and the referred ones as attribute names, and whether
  // another key of the same table refers to the same parent table.
  std::vector<std::string> constrained_attributes{};
  std::vector<std::string> referred_attributes{};
  bool shared_parent = false;
};

struct MetaTableArgs {
  SchemaInspector& inspector;
  std::string table_or_view_name;
  std::string schema_name;
  bool support_schema;
  const std::vector<ForeignKeyRecord>& parent_foreign_keys;
};

/// Metadata of one table, from which its entity and controller modules are
/// written. Built once by the constructor; nothing changes it afterwards.
class MetaTable {
 public:
  static constexpr std::array<std::string_view, 9> _default_field{
      "create_person", "create_date", "modify_person", "modify_date", "create_by",
      "create_at",     "update_by",   "update_at",     "tenant_id"};

  explicit MetaTable(const MetaTableArgs& args);
  virtual ~MetaTable() = default;
  MetaTable(const MetaTable&) = delete;
  MetaTable& operator=(const MetaTable&) = delete;

  SchemaInspector* inspector;
  std::string schema_name;
  bool support_schema = false;
  std::string table_or_view_name;
  std::string file_name;
  std::string class_name;
  std::vector<ForeignKeyRecord> _child_foreign_keys;
  std::vector<std::shared_ptr<MetaForeignColumn>> child_columns;
  std::vector<MetaColumnPtr> _columns;
  std::vector<std::shared_ptr<MetaForeignColumn>> parent_columns;
  std::vector<MetaColumnPtr> base_columns;
  // Keys a client gives when it creates a row: no factory makes them and the
  // database does not number them.
  std::vector<MetaColumnPtr> create_columns;
  std::vector<MetaColumnPtr> database_columns;
  std::vector<MetaColumnPtr> response_columns;
  std::optional<std::string> comment;
  std::vector<std::string> entity_imports;
  std::string table_args;

  /// A table of another schema that keys of this table refer to, as the
  /// entity module declares it: its name, its schema, the module-level
  /// variable holding it and the columns those keys name.
  struct ReferredTable {
    std::string schema;
    std::string table;
    std::string variable;
    std::vector<std::string> columns;
  };
  std::vector<ReferredTable> referred_elsewhere;
  /// The module-level declaration of `referred_elsewhere`, or the empty text.
  std::string referred_tables;

  virtual std::vector<MetaColumnPtr> get_columns();
  std::vector<MetaColumnPtr> get_database_columns() const;
  std::vector<MetaColumnPtr> get_base_columns() const;
  std::vector<MetaColumnPtr> get_create_columns() const;
  std::vector<MetaColumnPtr> get_response_columns() const;
  /// Explicit column type for a type text (upper-cased first), or none.
  static std::optional<std::string> get_sa_type(std::string_view type_text, bool is_primary);
  /// The explicit column type of a column: get_sa_type's, or for an array of
  /// enums that enum type by name, schema and labels (never created from here).
  std::optional<std::string> column_type(const korvantis::sql::ColumnInfo& column, bool is_primary) const;
  /// The value type of a column's field: the ORM's, except that a JSON
  /// column holds any JSON value (objects, arrays, texts, numbers, booleans, null).
  static std::string field_type(const korvantis::sql::ColumnInfo& column);
  std::optional<std::string> get_comment() const;
  static std::string _get_file_name(std::string_view table_or_view_name);
  static std::string _get_class_name(std::string_view table_or_view_name);
  std::string _get_import_datetime() const;
  std::string _get_import_decimal() const;
  std::string _get_import_type() const;
  virtual std::string get_import_korvantis_core() const;
  std::vector<std::string> _get_entity_imports() const;
  std::string _get_table_args() const;
  std::string _get_import_foreign_key() const;
  std::string _get_foreign_key() const;
  virtual std::string get_import_sqlmodel() const;
  std::string _get_import_sqlalchemy() const;
  void _add_child_columns(std::shared_ptr<MetaForeignColumn> foreign_key);
  std::vector<std::shared_ptr<MetaForeignColumn>> _get_parent_columns(
      const std::vector<ForeignKeyRecord>& parent_foreign_keys) const;
  std::vector<ForeignKeyRecord> _get_child_foreign_keys(
      const std::vector<ForeignKeyRecord>& parent_foreign_keys) const;

  /// `text` as the content of a double-quoted text literal of the generated
  /// module: backslash, double quote, line breaks and other control
  /// characters (tab aside) escaped.
  static std::string literal_content(std::string_view text);

  /// The text literal naming a referred column of this schema, with the
  /// schema as the generated module finds it when it runs.
  static std::string key_literal(std::string_view referred_table, std::string_view referred_column);

  /// True for a name the generated modules use at class level (imports,
  /// value types, `list`): an attribute or class of that name would hide it.
  static bool is_module_name(std::string_view name);
  /// True when Unicode compatibility normalisation (NFKC), which the
  /// generated language applies to every identifier it reads, leaves `name`
  /// as it is. `name` is UTF-8.
  static bool is_nfkc_stable(std::string_view name);
  /// True for a name the ORM keeps for itself on a model class or row
  /// (metadata, Config, dict, json, ...) and for every name starting with "_",
  /// which the ORM never maps to a column.
  static bool is_reserved_name(std::string_view name);
  /// Gives each column whose name is a module name or a reserved name an
  /// attribute name that hides nothing and is no other column's: the name
  /// without its leading and trailing "_", followed by "_" (more than one
  /// when needed).
  static void assign_field_names(std::vector<MetaColumnPtr>& columns);
  /// Marks the columns that keys of the schema refer to and that are not
  /// this table's primary key: a key needs a unique parent column (or columns).
  void _mark_referred_columns(const std::vector<ForeignKeyRecord>& parent_foreign_keys);
  /// Column lists that keys refer to together and that are not the primary key.
  std::vector<std::vector<std::string>> unique_column_sets;
  /// The foreign keys of this table written as a constraint of the table
  /// arguments: those of several columns and those into another schema.
  std::vector<const ForeignKeyRecord*> constraint_keys() const;
  std::vector<ReferredTable> _get_referred_elsewhere() const;
  std::string _get_referred_tables() const;
  /// True when the foreign key refers to a table of another schema than
  /// `schema_name`: its column gets the key, but no relation is written.
  static bool refers_elsewhere(const korvantis::sql::ForeignKeyInfo& key, std::string_view schema_name);

 protected:
  struct Deferred {};
  /// Stores the arguments only; a variant runs _build() from its own
  /// constructor so that its operations take part.
  MetaTable(const MetaTableArgs& args, Deferred);
  void _build(const std::vector<ForeignKeyRecord>& parent_foreign_keys);

  bool has_relation_column() const;
  /// False for a variant whose keys get no default factory (views).
  virtual bool key_factories() const { return true; }
};

}  // namespace korvantis_core
