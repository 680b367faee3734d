/*
 * Supplies the per-request machinery behind route dependencies. Converters turn path, query and
 * header text into strings, integers, doubles and booleans, or throw a RequestValidationError
 * whose location names the source and field. Context caches each dependency's value for one
 * request, reports cycles, and runs clean-ups newest first. It also parses the JSON body on first
 * use, after checking the content type, and rejects bodies nested too deeply or holding infinite
 * numbers. Context stores its slots in a fixed inline array and spills the rest into a vector,
 * addressed by one index across both; a slot with a null value marks a dependency still being
 * created.
 */
#include <korvantis/web/dependency.hpp>

#include <charconv>
#include <cmath>
#include <stdexcept>

#include <boost/json/error.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/parse_options.hpp>

#include <korvantis/web/detail/ascii.hpp>

namespace korvantis::web {

namespace detail {

DependencyNode::~DependencyNode() = default;

// Head checks run over the node and everything it uses, depth first, before the body is read.
void DependencyNode::check_head(const Request& request) const { check_head(request, 0); }

// A head_check_ that throws ends the walk; Application::check_head catches and returns that
// exception.
void DependencyNode::check_head(const Request& request, int depth) const {
  if (head_check_) head_check_(request);
  // Uses form a tree in practice; the bound only keeps a declared loop from recursing without end.
  if (depth >= 32) return;
  for (const auto& other : uses_) other->check_head(request, depth + 1);
}

namespace {

// Names the first element of an error's loc, e.g. ["query", "limit"].
std::string_view source_name(Source source) {
  switch (source) {
    case Source::kPath: return "path";
    case Source::kQuery: return "query";
    case Source::kHeader: return "header";
  }
  return "query";
}

// Builds a single error record with loc [source, name] and the raw input, or JSON null when the
// value is missing, and throws it as a one-record RequestValidationError.
[[noreturn]] void raise(std::string_view type, std::string_view msg, std::optional<std::string_view> input,
                        Source source, std::string_view name) {
  json::array loc;
  loc.emplace_back(source_name(source));
  loc.emplace_back(name);
  json::value in = input ? json::value(json::string(*input)) : json::value(nullptr);
  json::array errors;
  errors.emplace_back(validation_error_record(type, std::move(loc), msg, std::move(in)));
  throw RequestValidationError(std::move(errors));
}

// Only an absent value (nullopt) is "Field required"; an empty string counts as present and is
// passed on.
std::string_view require(std::optional<std::string_view> text, Source source, std::string_view name) {
  if (!text) raise("missing", "Field required", std::nullopt, source, name);
  return *text;
}

}  // namespace

std::string convert_string(std::optional<std::string_view> text, Source source, std::string_view name) {
  return std::string(require(text, source, name));
}

// Trims surrounding spaces and one leading '+', which from_chars would refuse. " +42 " parses to
// 42, while "4 2", "" and "1.0" fail as int_parsing with the untrimmed text as input.
std::int64_t convert_int(std::optional<std::string_view> text, Source source, std::string_view name) {
  std::string_view s = require(text, source, name);
  std::string_view digits = s;
  while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
  while (!digits.empty() && digits.back() == ' ') digits.remove_suffix(1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec == std::errc::result_out_of_range) {
    // A value beyond int64, e.g. "9223372036854775808", is reported through raise_int_range with
    // the untrimmed text.
    if (ec == std::errc::result_out_of_range) raise_int_range(s, source, name);
  }
  // The end check rejects trailing text such as "12abc", where from_chars stops after "12".
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    raise("int_parsing", "Input should be a valid integer, unable to parse string as an integer", s, source,
          name);
  }
  return value;
}

// Prefixes each model error location with "body", so ["name"] becomes ["body", "name"]; a record
// whose loc is not an array ends up with just ["body"].
void raise_body_errors(const model::ValidationError& error) {
  json::array errors = error.errors();
  for (auto& record : errors) {
    json::value& loc = record.as_object()["loc"];
    json::array prefixed;
    prefixed.emplace_back("body");
    if (loc.is_array()) {
      for (auto& item : loc.as_array()) prefixed.push_back(std::move(item));
    }
    loc = std::move(prefixed);
  }
  throw RequestValidationError(std::move(errors));
}

void raise_int_range(std::string_view text, Source source, std::string_view name) {
  raise("int_parsing", "Input should be a valid integer, unable to parse string as an integer", text, source,
        name);
}

// Uses the same trimming as convert_int. from_chars in general format accepts forms such as "1e3",
// "inf" and "nan", while a value out of range such as "1e400" sets an error code and fails as
// float_parsing.
double convert_double(std::optional<std::string_view> text, Source source, std::string_view name) {
  std::string_view s = require(text, source, name);
  std::string_view digits = s;
  while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
  while (!digits.empty() && digits.back() == ' ') digits.remove_suffix(1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    raise("float_parsing", "Input should be a valid number, unable to parse string as a number", s, source, name);
  }
  return value;
}

// Compares case-insensitively against fixed word lists; anything else, including "" or "2", is
// bool_parsing.
bool convert_bool(std::optional<std::string_view> text, Source source, std::string_view name) {
  std::string_view s = require(text, source, name);
  for (std::string_view t : {"1", "true", "t", "yes", "y", "on"}) {
    if (iequals(s, t)) return true;
  }
  for (std::string_view f : {"0", "false", "f", "no", "n", "off"}) {
    if (iequals(s, f)) return false;
  }
  raise("bool_parsing", "Input should be a valid boolean, unable to interpret input", s, source, name);
}

}  // namespace detail

