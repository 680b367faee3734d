#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include <korvantis/base/json.hpp>
#include <korvantis/base/task.hpp>
#include <korvantis/model/model.hpp>
#include <korvantis/web/http.hpp>

namespace korvantis::web {

class Context;
class Route;

/// A type that reads itself from JSON: `T::from_json(value)` returns a T or
/// throws model::ValidationError listing the failures (for records whose shape
/// a model declaration cannot state, say a tree of conditions).
template <class T>
concept ReadsJson = requires(const json::value& value) {
  { T::from_json(value) } -> std::same_as<T>;
};

/// What Context::body reads: a model, or a type that reads itself from JSON.
template <class T>
concept BodyType = model::Model<T> || ReadsJson<T>;

namespace detail {

/// The type-erased part of a dependency: how to make its value, destroy it and
/// clean it up. Immutable once built; shared by every route that lists it.
class DependencyNode {
 public:
  explicit DependencyNode(std::string name) : name_(std::move(name)) {}
  virtual ~DependencyNode();
  const std::string& name() const noexcept { return name_; }
  /// Builds the value in the context's request arena.
  virtual Task<void*> create(Context& ctx) const = 0;
  virtual void destroy(void* value) const noexcept = 0;
  virtual bool has_cleanup() const noexcept = 0;
  virtual Task<void> cleanup(void* value, std::exception_ptr error) const = 0;

  /// Throws what evaluating this dependency would raise when the request head
  /// alone shows it, from its own head check and those of the dependencies it
  /// uses; returns otherwise. Needs no body, no await, no outside call.
  void check_head(const Request& request) const;
  // Declaration only (see Dependency::check_head_with and Dependency::uses).
  void set_head_check(std::function<void(const Request&)> check) { head_check_ = std::move(check); }
  void add_use(std::shared_ptr<const DependencyNode> other) { uses_.push_back(std::move(other)); }

 private:
  void check_head(const Request& request, int depth) const;

  std::string name_;
  std::function<void(const Request&)> head_check_;
  std::vector<std::shared_ptr<const DependencyNode>> uses_;
};

template <class T>
struct IsTask : std::false_type {};
template <class T>
struct IsTask<Task<T>> : std::true_type {};

}  // namespace detail

/// A dependency of any value type, as routes list them.
class AnyDependency {
 public:
  explicit AnyDependency(std::shared_ptr<const detail::DependencyNode> node) : node_(std::move(node)) {}
  const detail::DependencyNode& node() const noexcept { return *node_; }
  const std::shared_ptr<const detail::DependencyNode>& shared_node() const noexcept { return node_; }
  const std::string& name() const noexcept { return node_->name(); }
  bool operator==(const AnyDependency& other) const noexcept { return node_ == other.node_; }

 private:
  std::shared_ptr<const detail::DependencyNode> node_;
};

/// A request-scoped dependency producing a T. Its provider runs at most once
/// per request (the first time a route lists it or code asks for it) and may
/// ask for other dependencies. With a clean-up, the value is a resource: the
/// clean-up runs once the endpoint has finished, in reverse order of creation,
/// and receives the endpoint's failure (null when it succeeded); that failure
/// then goes on to the exception handlers. Copies share identity.
template <class T>
class Dependency {
 public:
  using Provider = std::function<Task<T>(Context&)>;
  using Cleanup = std::function<Task<void>(T&, std::exception_ptr)>;

  /// `provider` is callable as Task<T>(Context&) or T(Context&).
  template <class F>
    requires std::invocable<F&, Context&>
  explicit Dependency(F provider, std::string name = {})
      : Dependency(std::move(provider), Cleanup{}, std::move(name)) {}

  /// A resource dependency: `cleanup` runs after the endpoint.
  template <class F>
    requires std::invocable<F&, Context&>
  Dependency(F provider, Cleanup cleanup, std::string name = {}) {
    using R = std::invoke_result_t<F&, Context&>;
    if constexpr (detail::IsTask<R>::value) {
      node_ = std::make_shared<Node>(Provider(std::move(provider)), nullptr, std::move(cleanup), std::move(name));
    } else {
      node_ = std::make_shared<Node>(nullptr, std::function<T(Context&)>(std::move(provider)), std::move(cleanup),
                                     std::move(name));
    }
  }

