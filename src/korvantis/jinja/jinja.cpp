/*
 * Environment turns template files or strings into parsed Template objects and hands them out as
 * shared pointers, and Template::render walks a stored body with a JSON context into one output
 * string. Every compile runs normalize_source, lex and parse in that order, using the
 * environment's options and filter map. One mutex in Impl guards both the filter map and the
 * cache, and each caller of compile holds it. get_template caches by absolute folder and name, and
 * a copied environment shares the cached templates with its source.
 */
#include <korvantis/jinja/jinja.hpp>

#include <korvantis/jinja/detail/lexer.hpp>
#include <korvantis/jinja/detail/parser.hpp>
#include <korvantis/jinja/detail/render.hpp>

#include <boost/json/object.hpp>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

namespace korvantis::jinja {

Template::Template(std::string name, std::unique_ptr<const detail::Body> body)
    : name_(std::move(name)), body_(std::move(body)) {}

Template::~Template() = default;

const std::string& Template::name() const { return name_; }

std::string Template::render(const json::object& context) const {
  std::string out;
  // Concurrent renders may overwrite each other's hint; that changes only how much is reserved
  // next time, never the output.
  out.reserve(size_hint_.load(std::memory_order_relaxed));
  detail::render(*body_, name_, context, out);
  size_hint_.store(out.size(), std::memory_order_relaxed);
  return out;
}

struct Environment::Impl {
  EnvironmentOptions options;
  // Parsed expressions keep the filter object they looked up, so replacing an entry here later
  // leaves already compiled templates unchanged.
  detail::FilterMap filters = detail::builtin_filters();
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const Template>> cache;  // (folder, name)

  std::shared_ptr<const Template> compile(std::string source, std::string name) {
    source = detail::normalize_source(std::move(source), options);
    auto tokens = detail::lex(source, options, name);
    auto body = detail::parse(tokens, name, filters);
    return std::make_shared<const Template>(std::move(name), std::move(body));
  }
};

Environment::Environment(EnvironmentOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

Environment::~Environment() = default;

Environment::Environment(const Environment& other) : impl_(std::make_unique<Impl>()) {
  // The source's lock keeps its maps steady while they are copied; the Template objects themselves
  // are shared, not duplicated.
  std::lock_guard lock(other.impl_->mutex);
  impl_->options = other.impl_->options;
  impl_->filters = other.impl_->filters;
  impl_->cache = other.impl_->cache;
}

Environment& Environment::operator=(const Environment& other) {
  // The whole copy is built before anything here changes, so a copy that throws leaves this
  // environment as it was.
  if (this != &other) *this = Environment(other);
  return *this;
}

Environment::Environment(Environment&&) noexcept = default;
Environment& Environment::operator=(Environment&&) noexcept = default;

void Environment::add_filter(std::string name, Filter filter) {
  std::lock_guard lock(impl_->mutex);
  impl_->filters[std::move(name)] = std::make_shared<const Filter>(std::move(filter));
}

namespace {

// A name stays inside the folder: relative, no ".." part, no NUL.
bool safe_name(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = name.find('/', start);
    // Each slash-separated segment is compared with "..": for "a/../b" the segments are "a" then
    // "..", so it fails, while "a..b" or "a//b" pass.
    if (name.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

}  // namespace

std::shared_ptr<const Template> Environment::get_template(const std::string& name) {
  const std::filesystem::path& search = impl_->options.search_path;
  std::error_code ec;
  std::filesystem::path folder = search.is_absolute() ? search : std::filesystem::current_path(ec) / search;
  folder = folder.lexically_normal();
  // Without this, "templates/" and "templates" would give two cache keys for one folder.
  if (!folder.empty() && !folder.has_filename()) folder = folder.parent_path();  // no trailing "/"
  if (!safe_name(name)) throw TemplateNotFound(name, folder);

  std::lock_guard lock(impl_->mutex);
  auto key = std::make_pair(folder.string(), name);
  // A hit never reads the file again, so edits on disk after the first load are not seen.
  if (auto it = impl_->cache.find(key); it != impl_->cache.end()) return it->second;

  const std::filesystem::path file = folder / name;
  // ec also carries a failure of the current_path call above, which short-circuits before
  // is_regular_file reuses it.
  if (ec || !std::filesystem::is_regular_file(file, ec)) throw TemplateNotFound(name, folder);
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) throw TemplateError("cannot read template " + name + " (" + file.string() + ")");
  // A syntax error propagates before the insert below, so nothing is cached and the next call
  // parses again.
  auto tpl = impl_->compile(std::move(text).str(), name);
  impl_->cache.emplace(std::move(key), tpl);
  return tpl;
}

std::shared_ptr<const Template> Environment::from_string(std::string source, std::string name) {
  std::lock_guard lock(impl_->mutex);
  return impl_->compile(std::move(source), std::move(name));
}

}  // namespace korvantis::jinja
