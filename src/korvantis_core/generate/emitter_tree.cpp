// TemplateBuilder's output tree: rendering a template into its file, the
// package __init__ files and folder markers, and writing files.
#include <korvantis_core/generate/source_emitter.hpp>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/json.hpp>

#include <korvantis/jinja/jinja.hpp>

namespace korvantis_core {

namespace json = korvantis::json;
namespace fs = std::filesystem;

void TemplateBuilder::render_template(const MetaTable& meta_model, const std::string& template_name,
                                      const std::string& child_path) {
  auto tmpl = _env->get_template(template_name);
  check_names(meta_model);
  // One arena per render: the context is built, read once and dropped.
  auto text = tmpl->render(_build_context(meta_model, json::make_shared_resource<json::monotonic_resource>()));
  fs::path root = meta_model.schema_name.empty() ? output : output / meta_model.schema_name;
  _save_to_file(text, root / "generate" / child_path, meta_model.file_name);
  save_init_file(meta_model);
}

void TemplateBuilder::save_init_file(const MetaTable& meta_model) {
  fs::path root = meta_model.schema_name.empty() ? output : output / meta_model.schema_name;
  auto init = init_file_text(now().tm_year + 1900, meta_model.schema_name, _output_db_engine_name);
  if (!fs::exists(root / "__init__.py")) _save_to_file(init, root, "__init__");
  auto marker = marker_text(now().tm_year + 1900);
  _write_marker(root / "generate", marker);
  for (const char* child : {"controller_table", "controller_view"}) {
    if (fs::exists(root / "generate" / child)) _write_marker(root / "generate" / child, marker);
  }
}

void TemplateBuilder::_write_marker(const fs::path& folder, const std::string& text) {
  auto it = _markers.find(folder);
  if (it != _markers.end() && it->second == text && fs::exists(folder / "__init__.py")) return;
  _save_to_file(text, folder, "__init__");
  _markers[folder] = text;
}

void TemplateBuilder::_save_to_file(std::string_view content, const fs::path& save_path, const std::string& file_name) {
  fs::create_directories(save_path);
  fs::path path = save_path / (file_name + ".py");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw fs::filesystem_error("cannot open for writing", path, std::error_code(errno, std::generic_category()));
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) throw fs::filesystem_error("cannot write", path, std::error_code(errno, std::generic_category()));
}

std::string TemplateBuilder::init_file_text(int year, std::string_view schema_view, std::string_view engine_view) {
  const std::string schema(schema_view);
  const std::string engine = MetaTable::literal_content(engine_view);
  const std::string schema_literal = MetaTable::literal_content(schema_view);
  std::string t;
  t += "#!/usr/bin/env python3\n";
  t += "# -*- coding:utf-8 -*-\n";
  t += "# Korvantis code generator, " + std::to_string(year) + "\n";
  t += "\n";
  t += "from sqlalchemy.orm import registry\n";
  t += "from sqlmodel import SQLModel\n";
  t += "\n";
  t += "from korvantis_core import DatabaseEngine, RunningConfig\n";
  t += "\n";
  t += schema + "_registry = registry()\n";
  t += "\n";
  t += "\n";
  t += "class RegistryModel(SQLModel, registry=" + schema + "_registry):\n";
  t += "    ...\n";
  t += "    \n";
  t += "    \n";
  t += "# 用于 Controller \n";
  t += "def get_engine_name():\n";
  t += "    return RunningConfig.get_engine_name(\"" + engine + "\", \"" + schema_literal + "\")\n";
  t += "    \n";
  t += "\n";
  t += "# noinspection DuplicatedCode\n";
  t += "setattr(" + schema + "_registry, \"engine_name\", get_engine_name())\n";
  t += "\n";
  t += "\n";
  t += "# 用于 Controller \n";
  t += "def get_schema_name():\n";
  t += "    return RunningConfig.get_controller_schema(\"" + schema_literal + "\")\n";
  t += "\n";
  t += "\n";
  t += "# SQLModel 类: __table_args__ = {\"schema\": \"用于这里\"}\n";
  t += "def get_table_schema():\n";
  t += "    if DatabaseEngine().support_schema(name=get_engine_name()):\n";
  t += "        return RunningConfig.get_sqlmodel_schema(\"" + schema_literal + "\")\n";
  t += "    return None\n";  // no schema: tables carry none
  t += "    \n";
  t += "    \n";
  t += "# SQLModel 类: foreign_key= 用于这里 -> schema_name.t_table_name.field_id\"\n";
  t += "def get_foreign_schema():\n";
  t += "    table_schema = get_table_schema()\n";
  t += "    return table_schema + \".\" if table_schema else \"\"          \n";
  t += " ";
  return t;
}

std::string TemplateBuilder::marker_text(int year) {
  return "#!/usr/bin/env python3\n# -*- coding:utf-8 -*-\n# Korvantis code generator, " + std::to_string(year) +
         "\n\n# 不要删除这个空文件， yaml配置文件中 routers 节点 自动加载路由、模块 需要文件夹类型为包 \n";
}

}  // namespace korvantis_core