  operator AnyDependency() const { return AnyDependency(node_); }  // NOLINT: routes list them implicitly
  const detail::DependencyNode& node() const noexcept { return *node_; }

  /// Declares what the request head must carry for the provider to succeed:
  /// `check` throws the failure the provider would raise (say a missing
  /// credential). Before the body announced by "Expect: 100-continue" is asked
  /// for, the route's dependencies are checked so, and a refusal is answered
  /// without reading the body. Call while declaring, before serving.
  Dependency& check_head_with(std::function<void(const Request&)> check) {
    node_->set_head_check(std::move(check));
    return *this;
  }
  /// Declares that the provider asks for `other`, so that `other`'s head check
  /// holds for this one too. Call while declaring, before serving.
  Dependency& uses(const AnyDependency& other) {
    node_->add_use(other.shared_node());
    return *this;
  }

 private:
  class Node final : public detail::DependencyNode {
   public:
    Node(Provider provider, std::function<T(Context&)> sync, Cleanup cleanup, std::string name)
        : DependencyNode(std::move(name)),
          provider_(std::move(provider)),
          sync_(std::move(sync)),
          cleanup_(std::move(cleanup)) {}
    Task<void*> create(Context& ctx) const override;
    void destroy(void* value) const noexcept override { static_cast<T*>(value)->~T(); }
    bool has_cleanup() const noexcept override { return static_cast<bool>(cleanup_); }
    Task<void> cleanup(void* value, std::exception_ptr error) const override {
      return cleanup_(*static_cast<T*>(value), std::move(error));
    }

   private:
    Provider provider_;              // a coroutine provider, or
    std::function<T(Context&)> sync_;  // a plain one (no frame of its own)
    Cleanup cleanup_;
  };

  std::shared_ptr<Node> node_;
};

/// The scope of one request: the request, its matched route, the values of
/// the dependencies evaluated so far, and typed access to the parameters.
/// Lives on the request's coroutine; not thread-safe.
class Context {
 public:
  Context(Request& request, const Route* route);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Request& request() noexcept { return request_; }
  /// The matched route (null in middleware-only paths).
  const Route* route() const noexcept { return route_; }

  /// The value of `dependency` for this request, evaluated on first use.
  /// Bind it to a reference: `User& user = co_await ctx.get(current_user);`
  template <class T>
  Task<std::reference_wrapper<T>> get(const Dependency<T>& dependency) {
    void* value = co_await resolve(dependency.node());
    co_return std::ref(*static_cast<T*>(value));
  }
  /// The value of a dependency evaluated before (every dependency of the
  /// route is, before the endpoint runs). Throws std::logic_error otherwise.
  template <class T>
  T& value(const Dependency<T>& dependency) {
    return *static_cast<T*>(evaluated(dependency.node()));
  }
  /// Evaluates a dependency (once per request) and returns its value's address.
  Task<void*> resolve(const detail::DependencyNode& node);

  /// A path parameter converted to T (string, integer, floating, bool, or
  /// std::optional of one). Throws RequestValidationError with loc ["path", name].
  template <class T>
  T path(std::string_view name) const;
  /// A query parameter (the first value); std::vector<X> takes all values.
  template <class T>
  T query(std::string_view name) const;
  /// A header (letter case ignored).
  template <class T>
  T header(std::string_view name) const;
  /// The body parsed as JSON, once. A Content-Type other than application/json
  /// or application/*+json (parameters allowed; none at all is read as JSON)
  /// raises "content_type" at ["body"]; an empty body "missing" at ["body"];
  /// malformed JSON, or nesting deeper than 1024 levels, "json_invalid" at
  /// ["body", offset]; a number beyond the range of a double "finite_number"
  /// at its own location.
  const json::value& json();
  /// The JSON body validated into model T, or read by T::from_json. Failures
  /// raise RequestValidationError, each record's loc starting with "body".
  template <BodyType T>
  T body();

  /// Memory for values that live as long as the request.
  void* allocate(std::size_t size, std::size_t align) { return arena_.allocate(size, align); }

