// korvantis-generate: writes entity and controller modules for the tables and
// views of a configured database (see --help).

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <korvantis/base/errors.hpp>
#include <korvantis/log/log.hpp>
#include <korvantis_core/config/settings_loader.hpp>
#include <korvantis_core/services/scaffold_driver.hpp>

namespace {

constexpr std::string_view kUsage =
    "Usage: korvantis-generate --database NAME [--output PATH] [--default-schema NAME]\n"
    "                          [--schema NAME] [--table NAME | --view NAME]\n"
    "\n"
    "Reads the settings document (the file named by KORVANTIS_CONFIG, else\n"
    "config/application.yaml) and writes, for the tables and views of one of its\n"
    "database entries, entity and controller modules through the templates in the\n"
    "folder \"templates\" of the working directory, else those installed with the\n"
    "program. The database is only read: a SQLite file must exist.\n"
    "\n"
    "  --database NAME        the enabled entry of storage.database to read (required)\n"
    "  --output PATH          output root, default src/korvantis_generate; a relative\n"
    "                         path is taken against the project root (./out too),\n"
    "                         except \".\", \"..\" and paths like ../out or .out (first\n"
    "                         name starting with \".\"): those against the working\n"
    "                         directory\n"
    "  --default-schema NAME  schema for a database that reports none (SQLite: main)\n"
    "                         and for --table or --view without --schema\n"
    "  --schema NAME          only this schema (all schemas when no option of the\n"
    "                         three is given)\n"
    "  --table NAME           only this table\n"
    "  --view NAME            only this view\n"
    "  --help                 this text\n"
    "\n"
    "Exit status: 0 done, 1 the run failed (files written before the failure stay),\n"
    "2 a bad or missing option or an unknown database entry (nothing is written).\n"
    "Progress lines go to standard output; a failure is one line on standard error.\n";

// The templates installed with the program: KORVANTIS_TEMPLATES_FROM_BIN is
// their folder relative to the program's own.
std::optional<std::string> installed_templates() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return (self.parent_path() / KORVANTIS_TEMPLATES_FROM_BIN).lexically_normal().string();
}

// Messages of other layers (libpq's among them) may run over several lines;
// a failure is reported as one: every break, with the blanks around it,
// becomes one blank.
std::string one_line(std::string_view text) {
  std::string out;
  bool pending = false;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
      pending = true;
    } else if (pending && (c == ' ' || c == '\t')) {
      continue;
    } else {
      if (pending && !out.empty()) out += ' ';
      pending = false;
      out += c;
    }
  }
  return out;
}

// Progress and log lines go to standard output, so that standard error
// holds only the failure line.
class StdoutHandler : public korvantis::log::Handler {
 public:
  void emit(const korvantis::log::Record& record) override {
    std::string line = format(record);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
};

int usage_error(const std::string& what) {
  std::cerr << "korvantis-generate: " << one_line(what) << " (see --help)\n";
  return 2;
}

int run_error(const std::string& what) {
  std::cerr << "korvantis-generate: " << one_line(what) << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  static const std::map<std::string, std::string> kOptions{{"--database", "database"}, {"--output", "output"},
                                                           {"--default-schema", "default-schema"},
                                                           {"--schema", "schema"}, {"--table", "table"},
                                                           {"--view", "view"}};
  std::map<std::string, std::string> given;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    std::optional<std::string> value;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    auto it = kOptions.find(arg);
    if (it == kOptions.end()) return usage_error("unknown option " + arg);
    if (!value) {
      if (i + 1 >= argc) return usage_error("option " + arg + " needs a value");
      value = argv[++i];
    }
    if (given.contains(it->second)) return usage_error("option " + arg + " given twice");
    given[it->second] = *value;
  }
  if (!given.contains("database") || given["database"].empty()) return usage_error("--database is required");
  if (given.contains("table") && given.contains("view")) return usage_error("--table and --view exclude each other");

  // The root keeps this handler: the framework's logging set-up adds none then.
  korvantis::log::root().add_handler(std::make_shared<StdoutHandler>());
  try {
    korvantis_core::AppConfig();
  } catch (const std::filesystem::filesystem_error& e) {
    return run_error("cannot read the settings document " + korvantis_core::ConfigLoader::path() + " (" +
                     korvantis_core::ConfigLoader::kPathVariable + "): " + e.code().message());
  } catch (const std::exception& e) {
    return run_error("bad settings document " + korvantis_core::ConfigLoader::path() + " (" +
                     korvantis_core::ConfigLoader::kPathVariable + "): " + e.what());
  }

  korvantis_core::GeneratorConfig config{.sql_connector_name = given["database"]};
  if (given.contains("output")) config.output_path = given["output"];
  if (given.contains("default-schema")) config.default_schema_name = given["default-schema"];
  config.template_path = installed_templates();
  std::optional<std::string> schema;
  if (given.contains("schema")) schema = given["schema"];

  std::optional<korvantis_core::GeneratorService> service;
  try {
    service.emplace(config);
  } catch (const korvantis::KeyError&) {
    return usage_error("no enabled database entry named \"" + config.sql_connector_name + "\"");
  } catch (const std::exception& e) {
    return run_error(e.what());
  }
  try {
    if (given.contains("table")) {
      service->generator_table(given["table"], schema);
    } else if (given.contains("view")) {
      service->generator_view(given["view"], schema);
    } else if (schema) {
      service->generator_schema(schema);
    } else {
      service->generator_all();
    }
  } catch (const korvantis_core::MissingDefaultSchema&) {
    // Raised before anything is written: the schema list, or the table or
    // view, is read first.
    if (given.contains("table") || given.contains("view")) {
      return usage_error(std::string(given.contains("table") ? "--table" : "--view") +
                         " without --schema needs --default-schema NAME");
    }
    return usage_error("the database reports no schema: pass --default-schema NAME (SQLite: --default-schema main)");
  } catch (const std::exception& e) {
    return run_error(e.what());
  }
  return 0;
}
