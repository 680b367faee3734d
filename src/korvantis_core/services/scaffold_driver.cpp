#include <korvantis_core/services/scaffold_driver.hpp>

#include <vector>

#include <korvantis/modules/register.hpp>
#include <korvantis_core/logger/journal_.hpp>

namespace korvantis_core {

namespace {

std::string listed(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "'" + names[i] + "'";
  }
  return out + "]";
}

}  // namespace

GeneratorService::GeneratorService(GeneratorConfig c)
    : config(std::move(c)), builder(std::make_unique<TemplateBuilder>(config)) {}

GeneratorService::GeneratorService(GeneratorConfig c, std::unique_ptr<TemplateBuilder> b)
    : config(std::move(c)), builder(std::move(b)) {}

const std::string& GeneratorService::schema_or_default(const std::optional<std::string>& schema_name) const {
  if (schema_name && !schema_name->empty()) return *schema_name;
  return config.require_default_schema_name();
}

void GeneratorService::generator_all() {
  auto schemas = builder->get_schema_names();
  if (!schemas.empty()) {
    for (const auto& schema : schemas) generator_schema(schema);
  } else {
    generator_schema(config.require_default_schema_name());
  }
}

void GeneratorService::generator_schema(const std::optional<std::string>& schema_name) {
  logging.info_line();
  const std::string schema = schema_name.value_or("");
  const std::string head = schema.empty() ? std::string("database") : schema;
  auto tables = builder->get_table_names(schema);
  logging.info(head + " -> " + std::to_string(tables.size()) + " tables: " + listed(tables));
  for (const auto& table : tables) generator_table(table, schema);
  auto views = builder->get_view_names(schema);
  logging.info(head + " -> " + std::to_string(views.size()) + " views: " + listed(views));
  for (const auto& view : views) generator_view(view, schema);
}

void GeneratorService::generator_table(const std::string& table_name, const std::optional<std::string>& schema_name) {
  const std::string schema = schema_or_default(schema_name);
  auto model = builder->get_table_meta(table_name, schema);
  builder->render_template(*model, "table_entity.txt", "entity_table");
  builder->render_template(*model, "table_controller.txt", "controller_table");
  logging.info(model->schema_name + " - " + model->table_or_view_name);
}

void GeneratorService::generator_view(const std::string& view_name, const std::optional<std::string>& schema_name) {
  const std::string schema = schema_or_default(schema_name);
  auto model = builder->get_view_meta(view_name, schema);
  builder->render_template(*model, "view_entity.txt", "entity_view");
  builder->render_template(*model, "view_controller.txt", "controller_view");
  logging.info(model->schema_name + " - " + model->table_or_view_name);
}

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.services.scaffold_driver", [](korvantis::modules::Module&) {
  korvantis_core::Logger_::instance();
});
