// Validating a 20-field model from JSON and writing it back, against the same
// work hand-written on Boost.JSON.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <korvantis/model/model.hpp>

namespace json = boost::json;
namespace km = korvantis::model;

namespace {

// Declares the 20 fields with their checks and defaults through the macro. The hand-written path
// below enforces the id, customer and quantity checks itself.
struct Order {
  KORVANTIS_MODEL(Order,
      (std::int64_t, id, .ge(1)),
      (std::string, customer, .min_length(1).max_length(64)),
      (std::string, email),
      (std::int32_t, quantity, .gt(0)),
      (double, price, .ge(0)),
      (bool, paid),
      (std::optional<std::string>, note),
      (std::int64_t, warehouse_id),
      (std::string, status, .max_length(16)),
      (std::optional<std::int64_t>, coupon_id),
      (double, weight),
      (std::string, city),
      (std::string, street),
      (std::string, zip, .max_length(10)),
      (std::string, country),
      (bool, gift, .default_value(false)),
      (std::int16_t, priority, .default_value(0)),
      (std::optional<double>, discount),
      (std::string, channel),
      (std::vector<std::string>, tags, .default_value({})))
};

// The same struct, converted by hand.
struct PlainOrder {
  // The defaults here (0, false, empty) are what a field keeps when read_plain does not set it, as
  // for gift, priority and tags when they are absent.
  std::int64_t id = 0;
  std::string customer, email;
  std::int32_t quantity = 0;
  double price = 0;
  bool paid = false;
  std::optional<std::string> note;
  std::int64_t warehouse_id = 0;
  std::string status;
  std::optional<std::int64_t> coupon_id;
  double weight = 0;
  std::string city, street, zip, country;
  bool gift = false;
  std::int16_t priority = 0;
  std::optional<double> discount;
  std::string channel;
  std::vector<std::string> tags;
};

// Looks the key up once. A missing key throws std::invalid_argument whose message is the key name.
const json::value& need(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  if (!v) throw std::invalid_argument(key);
  return *v;
}

std::string text(const json::object& o, const char* key) {
  const json::value& v = need(o, key);
  if (!v.is_string()) throw std::invalid_argument(key);
  return std::string(v.get_string());
}

// Accepts only values stored as int64, so a double such as 3.0 is rejected. Boost.JSON stores
// integers that fit as int64, so 912345678901 passes.
std::int64_t integer(const json::object& o, const char* key) {
  const json::value& v = need(o, key);
  if (!v.is_int64()) throw std::invalid_argument(key);
  return v.get_int64();
}

// Accepts doubles and int64 integers alike: 129.5 stays 129.5, and an integer 3 becomes 3.0.
// Anything else throws.
double number(const json::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  throw std::invalid_argument("number");
}

PlainOrder read_plain(const json::value& in) {
  const json::object& o = in.as_object();
  PlainOrder p;
  p.id = integer(o, "id");
  if (p.id < 1) throw std::invalid_argument("id");
  p.customer = text(o, "customer");
  if (p.customer.empty() || p.customer.size() > 64) throw std::invalid_argument("customer");
  p.email = text(o, "email");
  // The value is narrowed to 32 bits before the positive check.
  p.quantity = static_cast<std::int32_t>(integer(o, "quantity"));
  if (p.quantity <= 0) throw std::invalid_argument("quantity");
  p.price = number(need(o, "price"));
  p.paid = need(o, "paid").as_bool();
  // For optional fields, an absent or null value leaves them empty. A value of any other type than
  // the expected one throws from as_string or as_int64.
  if (auto* v = o.if_contains("note"); v && !v->is_null()) p.note = std::string(v->as_string());
  p.warehouse_id = integer(o, "warehouse_id");
  p.status = text(o, "status");
  if (auto* v = o.if_contains("coupon_id"); v && !v->is_null()) p.coupon_id = v->as_int64();
  p.weight = number(need(o, "weight"));
  p.city = text(o, "city");
  p.street = text(o, "street");
  p.zip = text(o, "zip");
  p.country = text(o, "country");
  // Absent gift and priority keep their defaults, false and 0. A present priority is narrowed to
  // 16 bits.
  if (auto* v = o.if_contains("gift")) p.gift = v->as_bool();
  if (auto* v = o.if_contains("priority")) p.priority = static_cast<std::int16_t>(v->as_int64());
  if (auto* v = o.if_contains("discount"); v && !v->is_null()) p.discount = number(*v);
  p.channel = text(o, "channel");
  // Absent tags leave the vector empty. Each element must be a string.
  if (auto* v = o.if_contains("tags")) {
    for (const json::value& t : v->as_array()) p.tags.emplace_back(t.as_string());
  }
  return p;
}

json::object write_plain(const PlainOrder& p) {
  json::object o;
  // One slot per field, so the 20 emplace calls do not regrow the object.
  o.reserve(20);
  o.emplace("id", p.id);
  o.emplace("customer", p.customer);
  o.emplace("email", p.email);
  o.emplace("quantity", p.quantity);
  o.emplace("price", p.price);
  o.emplace("paid", p.paid);
  // Empty optionals are written as null, so every key appears in the output.
  o.emplace("note", p.note ? json::value(*p.note) : json::value(nullptr));
  o.emplace("warehouse_id", p.warehouse_id);
  o.emplace("status", p.status);
  o.emplace("coupon_id", p.coupon_id ? json::value(*p.coupon_id) : json::value(nullptr));
  o.emplace("weight", p.weight);
  o.emplace("city", p.city);
  o.emplace("street", p.street);
  o.emplace("zip", p.zip);
  o.emplace("country", p.country);
  o.emplace("gift", p.gift);
  o.emplace("priority", p.priority);
  o.emplace("discount", p.discount ? json::value(*p.discount) : json::value(nullptr));
  o.emplace("channel", p.channel);
  json::array tags;
  tags.reserve(p.tags.size());
  for (const std::string& t : p.tags) tags.emplace_back(t);
  o.emplace("tags", std::move(tags));
  return o;
}

// Parsed once, on first use, so both loops validate and dump the same value. coupon_id is null, so
// that optional stays empty and is written back as null.
const json::value& input() {
  static const json::value v = json::parse(R"({
    "id": 912345678901, "customer": "Wang Fang", "email": "wang.fang@example.com", "quantity": 3,
    "price": 129.5, "paid": true, "note": "leave at the door", "warehouse_id": 42, "status": "shipped",
    "coupon_id": null, "weight": 2.25, "city": "Hangzhou", "street": "Wensan Road 88", "zip": "310012",
    "country": "CN", "gift": false, "priority": 2, "discount": 0.1, "channel": "web",
    "tags": ["express", "fragile"]})");
  return v;
}

void BM_Baseline(benchmark::State& state) {
  for (auto _ : state) {
    PlainOrder p = read_plain(input());
    json::object out = write_plain(p);
    benchmark::DoNotOptimize(out);
  }
}

void BM_Korvantis(benchmark::State& state) {
  for (auto _ : state) {
    // The library path over the same input: validate and dump stand for read_plain and
    // write_plain.
    Order o = km::validate<Order>(input());
    json::object out = km::dump(o);
    benchmark::DoNotOptimize(out);
  }
}

}  // namespace

BENCHMARK(BM_Baseline)->Name("model/validate_and_dump/baseline");
BENCHMARK(BM_Korvantis)->Name("model/validate_and_dump/korvantis");
