#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <korvantis/base/json.hpp>
#include <korvantis_core/config/generator_settings.hpp>
#include <korvantis_core/generate/entity_outline.hpp>
#include <korvantis_core/generate/link_outline.hpp>
#include <korvantis_core/generate/projection_outline.hpp>
#include <korvantis_core/generate/slot_outline.hpp>

namespace korvantis::jinja {
class Environment;
}

namespace korvantis_core {

/// What a builder may be given instead of the registry's engine and the
/// system clock (tests, tools).
struct TemplateBuilderOptions {
  std::shared_ptr<SchemaInspector> inspector{};  // none: the engine of config.sql_connector_name
  bool support_schema = true;                  // read only with an injected inspector
  std::function<std::tm()> local_time{};       // none: the local date and time now
};

/// The generator's working object: reads one database's schemas, builds
/// table and view models, renders them through the templates and writes the
/// generated source tree.
class TemplateBuilder {
 public:
  /// Shared by every builder: true while table models are rendered (their
  /// primary keys get the unique-id default), false for views.
  static inline bool default_factory = true;

  explicit TemplateBuilder(const GeneratorConfig& config);
  TemplateBuilder(const GeneratorConfig& config, TemplateBuilderOptions options);
  ~TemplateBuilder();
  TemplateBuilder(const TemplateBuilder&) = delete;
  TemplateBuilder& operator=(const TemplateBuilder&) = delete;

  bool support_schema = true;
  std::filesystem::path output;

  std::vector<std::string> get_schema_names();
  std::vector<std::string> get_table_names(const std::string& schema_name);
  std::vector<std::string> get_view_names(const std::string& schema_name);
  std::unique_ptr<MetaTable> get_table_meta(const std::string& table_name, const std::string& schema_name);
  std::unique_ptr<MetaView> get_view_meta(const std::string& view_name, const std::string& schema_name);
  /// The schema's foreign-key list: the builder's own, read once until names are listed again.
  std::vector<ForeignKeyRecord>& _get_foreign_keys(const std::string& schema_name);

  void render_template(const MetaTable& meta_model, const std::string& template_name, const std::string& child_path);
  void save_init_file(const MetaTable& meta_model);
  static void _save_to_file(std::string_view content, const std::filesystem::path& save_path,
                            const std::string& file_name);

  /// The folder templates are loaded from: "templates" of the working
  /// directory when it exists or no other is set, else `config.template_path`.
  static std::filesystem::path template_folder(const GeneratorConfig& config);

  /// The 16-key template context of a model.
  korvantis::json::object build_context(const MetaTable& meta_model) const;

  // Field lines of the generated entity modules.
  static std::string format_column_base(const MetaColumn& column);
  static std::string format_column_response(const MetaColumn& column);
  static std::string format_column_table(const MetaColumn& column);
  static std::string format_column(const MetaColumn& column);
  static std::string format_column_parent(const MetaForeignColumn& column);
  static std::string format_column_child(const MetaForeignColumn& column);
  static std::string _format_line_output(std::string_view source_text, std::size_t prefix_length);

  // Texts of the package files.
  static std::string init_file_text(int year, std::string_view schema, std::string_view engine);
  static std::string marker_text(int year);

  // Records as the templates see them, and back.
  static korvantis::json::object to_json(const MetaColumn& column);
  static korvantis::json::object to_json(const MetaForeignColumn& column);
  static MetaColumn column_from_json(const korvantis::json::value& value);
  static MetaForeignColumn relation_from_json(const korvantis::json::value& value);

  /// Refuses, with a korvantis::ValueError naming the object, a model whose
  /// schema, table, view, column or relation names would leave the output
  /// root or are not identifiers of the generated language.
  static void check_names(const MetaTable& meta_model);
  static bool is_identifier(std::string_view name);
  /// A keyword of the generated language (not a soft one): never a name.
  static bool is_keyword(std::string_view name);

 private:
  std::tm now() const;
  /// Chooses the attribute names of the relations of `_foreign_keys`.
  void _name_relations(const std::string& schema_name, const std::vector<std::string>& tables);
  korvantis::json::object _build_context(const MetaTable& meta_model, const korvantis::json::storage_ptr& sp) const;
  void _write_marker(const std::filesystem::path& folder, const std::string& text);

  std::shared_ptr<SchemaInspector> _inspector;
  std::string _output_db_engine_name;
  std::vector<ForeignKeyRecord> _foreign_keys;
  std::unique_ptr<korvantis::jinja::Environment> _env;
  std::function<std::tm()> _local_time;
  // Markers this builder wrote, with their text: rewriting an unchanged
  // marker after every module costs a flush on common file systems.
  std::map<std::filesystem::path, std::string> _markers;
};

}  // namespace korvantis_core