Context::Context(Request& request, const Route* route) : request_(request), route_(route) {}

// Destroys values newest first; placeholder slots (null value) hold nothing to destroy. Indexes
// from kInline on live in spill_.
Context::~Context() {
  for (std::size_t i = count_; i-- > 0;) {
    Slot& slot = i < kInline ? inline_[i] : spill_[i - kInline];
    if (slot.value != nullptr) slot.node->destroy(slot.value);
  }
}

// Linear scan; a node is identified by its address.
Context::Slot* Context::find(const detail::DependencyNode& node) noexcept {
  for (std::size_t i = 0; i < count_; ++i) {
    Slot& slot = i < kInline ? inline_[i] : spill_[i - kInline];
    if (slot.node == &node) return &slot;
  }
  return nullptr;
}

void Context::push(Slot slot) {
  if (count_ < kInline) {
    inline_[count_] = slot;
  } else {
    spill_.push_back(slot);
  }
  ++count_;
}

// Shifts every later slot down by one across the inline/spill boundary, then drops the vector's
// tail if the slot count fell to kInline or more. For example, with kInline + 1 slots the count
// becomes kInline and the vector's only element is popped.
void Context::remove(std::size_t index) noexcept {
  for (std::size_t i = index; i + 1 < count_; ++i) {
    Slot& to = i < kInline ? inline_[i] : spill_[i - kInline];
    to = i + 1 < kInline ? inline_[i + 1] : spill_[i + 1 - kInline];
  }
  --count_;
  if (count_ >= kInline) spill_.pop_back();
}

// Returns the cached value on a repeat request. A slot found with a null value means this node is
// still being created further up the same resolution chain, which is a cycle.
Task<void*> Context::resolve(const detail::DependencyNode& node) {
  if (Slot* slot = find(node)) {
    if (slot->value == nullptr) {
      throw std::logic_error("dependency cycle through " + (node.name().empty() ? "a dependency" : node.name()));
    }
    co_return slot->value;
  }
  std::size_t index = count_;
  // The placeholder goes in before create runs, so a nested resolve of the same node finds it and
  // reports the cycle.
  push(Slot{&node, nullptr});
  void* value = nullptr;
  try {
    value = co_await node.create(*this);
  } catch (...) {
    // On failure the placeholder is removed so that neither the destructor nor close sees it;
    // nested resolves that completed stay cached.
    remove(index);
    throw;
  }
  // Values are kept in order of completion, so clean-ups run in reverse order of creation.
  remove(index);
  push(Slot{&node, value});
  if (node.has_cleanup()) ++cleanups_;
  co_return value;
}

// Reads a value already resolved for this request; a node that is absent or still being created is
// a logic_error.
void* Context::evaluated(const detail::DependencyNode& node) {
  Slot* slot = find(node);
  if (slot == nullptr || slot->value == nullptr) {
    throw std::logic_error("dependency " + (node.name().empty() ? std::string("without name") : node.name()) +
                           " has not been evaluated for this request");
  }
  return slot->value;
}

// Walks slots newest first. Each clean-up receives the request's error or, once a clean-up has
// failed, the latest clean-up failure. The last failure is rethrown after every clean-up has run.
Task<void> Context::close(std::exception_ptr error) {
  std::exception_ptr failure;
  for (std::size_t i = count_; i-- > 0;) {
    Slot slot = i < kInline ? inline_[i] : spill_[i - kInline];
    if (slot.value == nullptr || !slot.node->has_cleanup()) continue;
    try {
      co_await slot.node->cleanup(slot.value, failure ? failure : error);
    } catch (...) {
      failure = std::current_exception();  // a later clean-up sees it, like an exception in a finally block
    }
  }
  if (failure) std::rethrow_exception(failure);
}

