// JSON text of a 100-field record: our fixed layout against Boost.JSON's own
// serializer (compact layout, so the texts differ only in separators and escapes).
#include <korvantis_core/utils/common_kit.hpp>

#include <string>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace {

namespace json = korvantis::json;

const json::object& record() {
  static const json::object r = [] {
    json::object o;
    for (int i = 0; i < 100; ++i) {
      const std::string key = "field_" + std::to_string(i);
      switch (i % 5) {
        case 0: o[key] = i * 1234567; break;
        case 1: o[key] = i * 0.37; break;
        case 2: o[key] = "some text value " + std::to_string(i); break;
        case 3: o[key] = "名称 " + std::to_string(i); break;
        default: o[key] = i % 2 == 0; break;
      }
    }
    return o;
  }();
  return r;
}

void dict_to_str_baseline(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::serialize(record()));
}

void dict_to_str_korvantis(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(korvantis_core::CoreUtil::dict_to_str(record()));
}

void str_to_dict_baseline(benchmark::State& state) {
  const std::string text = korvantis_core::CoreUtil::dict_to_str(record());
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
}

void str_to_dict_korvantis(benchmark::State& state) {
  const std::string text = korvantis_core::CoreUtil::dict_to_str(record());
  for (auto _ : state) benchmark::DoNotOptimize(korvantis_core::CoreUtil::str_to_dict(text));
}

}  // namespace

BENCHMARK(dict_to_str_baseline)->Name("util/dict_to_str/baseline");
BENCHMARK(dict_to_str_korvantis)->Name("util/dict_to_str/korvantis");
BENCHMARK(str_to_dict_baseline)->Name("util/str_to_dict/baseline");
BENCHMARK(str_to_dict_korvantis)->Name("util/str_to_dict/korvantis");
