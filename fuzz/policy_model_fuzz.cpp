// A policy model file. One that parses is enforced once over a policy row
// and a role link, so that its matcher is evaluated. Refusals are ModelError
// (a ValueError).

#include <cstddef>
#include <cstdint>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <korvantis/base/errors.hpp>
#include <korvantis/policy/enforcer.hpp>
#include <korvantis/policy/errors.hpp>
#include <korvantis/policy/model.hpp>

namespace {

template <class T>
T run(korvantis::Task<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvantis::policy;
  try {
    Enforcer e(Model::from_text(std::string_view(reinterpret_cast<const char*>(data), size)));
    const Model& m = e.model();
    if (const auto* p = m.policy_tokens("p")) {
      std::vector<std::string> row(p->size(), "a");
      if (!row.empty()) row[0] = "b";
      (void)run(e.add_policy(std::move(row)));
    }
    try {
      (void)run(e.add_grouping_policy({"a", "b"}));
    } catch (const korvantis::ValueError&) {
      // the model has no "g" of two values
    }
    (void)e.enforce(std::vector<std::string>(m.request_tokens().size(), "a"));
  } catch (const korvantis::ValueError&) {
  }
  return 0;
}
