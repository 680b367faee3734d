/*
 * Turns a JSON query request into a QueryRequest and back, and shapes a paged reply.
 * QueryRequest::from_json reads the flat members through the model layer, then walks the condition
 * list by hand, because each item is either a comparison or a group of further conditions,
 * recursing only down to a fixed depth. Every failure is collected in one Issues list, which is
 * also checked for overlong bound values and out-of-range paging, and all of them are thrown
 * together as one ValidationError. A Condition holds a comparison, a shared group or the
 * unconverted raw value, and to_json writes whichever it holds.
 */
#include <korvantis_core/schemas/query_schema.hpp>

#include <limits>
#include <utility>

#include <boost/json/serializer.hpp>
#include <fmt/core.h>

#include <korvantis/base/ascii.hpp>

#include <korvantis/modules/module.hpp>

#include <korvantis_core/config/settings_loader.hpp>

namespace korvantis_core {

namespace model = korvantis::model;

namespace {

// The flat members of a request, validated by the model layer; conditions are
// read by hand below because a condition is one of two shapes.
struct RequestInput {
  // Conditions stay raw values here; read_conditions converts them afterwards.
  KORVANTIS_MODEL(RequestInput,
    (std::optional<std::string>, type),
    (std::optional<std::vector<json::value>>, conditions),
    (std::optional<std::vector<std::string>>, fields),
    (std::optional<std::vector<QueryOrderBy>>, orderby),
    (std::optional<std::int64_t>, page, .ge(0)),
    (std::optional<std::int64_t>, size, .ge(0)),
    (bool, paging, .default_value(false)))
};

struct GroupInput {
  KORVANTIS_MODEL(GroupInput,
    (std::string, type),
    (std::vector<json::value>, conditions))
};

// Either key makes an object a group, so an object with "type" but no "conditions" is read as a
// group and GroupInput reports the missing member.
bool is_group(const json::object& o) { return o.contains("type") || o.contains("conditions"); }

// Groups nested below the request itself; reading, compiling and rendering a
// tree recurse once per group, so the depth is bounded.
constexpr int kMaxGroupDepth = 256;

std::vector<Condition> read_conditions(const std::vector<json::value>& items, model::Issues& issues,
                                       const model::PathNode* at, int depth);

// `depth`: the number of groups that hold `item`, the request counted.
Condition read_condition(const json::value& item, model::Issues& issues, const model::PathNode* at, bool& ok,
                         int depth) {
  const json::object* o = item.if_object();
  if (o && is_group(*o)) {
    // The request's own list is read at depth 1 and a group there reads its items at depth 2, so a
    // group met at depth 257 is refused unread, which keeps the recursion bounded.
    if (depth > kMaxGroupDepth) {
      model::PathNode list{at, "conditions", 0, false};
      issues.add(&list, "value_error",
                 fmt::format("Value error, condition groups nested deeper than {} levels", kMaxGroupDepth), {},
                 nullptr);
      ok = false;
      return Condition::unconverted(item);
    }
    GroupInput group{};
    if (!model::detail::read_model(GroupInput::korvantis_meta(), &group, item, issues, at)) {
      ok = false;
      return Condition::unconverted(item);
    }
    model::PathNode list{at, "conditions", 0, false};
    QueryLogicOperation logic;
    logic.type = std::move(group.type);
    // read_conditions returns no success flag, so comparing the error count before and after tells
    // whether any nested item failed.
    const std::size_t before = issues.errors().size();
    logic.conditions = read_conditions(group.conditions, issues, &list, depth + 1);
    if (issues.errors().size() != before) ok = false;
    return Condition(std::move(logic));
  }
  // Anything else must be a comparison; its errors name the missing members.
  QuerySimpleCondition simple{};
  if (!model::detail::read_model(QuerySimpleCondition::korvantis_meta(), &simple, item, issues, at)) {
    ok = false;
    // The raw item still takes its slot, so positions in the output list match the indices used in
    // error paths.
    return Condition::unconverted(item);
  }
  return Condition(std::move(simple));
}

std::vector<Condition> read_conditions(const std::vector<json::value>& items, model::Issues& issues,
                                       const model::PathNode* at, int depth) {
  std::vector<Condition> out;
  out.reserve(items.size());
  std::int64_t i = 0;
  for (const json::value& item : items) {
    // Each item gets a path node carrying its list index, so its errors name the item's position.
    model::PathNode node{at, {}, i++, true};
    bool ok = true;
    out.push_back(read_condition(item, issues, &node, ok, depth));
  }
  return out;
}

// How many bytes of text `v` becomes in a statement: a text its own bytes,
// a list or mapping its serialised form (a pattern or a bound text), counted
// only up to just past `limit`. Numbers, booleans and null stay short.
std::size_t text_bytes(const json::value& v, std::size_t limit) {
  // A text counts its own bytes without being serialised; numbers, booleans and null count as
  // zero.
  if (const json::string* text = v.if_string()) return text->size();
  if (!v.is_array() && !v.is_object()) return 0;
  boost::json::serializer writer;
  writer.reset(&v);
  char chunk[1024];
  std::size_t total = 0;
  while (!writer.done() && total <= limit) total += writer.read(chunk, sizeof chunk).size();
  return total;
}

// A value longer than `max_bytes` in a comparison (or an item of an IN list,
// each of which is bound alone): refused without echoing it, naming the field
// it was meant for.
void check_text(const QuerySimpleCondition& c, const json::value& v, model::Issues& issues, const model::PathNode* at,
                std::size_t max_bytes) {
  // With max_bytes 100, a 100-byte text passes and a 101-byte one is refused; the issue names
  // c.field but carries no input value.
  if (text_bytes(v, max_bytes) <= max_bytes) return;
  json::object ctx;
  ctx["max_bytes"] = max_bytes;
  issues.add(at, "value_error",
             fmt::format("Value error, the value for field '{}' is longer than {} bytes", c.field, max_bytes),
             std::move(ctx), nullptr);
}

// The match ignores ASCII case, so "IN" and "Not_In" also bind item by item.
bool binds_each_item(const QuerySimpleCondition& c) {
  return korvantis::ascii::iequals(c.op, "in") || korvantis::ascii::iequals(c.op, "not_in");
}

void check_texts(const std::vector<Condition>& conditions, model::Issues& issues, const model::PathNode* at,
                 std::size_t max_bytes) {
  std::int64_t i = 0;
  for (const Condition& c : conditions) {
    model::PathNode node{at, {}, i++, true};
    if (const auto* simple = c.simple()) {
      model::PathNode val{&node, "val", 0, false};
      // Only an array under in or not_in is measured item by item; any other array is measured
      // whole, by its serialised size.
      if (const json::array* items = simple->val.if_array(); items && binds_each_item(*simple)) {
        std::int64_t j = 0;
        for (const json::value& item : *items) {
          model::PathNode each{&val, {}, j++, true};
          check_text(*simple, item, issues, &each, max_bytes);
        }
      } else {
        check_text(*simple, simple->val, issues, &val, max_bytes);
      }
    } else if (const auto* group = c.logic(); group && group->conditions) {
      model::PathNode list{&node, "conditions", 0, false};
      check_texts(*group->conditions, issues, &list, max_bytes);
    }
  }
}

json::value condition_json(const Condition& c);

// Unset members are left out rather than written as null.
json::object group_json(const QueryLogicOperation& g) {
  json::object o;
  if (g.type) o["type"] = *g.type;
  if (g.conditions) {
    json::array a;
    for (const Condition& c : *g.conditions) a.push_back(condition_json(c));
    o["conditions"] = std::move(a);
  }
  return o;
}

json::value condition_json(const Condition& c) {
  if (const auto* s = c.simple()) return model::to_json(*s);
  if (const auto* g = c.logic()) return group_json(*g);
  // Neither a comparison nor a group means the value was kept unconverted, so it is written back
  // as it came.
  return *c.raw();
}

}  // namespace

Condition::Condition(QuerySimpleCondition simple) : node_(std::move(simple)) {}

// The group sits behind a shared pointer to const, so copying a Condition shares the subtree
// instead of copying it.
Condition::Condition(QueryLogicOperation logic)
    : node_(std::make_shared<const QueryLogicOperation>(std::move(logic))) {}

Condition Condition::unconverted(json::value raw) {
  Condition c;
  c.node_ = std::move(raw);
  return c;
}

Condition Condition::from_mapping(const json::value& value) {
  const json::object* o = value.if_object();
  if (!o) return unconverted(value);
  // An object with all three comparison keys is only tried as a comparison; if that fails it is
  // kept raw, not tried as a group.
  if (o->contains("field") && o->contains("op") && o->contains("val")) {
    try {
      return Condition(model::validate<QuerySimpleCondition>(value));
    } catch (const model::ValidationError&) {
      return unconverted(value);
    }
  }
  if (o->contains("type") && o->contains("conditions")) {
    model::ValidateOptions options;
    model::Issues issues(options);
    bool ok = true;
    // A throwaway Issues list is used, and any error anywhere in the subtree turns the whole value
    // back into an unconverted condition.
    Condition c = read_condition(value, issues, nullptr, ok, 1);
    return ok ? c : unconverted(value);
  }
  return unconverted(value);
}

const QueryLogicOperation* Condition::logic() const noexcept {
  // Null when the condition holds a comparison or a raw value.
  const auto* p = std::get_if<std::shared_ptr<const QueryLogicOperation>>(&node_);
  return p ? p->get() : nullptr;
}

namespace {

// Adds the paging failures to `issues`; true when there were none.
bool check_paging_into(const std::optional<std::int64_t>& page, const std::optional<std::int64_t>& size,
                       const json::value& input, model::Issues& issues) {
  bool ok = true;
  // Reports a negative page or size in the model layer's greater_than_equal shape, with the
  // offending number as input.
  auto negative = [&](std::string_view name, std::int64_t v) {
    model::PathNode node{nullptr, name, 0, false};
    json::object ctx;
    ctx["ge"] = 0;
    issues.add(&node, "greater_than_equal", "Input should be greater than or equal to 0", std::move(ctx), v);
    ok = false;
  };
  if (page && *page < 0) negative("page", *page);
  if (size && *size < 0) negative("size", *size);
  // The offset (page - 1) * size is tested by dividing instead of multiplying, so the test cannot
  // overflow itself. With size 2, page - 1 may reach INT64_MAX / 2; page 1 or size 0 give no
  // offset and are skipped, and the test runs only when neither value was negative.
  if (ok && page && size && *page > 1 && *size > 0 &&
      *page - 1 > std::numeric_limits<std::int64_t>::max() / *size) {
    model::PathNode node{nullptr, "page", 0, false};
    issues.add(&node, "value_error", "Value error, page and size give an offset beyond 64 bits", {},
               input.is_null() ? json::value(*page) : input);
    ok = false;
  }
  return ok;
}

}  // namespace

// Runs the same paging checks outside request parsing and throws any failures as a QueryRequest
// ValidationError.
void check_paging(const std::optional<std::int64_t>& page, const std::optional<std::int64_t>& size) {
  model::ValidateOptions options;
  model::Issues issues(options);
  if (!check_paging_into(page, size, nullptr, issues)) {
    throw model::ValidationError("QueryRequest", std::move(issues.errors()));
  }
}

QueryRequest QueryRequest::from_json(const json::value& input) {
  // The byte limit for bound texts comes from the webapp settings.
  return from_json(input, AppConfig().webapp.max_query_text_bytes);
}

QueryRequest QueryRequest::from_json(const json::value& input, std::size_t max_text_bytes) {
  model::ValidateOptions options;
  model::Issues issues(options);
  RequestInput flat{};
  QueryRequest request;
  if (model::detail::read_model(RequestInput::korvantis_meta(), &flat, input, issues, nullptr)) {
    request.type = std::move(flat.type);
    if (flat.conditions) {
      model::PathNode node{nullptr, "conditions", 0, false};
      request.conditions = read_conditions(*flat.conditions, issues, &node, 1);
      check_texts(*request.conditions, issues, &node, max_text_bytes);
    }
    request.fields = std::move(flat.fields);
    request.orderby = std::move(flat.orderby);
    request.page = flat.page;
    request.size = flat.size;
    request.paging = flat.paging;
    // The result is not needed: failures land in issues, which decides the throw below.
    check_paging_into(request.page, request.size, nullptr, issues);
  } else if (flat.conditions) {
    // Report the conditions' own failures alongside the others.
    model::PathNode node{nullptr, "conditions", 0, false};
    // The converted list is discarded; only the issues it adds matter.
    read_conditions(*flat.conditions, issues, &node, 1);
  }
  // Failures of flat members, conditions, text sizes and paging are thrown together, so the caller
  // sees every problem at once.
  if (!issues.empty()) throw model::ValidationError("QueryRequest", std::move(issues.errors()));
  return request;
}

json::object QueryRequest::to_json() const {
  // type and conditions are written as for a group, then the remaining members are added.
  json::object o = group_json(*this);
  if (fields) {
    json::array a;
    for (const auto& f : *fields) a.emplace_back(f);
    o["fields"] = std::move(a);
  }
  if (orderby) {
    json::array a;
    for (const auto& ob : *orderby) a.push_back(model::to_json(ob));
    o["orderby"] = std::move(a);
  }
  if (page) o["page"] = *page;
  if (size) o["size"] = *size;
  // paging is always written, while an unset page or size is left out.
  o["paging"] = paging;
  return o;
}

Paging::Paging(PagingArgs args) : page_(args.page), size_(args.size), rows_(std::move(args.rows)) {}

// The lvalue form converts a copy, leaving this reply's own rows in place.
json::object Paging::to_json() const& { return Paging(*this).to_json(); }

json::object Paging::to_json() && {
  json::object o(rows_.storage());  // the rows stay where they were made, not copied
  o.reserve(4);
  o["page"] = page_;
  o["size"] = size_;
  if (total_) {
    o["total"] = *total_;
  } else {
    // An unknown total is written as an explicit null, unlike the request's omitted members.
    o["total"] = nullptr;
  }
  o["rows"] = std::move(rows_);
  return o;
}

KORVANTIS_DEFINE_CLASS(QueryRequest, "korvantis_core.schemas.query_schema");
KORVANTIS_DEFINE_CLASS(Paging, "korvantis_core.schemas.query_schema");

void load_query_schema() {}

}  // namespace korvantis_core

// Importing the module binds QueryRequest and Paging to the module system.
KORVANTIS_MODULE("korvantis_core.schemas.query_schema", [](korvantis::modules::Module& m) {
  m.bind_class<korvantis_core::QueryRequest>();
  m.bind_class<korvantis_core::Paging>();
});