  /// Runs the clean-ups of the resources in reverse order of creation. Called
  /// by the framework once the endpoint has finished.
  Task<void> close(std::exception_ptr error);
  /// Whether close() has clean-ups to run.
  bool has_cleanups() const noexcept { return cleanups_ != 0; }

 private:
  struct Slot {
    const detail::DependencyNode* node;
    void* value;  // null while being built
  };

  Slot* find(const detail::DependencyNode& node) noexcept;
  void* evaluated(const detail::DependencyNode& node);
  void push(Slot slot);
  void remove(std::size_t index) noexcept;

  Request& request_;
  const Route* route_;
  // Most routes have a handful of dependencies: keep them inline, spill beyond.
  static constexpr std::size_t kInline = 8;
  Slot inline_[kInline];
  std::size_t count_ = 0;
  std::size_t cleanups_ = 0;
  std::vector<Slot> spill_;
  std::optional<json::value> json_;
  alignas(std::max_align_t) std::byte buffer_[256];
  std::pmr::monotonic_buffer_resource arena_{buffer_, sizeof buffer_};
};

namespace detail {

enum class Source { kPath, kQuery, kHeader };

/// Conversion of a parameter's text; throws RequestValidationError.
std::string convert_string(std::optional<std::string_view> text, Source source, std::string_view name);
std::int64_t convert_int(std::optional<std::string_view> text, Source source, std::string_view name);
double convert_double(std::optional<std::string_view> text, Source source, std::string_view name);
bool convert_bool(std::optional<std::string_view> text, Source source, std::string_view name);
/// The model's failures as a request-validation error located in the body.
[[noreturn]] void raise_body_errors(const model::ValidationError& error);
[[noreturn]] void raise_int_range(std::string_view text, Source source, std::string_view name);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
T convert(std::optional<std::string_view> text, Source source, std::string_view name) {
  if constexpr (IsOptional<T>::value) {
    if (!text) return std::nullopt;
    return convert<typename T::value_type>(text, source, name);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return convert_string(text, source, name);
  } else if constexpr (std::is_same_v<T, bool>) {
    return convert_bool(text, source, name);
  } else if constexpr (std::is_integral_v<T>) {
    std::int64_t v = convert_int(text, source, name);
    if constexpr (!std::is_same_v<T, std::int64_t>) {
      if (!std::in_range<T>(v)) raise_int_range(*text, source, name);
    }
    return static_cast<T>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(convert_double(text, source, name));
  } else {
    static_assert(sizeof(T) == 0, "unsupported parameter type");
  }
}

}  // namespace detail

template <class T>
T Context::path(std::string_view name) const {
  return detail::convert<T>(request_.path_param(name), detail::Source::kPath, name);
}

template <class T>
T Context::query(std::string_view name) const {
  if constexpr (detail::IsVector<T>::value) {
    T out;
    for (const auto& v : request_.query_params(name)) {
      out.push_back(detail::convert<typename T::value_type>(std::string_view(v), detail::Source::kQuery, name));
    }
    return out;
  } else {
    auto value = request_.query_param(name);
    return detail::convert<T>(value ? std::optional<std::string_view>(*value) : std::nullopt,
                              detail::Source::kQuery, name);
  }
}

template <class T>
T Context::header(std::string_view name) const {
  return detail::convert<T>(request_.header(name), detail::Source::kHeader, name);
}

template <BodyType T>
T Context::body() {
  const json::value& input = json();
  try {
    if constexpr (model::Model<T>) {
      return model::validate<T>(input);
    } else {
      return T::from_json(input);
    }
  } catch (const model::ValidationError& e) {
    detail::raise_body_errors(e);
  }
}

template <class T>
Task<void*> Dependency<T>::Node::create(Context& ctx) const {
  void* memory = nullptr;
  if (sync_) {
    T value = sync_(ctx);
    memory = ctx.allocate(sizeof(T), alignof(T));
    co_return new (memory) T(std::move(value));
  }
  T value = co_await provider_(ctx);
  memory = ctx.allocate(sizeof(T), alignof(T));
  co_return new (memory) T(std::move(value));
}

}  // namespace korvantis::web
