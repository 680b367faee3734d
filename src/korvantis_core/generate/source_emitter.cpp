// TemplateBuilder's construction (the template environment and its field-line
// filters, the schema inspector of a live engine) and the module registration.
// Its other parts: emitter_reflection.cpp, emitter_fields.cpp,
// emitter_context.cpp, emitter_tree.cpp, emitter_names.cpp.
#include <korvantis_core/generate/source_emitter.hpp>

#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include <korvantis/base/errors.hpp>
#include <korvantis/jinja/jinja.hpp>
#include <korvantis/modules/register.hpp>
#include <korvantis/sql/engine.hpp>
#include <korvantis/sql/errors.hpp>
#include <korvantis/sql/inspect.hpp>
#include <korvantis/sql/url.hpp>
#include <korvantis_core/config/settings_loader.hpp>
#include <korvantis_core/engine/sql_connector.hpp>
#include <korvantis_core/logger/journal_.hpp>
#include <korvantis_core/utils/common_kit.hpp>

namespace korvantis_core {

namespace json = korvantis::json;
namespace fs = std::filesystem;

namespace {

/// The schema inspector of a live engine.
class EngineInspector final : public SchemaInspector {
 public:
  explicit EngineInspector(std::shared_ptr<korvantis::sql::Engine> engine)
      : engine_(std::move(engine)), inspector_(*engine_) {}
  std::vector<std::string> get_schema_names() override { return inspector_.get_schema_names(); }
  std::vector<std::string> get_table_names(const std::string& schema) override {
    return inspector_.get_table_names(schema);
  }
  std::vector<std::string> get_view_names(const std::string& schema) override {
    return inspector_.get_view_names(schema);
  }
  std::vector<korvantis::sql::ColumnInfo> get_columns(const std::string& table, const std::string& schema) override {
    auto columns = inspector_.get_columns(table, schema);
    if (columns.empty() && !inspector_.has_table(table, schema)) {
      throw korvantis::sql::ProgrammingError("No such table: " + table);
    }
    return columns;
  }
  korvantis::sql::PrimaryKeyInfo get_pk_constraint(const std::string& table, const std::string& schema) override {
    return inspector_.get_pk_constraint(table, schema);
  }
  std::vector<korvantis::sql::ForeignKeyInfo> get_foreign_keys(const std::string& table,
                                                               const std::string& schema) override {
    return inspector_.get_foreign_keys(table, schema);
  }
  std::optional<std::string> get_table_comment(const std::string& table, const std::string& schema) override {
    return inspector_.get_table_comment(table, schema);
  }
  std::vector<korvantis::sql::ColumnInfo> reflect_columns(const std::string& view, const std::string& schema) override {
    auto columns = inspector_.get_columns(view, schema);
    if (columns.empty() && !inspector_.has_table(view, schema)) {
      throw korvantis::sql::ProgrammingError("No such view: " + view);
    }
    return columns;
  }

 private:
  std::shared_ptr<korvantis::sql::Engine> engine_;
  korvantis::sql::Inspector inspector_;
};

/// An engine that reads the database of entry `name` without changing it:
/// a SQLite file is opened read-only (never created, its journal mode left
/// as it is), a PostgreSQL session runs read-only transactions. A memory
/// database is only the registry engine's, so that one is read directly.
std::shared_ptr<korvantis::sql::Engine> inspection_engine(const DatabaseEngine& registry, const std::string& name) {
  auto engine = registry.get_engine(name);
  const korvantis::sql::Url& url = engine->url();
  if (url.dialect() == "sqlite") {
    if (url.is_memory()) return engine;
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(*url.database), ec)) {
      throw korvantis::ValueError("SQLite database file not found: " + *url.database + " (database entry \"" + name +
                                  "\")");
    }
  }
  json::object args;
  for (const auto& entry : AppConfig().storage.database) {
    if (entry.enabled && entry.name == name && entry.connect_args.is_object()) args = entry.connect_args.get_object();
  }
  args["read_only"] = true;
  return std::make_shared<korvantis::sql::Engine>(
      url.render(false), korvantis::sql::EngineOptions{.connect_args = std::move(args), .echo = engine->echo(),
                                                       .pool_size = 1, .max_overflow = 0});
}

}  // namespace

// ---- construction ---------------------------------------------------------

TemplateBuilder::TemplateBuilder(const GeneratorConfig& config) : TemplateBuilder(config, TemplateBuilderOptions{}) {}

TemplateBuilder::TemplateBuilder(const GeneratorConfig& config, TemplateBuilderOptions options) {
  if (options.inspector) {
    _inspector = std::move(options.inspector);
    support_schema = options.support_schema;
  } else {
    auto& registry = DatabaseEngine::instance();
    _inspector = std::make_shared<EngineInspector>(inspection_engine(registry, config.sql_connector_name));
    support_schema = registry.support_schema(config.sql_connector_name);
  }
  _output_db_engine_name = config.sql_connector_name;
  _foreign_keys.clear();
  bool given = config.output_path && !config.output_path->empty();
  output = CoreUtil::get_path(fs::path(given ? *config.output_path : std::string("src/korvantis_generate")));
  _local_time = std::move(options.local_time);

  _env = std::make_unique<korvantis::jinja::Environment>(korvantis::jinja::EnvironmentOptions{
      .search_path = template_folder(config), .trim_blocks = true, .lstrip_blocks = true, .keep_trailing_newline = true});
  _env->add_filter("format_column_base", [](const json::value& in, std::span<const json::value>) -> json::value {
    return json::value(format_column_base(column_from_json(in)));
  });
  _env->add_filter("format_column_response", [](const json::value& in, std::span<const json::value>) -> json::value {
    return json::value(format_column_response(column_from_json(in)));
  });
  _env->add_filter("format_column_database", [](const json::value& in, std::span<const json::value>) -> json::value {
    return json::value(format_column_table(column_from_json(in)));
  });
  _env->add_filter("format_column_parent", [](const json::value& in, std::span<const json::value>) -> json::value {
    return json::value(format_column_parent(relation_from_json(in)));
  });
  _env->add_filter("format_column_child", [](const json::value& in, std::span<const json::value>) -> json::value {
    return json::value(format_column_child(relation_from_json(in)));
  });
}

TemplateBuilder::~TemplateBuilder() = default;

fs::path TemplateBuilder::template_folder(const GeneratorConfig& config) {
  // The working directory's own templates come first, as they always did.
  if (!config.template_path || config.template_path->empty() || fs::is_directory("templates")) return "templates";
  return *config.template_path;
}

std::tm TemplateBuilder::now() const {
  if (_local_time) return _local_time();
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.generate.source_emitter", [](korvantis::modules::Module&) {
  korvantis_core::Logger_::instance();
});