namespace {

// Deep enough for any body a service reads (a query's condition groups take
// two levels each); the parser keeps its own stack, the readers after it recurse.
constexpr std::size_t kMaxBodyDepth = 1024;

// Like raise in the converters, but takes a full loc and an optional ctx object that goes into the
// record.
[[noreturn]] void raise_body(json::array loc, std::string_view type, std::string_view msg, json::value input,
                             json::object ctx = {}) {
  json::object record = validation_error_record(type, std::move(loc), msg, std::move(input));
  if (!ctx.empty()) record["ctx"] = std::move(ctx);
  json::array errors;
  errors.emplace_back(std::move(record));
  throw RequestValidationError(std::move(errors));
}

// application/json, or a structured syntax suffix (application/problem+json);
// parameters such as charset are allowed.
bool is_json_media_type(std::string_view content_type) {
  // Parameters and surrounding whitespace are stripped before comparing.
  // "application/problem+json; charset=utf-8" passes with subtype "problem+json";
  // "application/+json" fails because the subtype must be longer than the suffix; "text/json"
  // fails on the type.
  std::string_view media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  constexpr std::string_view kType = "application/";
  if (media.size() <= kType.size() || !detail::iequals(media.substr(0, kType.size()), kType)) return false;
  std::string_view subtype = media.substr(kType.size());
  constexpr std::string_view kSuffix = "+json";
  return detail::iequals(subtype, "json") ||
         (subtype.size() > kSuffix.size() && detail::iequals(subtype.substr(subtype.size() - kSuffix.size()), kSuffix));
}

// A number beyond the range of a double parses as an infinity (JSON text has
// no other way to write one): the location of the first, if any.
bool find_infinite(const json::value& v, json::array& loc) {
  // Depth first, with loc growing by each index or key and popped on the way back, so on true it
  // holds the path, e.g. ["body", "items", 2].
  switch (v.kind()) {
    case json::kind::double_: return std::isinf(v.get_double());
    case json::kind::array: {
      std::int64_t i = 0;
      for (const json::value& item : v.get_array()) {
        loc.emplace_back(i);
        if (find_infinite(item, loc)) return true;
        loc.pop_back();
        ++i;
      }
      return false;
    }
    case json::kind::object:
      for (const auto& member : v.get_object()) {
        loc.emplace_back(member.key());
        if (find_infinite(member.value(), loc)) return true;
        loc.pop_back();
      }
      return false;
    default: return false;
  }
}

}  // namespace

const json::value& Context::json() {
  // Parsed once per request and cached for later calls.
  if (json_) return *json_;
  // A request without a Content-Type header is accepted; only a non-JSON type that is present is
  // refused.
  if (auto content_type = request_.header("content-type"); content_type && !is_json_media_type(*content_type)) {
    json::array loc;
    loc.emplace_back("body");
    raise_body(std::move(loc), "content_type",
               "Content-Type should be application/json or application/*+json", json::string(*content_type));
  }
  const std::string& body = request_.body();
  if (body.empty()) {
    json::array loc;
    loc.emplace_back("body");
    raise_body(std::move(loc), "missing", "Field required", nullptr);
  }
  boost::system::error_code ec;
  json::parse_options options;
  options.max_depth = kMaxBodyDepth;
  json::stream_parser parser({}, options);
  // write_some returns how many bytes it consumed, which lets the bytes after the parsed value be
  // checked below.
  std::size_t offset = parser.write_some(body.data(), body.size(), ec);
  std::size_t end = offset;
  while (end < body.size() && (body[end] == ' ' || body[end] == '\n' || body[end] == '\r' || body[end] == '\t')) ++end;
  if (!ec && end != body.size()) ec = json::make_error_code(json::error::extra_data);
  // finish reports a value that is incomplete, such as a lone "{".
  if (!ec) parser.finish(ec);
  if (ec) {
    json::array loc;
    loc.emplace_back("body");
    loc.emplace_back(offset);
    json::object ctx;
    const bool too_deep = ec == json::error::too_deep;
    ctx["error"] = too_deep ? "nested deeper than " + std::to_string(kMaxBodyDepth) + " levels" : ec.message();
    raise_body(std::move(loc), "json_invalid",
               too_deep ? "JSON decode error, arrays and objects nested deeper than " + std::to_string(kMaxBodyDepth) +
                              " levels"
                        : std::string("JSON decode error"),
               json::object(), std::move(ctx));
  }
  json::value parsed = parser.release();
  json::array loc;
  loc.emplace_back("body");
  // Runs on the parsed tree, so loc starts as ["body"] and gains the path to the first infinite
  // number.
  if (find_infinite(parsed, loc)) {
    raise_body(std::move(loc), "finite_number",
               "Input should be a finite number, the number is beyond the range of a double", nullptr);
  }
  json_.emplace(std::move(parsed));
  return *json_;
}

}  // namespace korvantis::web
