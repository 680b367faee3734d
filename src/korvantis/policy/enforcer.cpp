/*
 * Keeps an enforcer's policy in memory and answers requests against it. Rows are held per type as
 * an Assertion, next to a set of length-prefixed keys that rejects duplicates; grouping rows also
 * feed one RoleManager per role type, and the "p" rows are indexed by the values the matcher's
 * top-level equalities compare. enforce narrows the "p" rows through that index, runs the matcher
 * on each candidate and folds the row effects according to the model's Effect. One writer-first
 * lock guards all this state; load and add do their adapter I/O without holding it and then
 * install the result under the exclusive lock.
 */
#include <korvantis/policy/enforcer.hpp>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/core.h>
#include <pthread.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/log/log.hpp>
#include <korvantis/policy/detail/matcher.hpp>
#include <korvantis/policy/role_manager.hpp>

namespace korvantis::policy {

namespace {

log::Logger& logger() {
  // Resolved once, on the first call, and kept in a function-local static.
  static log::Logger& l = log::get_logger("casbin");
  return l;
}

// Length-prefixed, so that no two different rows share a key whatever bytes they hold.
void append_key(std::string& key, std::string_view value) {
  // Each value becomes a four-byte length in native byte order followed by its bytes, so "ab"
  // gives the length 2 and then "ab".
  auto n = static_cast<std::uint32_t>(value.size());
  key.append(reinterpret_cast<const char*>(&n), sizeof n);
  key.append(value);
}

// The rows {"a", "bc"} and {"ab", "c"} give different keys, because their lengths 1, 2 and 2, 1
// differ.
std::string row_key(const std::vector<std::string>& row) {
  std::string key;
  for (const auto& v : row) append_key(key, v);
  return key;
}

// `size` is the number of values each row of `type` must hold; `keys` holds row_key of every row
// in `rows`, and the two change together.
struct Assertion {
  std::string type;
  std::size_t size = 0;
  std::vector<std::vector<std::string>> rows{};
  std::unordered_set<std::string> keys{};
};

// A readers-writer lock that lets a waiting writer in before new readers:
// glibc's default (and so std::shared_mutex) prefers readers, and enforce()
// called without pause from several loops would keep a writer out for ever.
class WriterFirstLock {
 public:
  // The attribute is destroyed before a failed init throws, so no path leaks it.
  WriterFirstLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    int rc = pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_rwlock_init");
  }
  ~WriterFirstLock() { pthread_rwlock_destroy(&lock_); }
  WriterFirstLock(const WriterFirstLock&) = delete;
  WriterFirstLock& operator=(const WriterFirstLock&) = delete;
  // These four names are what std::unique_lock and std::shared_lock call.
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// Transparent together with std::equal_to<>, so enforce can look up the index with a string_view
// key and build no std::string.
struct Hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

struct Enforcer::Impl {
  explicit Impl(Model m, std::shared_ptr<Adapter> a) : model(std::move(m)), adapter(std::move(a)) {
    for (const auto& t : model.policy_types()) policies.push_back({t, model.policy_tokens(t)->size()});
    for (const auto& t : model.role_types()) groupings.push_back({t, *model.role_arity(t)});
    for (std::size_t i = 0; i < policies.size(); ++i) {
      // `p` is the position of the "p" assertion, which enforce, has_policy and the index use.
      if (policies[i].type == "p") p = i;
    }
    // Sized once, before any pointer is taken: role_ptrs points into `roles`, so resizing it later
    // would leave the matcher dangling pointers.
    roles.resize(groupings.size());
    for (const auto& r : roles) role_ptrs.push_back(&r);
    equalities = model.matcher().equalities();
  }

  struct State {
    std::vector<Assertion> policies;
    std::vector<Assertion> groupings;
  };

  Model model;
  std::shared_ptr<Adapter> adapter;
  // Atomic because add_row reads these flags outside the lock and the enable_ setters store them
  // without taking it.
  std::atomic<bool> auto_save{true};
  std::atomic<bool> auto_build{true};
  mutable WriterFirstLock mutex;
  std::vector<Assertion> policies;
  std::vector<Assertion> groupings;
  std::vector<RoleManager> roles;
  std::vector<const RoleManager*> role_ptrs;
  std::size_t p = 0;
  std::vector<std::pair<std::size_t, std::size_t>> equalities;
  // Rows of "p" by the values the matcher's top-level equalities compare.
  std::unordered_map<std::string, std::vector<std::size_t>, Hash, std::equal_to<>> index;
  // Rows an add operation is storing right now ("type\nkey").
  std::unordered_set<std::string> pending;

  // Equalities {(0, 0), (2, 2)} and the row {"alice", "data1", "read"} give the prefixed "alice"
  // then the prefixed "read"; enforce builds the same bytes from the request values.
  std::string index_key(const std::vector<std::string>& row) const {
    std::string key;
    for (const auto& [r, col] : equalities) append_key(key, row[col]);
    return key;
  }
  void index_row(std::size_t i) {
    // With no equalities the index stays empty and enforce scans every "p" row.
    if (!equalities.empty()) index[index_key(policies[p].rows[i])].push_back(i);
  }
  void rebuild_index() {
    index.clear();
    for (std::size_t i = 0; i < policies[p].rows.size(); ++i) index_row(i);
  }
  void link(std::size_t g, const std::vector<std::string>& row) {
    // Links row[0] to row[1], within the domain row[2] for three-value role types and an empty
    // domain otherwise.
    roles[g].add_link(row[0], row[1], row.size() > 2 ? std::string_view(row[2]) : std::string_view());
  }
  void rebuild_links() {
    for (std::size_t g = 0; g < groupings.size(); ++g) {
      // Clearing first means links from rows that are gone do not survive.
      roles[g].clear();
      for (const auto& row : groupings[g].rows) link(g, row);
    }
  }

  // Locates the assertion of `type`; throws ValueError when undefined or the row has the wrong size.
  std::pair<std::vector<Assertion>*, std::size_t> locate(std::vector<Assertion>& in, std::string_view type,
                                                         std::size_t values, const char* what) {
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i].type != type) continue;
      if (in[i].size != values) {
        throw ValueError(
            fmt::format("a {} row of type {} holds {} values; the model defines {}", what, type, values, in[i].size));
      }
      return {&in, i};
    }
    throw ValueError(fmt::format("the model defines no {} type {}", what, type));
  }
};

Enforcer::Enforcer(Model model, std::shared_ptr<Adapter> adapter)
    : impl_(std::make_unique<Impl>(std::move(model), std::move(adapter))) {}

Enforcer::Enforcer(const std::filesystem::path& model_path, std::shared_ptr<Adapter> adapter)
    : Enforcer(Model::from_file(model_path), std::move(adapter)) {}

Enforcer::~Enforcer() = default;

const Model& Enforcer::model() const noexcept { return impl_->model; }
const std::shared_ptr<Adapter>& Enforcer::adapter() const noexcept { return impl_->adapter; }
void Enforcer::enable_auto_save(bool on) noexcept { impl_->auto_save = on; }
void Enforcer::enable_auto_build_role_links(bool on) noexcept { impl_->auto_build = on; }

void Enforcer::build_role_links() {
  std::unique_lock lock(impl_->mutex);
  impl_->rebuild_links();
}

bool Enforcer::enforce(std::initializer_list<std::string_view> request) const {
  return enforce_values(request.begin(), request.size());
}

bool Enforcer::enforce(const std::vector<std::string>& request) const {
  // The views point into `request`, which lives until enforce_values returns.
  std::vector<std::string_view> views(request.begin(), request.end());
  return enforce_values(views.data(), views.size());
}

bool Enforcer::enforce_values(const std::string_view* request, std::size_t size) const {
  const Impl& m = *impl_;
  if (size != m.model.request_tokens().size()) {
    throw ValueError(fmt::format("the request holds {} values; the model's request_definition has {}", size,
                                 m.model.request_tokens().size()));
  }
  // Read before the lock is taken; nothing in this file changes the model after construction.
  const Effect effect = m.model.effect();
  const auto eft_index = m.model.effect_index();
  std::vector<detail::EvalContext::Reach> cache;
  detail::EvalContext context{request, nullptr, m.role_ptrs.data(), &cache};
  // Held for the whole evaluation, so the rows, the index and the role links cannot change under
  // the matcher.
  std::shared_lock lock(m.mutex);
  const Assertion& p = m.policies[m.p];
  const std::vector<std::size_t>* candidates = nullptr;
  if (!m.equalities.empty()) {
    // The key on the stack when it fits (it nearly always does), else on the heap.
    std::size_t length = 0;
    // Two equalities over values of 100 and 200 bytes need 4 + 100 + 4 + 200 = 308 bytes, more
    // than `local`, so the key goes on the heap.
    for (const auto& [r, col] : m.equalities) length += sizeof(std::uint32_t) + request[r].size();
    char local[256];
    std::string heap;
    char* out = local;
    if (length > sizeof local) {
      heap.resize(length);
      out = heap.data();
    }
    char* at = out;
    for (const auto& [r, col] : m.equalities) {
      auto n = static_cast<std::uint32_t>(request[r].size());
      std::memcpy(at, &n, sizeof n);
      std::memcpy(at + sizeof n, request[r].data(), n);
      at += sizeof n + n;
    }
    auto it = m.index.find(std::string_view(out, length));
    // No row holds these values, so no row can match and the result is the no-match result of the
    // final return.
    if (it == m.index.end()) return effect == Effect::kDenyOverride;
    candidates = &it->second;
    context.indexed = true;
  }
  bool allowed = false;
  const std::size_t count = candidates ? candidates->size() : p.rows.size();
  for (std::size_t k = 0; k < count; ++k) {
    const std::vector<std::string>& row = p.rows[candidates ? (*candidates)[k] : k];
    context.row = row.data();
    if (!m.model.matcher().evaluate(context)) continue;
    int eft = 1;  // 1 allow, -1 deny, 0 neither
    // Without an effect token every matching row allows; with one, any value other than "allow" or
    // "deny" counts as neither.
    if (eft_index) eft = row[*eft_index] == "allow" ? 1 : row[*eft_index] == "deny" ? -1 : 0;
    // Allow-override stops at the first allow and deny-override at the first deny; allow-and-deny
    // must see every row, because a later deny beats an earlier allow; priority lets the first
    // matching row that allows or denies decide, in row order.
    switch (effect) {
      case Effect::kAllowOverride:
        if (eft == 1) return true;
        break;
      case Effect::kDenyOverride:
        if (eft == -1) return false;
        break;
      case Effect::kAllowAndDeny:
        if (eft == -1) return false;
        allowed = allowed || eft == 1;
        break;
      case Effect::kPriority:
        if (eft != 0) return eft == 1;
        break;
    }
  }
  // Deny-override allows when no row denied; `allowed` is set only under allow-and-deny, so the
  // other effects deny here.
  return effect == Effect::kDenyOverride || allowed;
}

Task<void> Enforcer::load_policy() {
  if (!impl_->adapter) throw ValueError("load_policy: the enforcer has no adapter");
  // Read before any lock is taken, since the lock is never held across a suspension.
  std::vector<PolicyLine> lines = co_await impl_->adapter->load_policy();
  std::vector<Assertion> policies, groupings;
  {
    std::shared_lock lock(impl_->mutex);
    // Only the types and sizes are copied; the rows are sorted into these local copies, so a throw
    // below leaves the live policy as it was.
    for (const auto& a : impl_->policies) policies.push_back({a.type, a.size});
    for (const auto& a : impl_->groupings) groupings.push_back({a.type, a.size});
  }
  std::size_t n = 0;
  for (PolicyLine& line : lines) {
    ++n;
    // A type the model gives a role arity is a grouping type; every other type is looked up among
    // the policy types.
    bool grouping = impl_->model.role_arity(line.ptype).has_value();
    std::pair<std::vector<Assertion>*, std::size_t> at;
    try {
      at = impl_->locate(grouping ? groupings : policies, line.ptype, line.values.size(),
                         grouping ? "grouping" : "policy");
    } catch (const ValueError& e) {
      // `n` counts rows from 1 in the order the adapter returned them.
      throw ValueError(fmt::format("stored policy row {}: {}", n, e.what()));
    }
    Assertion& a = (*at.first)[at.second];
    // A duplicate stored row is dropped and the first copy kept.
    if (a.keys.insert(row_key(line.values)).second) a.rows.push_back(std::move(line.values));
  }
  std::size_t rows = 0, links = 0;
  {
    std::unique_lock lock(impl_->mutex);
    impl_->policies = std::move(policies);
    impl_->groupings = std::move(groupings);
    impl_->rebuild_index();
    // With auto-build off the role managers are emptied rather than left holding links of the
    // replaced rows.
    if (impl_->auto_build) {
      impl_->rebuild_links();
    } else {
      for (auto& r : impl_->roles) r.clear();
    }
    for (const auto& a : impl_->policies) rows += a.rows.size();
    for (const auto& a : impl_->groupings) links += a.rows.size();
  }
  logger().log(log::kDebug, fmt::format("load_policy: {} policy rows, {} grouping rows", rows, links));
}

Task<void> Enforcer::save_policy() {
  if (!impl_->adapter) throw ValueError("save_policy: the enforcer has no adapter");
  std::vector<PolicyLine> lines;
  {
    // A snapshot under the shared lock, policy types before grouping types, so the adapter call
    // below runs without the lock.
    std::shared_lock lock(impl_->mutex);
    for (const auto* set : {&impl_->policies, &impl_->groupings}) {
      for (const auto& a : *set) {
        for (const auto& row : a.rows) lines.push_back({a.type, row});
      }
    }
  }
  std::size_t count = lines.size();
  co_await impl_->adapter->save_policy(std::move(lines));
  logger().log(log::kDebug, fmt::format("save_policy: {} rows", count));
}

Task<bool> Enforcer::add_policy(std::vector<std::string> rule) { return add_row("p", std::move(rule), false); }

Task<bool> Enforcer::add_named_policy(std::string ptype, std::vector<std::string> rule) {
  return add_row(std::move(ptype), std::move(rule), false);
}

Task<bool> Enforcer::add_grouping_policy(std::vector<std::string> rule) { return add_row("g", std::move(rule), true); }

Task<bool> Enforcer::add_named_grouping_policy(std::string gtype, std::vector<std::string> rule) {
  return add_row(std::move(gtype), std::move(rule), true);
}

Task<bool> Enforcer::add_row(std::string ptype, std::vector<std::string> rule, bool grouping) {
  Impl& m = *impl_;
  std::string key = row_key(rule);
  // The claim adds the type to the key, so equal values under two types claim separately.
  std::string claim = ptype + '\n' + key;
  std::size_t at = 0;
  {
    std::unique_lock lock(m.mutex);
    auto found = m.locate(grouping ? m.groupings : m.policies, ptype, rule.size(), grouping ? "grouping" : "policy");
    at = found.second;
    // A row being stored by another add counts as present: it is stored once.
    if ((*found.first)[at].keys.count(key) || !m.pending.insert(claim).second) co_return false;
  }
  std::exception_ptr failure;
  if (m.auto_save && m.adapter) {
    try {
      PolicyLine line{ptype, rule};  // a local: g++ 12 may destroy temporaries of a co_await expression twice
      co_await m.adapter->add_policy(std::move(line));
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // The claim is erased before a failure is rethrown, so a failed add does not block later adds of
  // the same row.
  std::unique_lock lock(m.mutex);
  m.pending.erase(claim);
  if (failure) std::rethrow_exception(failure);
  Assertion& a = grouping ? m.groupings[at] : m.policies[at];
  // Checked again because a load_policy between the two locks may have brought the row in; it
  // keeps the type order, so `at` still names the same type.
  if (!a.keys.insert(std::move(key)).second) co_return false;
  a.rows.push_back(rule);
  if (grouping) {
    // With auto-build off the row is kept but linked only by a later build_role_links or
    // load_policy.
    if (m.auto_build) m.link(at, a.rows.back());
  } else if (at == m.p) {
    m.index_row(a.rows.size() - 1);
  }
  co_return true;
}

void Enforcer::clear_policy() {
  std::unique_lock lock(impl_->mutex);
  // Types and sizes stay as the model defined them; only rows, keys, the index and the links are
  // emptied.
  for (auto* set : {&impl_->policies, &impl_->groupings}) {
    for (auto& a : *set) {
      a.rows.clear();
      a.keys.clear();
    }
  }
  impl_->index.clear();
  for (auto& r : impl_->roles) r.clear();
}

std::vector<std::vector<std::string>> Enforcer::get_policy() const { return get_named_policy("p"); }

std::vector<std::vector<std::string>> Enforcer::get_named_policy(std::string_view ptype) const {
  std::shared_lock lock(impl_->mutex);
  for (const auto& a : impl_->policies) {
    // Returns a copy made under the shared lock; an unknown type gives no rows.
    if (a.type == ptype) return a.rows;
  }
  return {};
}

std::vector<std::vector<std::string>> Enforcer::get_grouping_policy() const { return get_named_grouping_policy("g"); }

std::vector<std::vector<std::string>> Enforcer::get_named_grouping_policy(std::string_view gtype) const {
  std::shared_lock lock(impl_->mutex);
  for (const auto& a : impl_->groupings) {
    if (a.type == gtype) return a.rows;
  }
  return {};
}

bool Enforcer::has_policy(const std::vector<std::string>& rule) const {
  std::shared_lock lock(impl_->mutex);
  // A rule of the wrong size is simply not found.
  return impl_->policies[impl_->p].keys.count(row_key(rule)) > 0;
}

bool Enforcer::has_grouping_policy(const std::vector<std::string>& rule) const {
  std::shared_lock lock(impl_->mutex);
  for (const auto& a : impl_->groupings) {
    if (a.type == "g") return a.keys.count(row_key(rule)) > 0;
  }
  return false;
}

std::vector<std::string> Enforcer::get_implicit_roles_for_user(std::string_view name, std::string_view domain) const {
  std::shared_lock lock(impl_->mutex);
  for (std::size_t g = 0; g < impl_->groupings.size(); ++g) {
    // roles[g] belongs to groupings[g]; only the "g" type is consulted.
    if (impl_->groupings[g].type == "g") return impl_->roles[g].get_implicit_roles(name, domain);
  }
  return {};
}

std::vector<std::string> Enforcer::get_roles_for_user(std::string_view name, std::string_view domain) const {
  std::shared_lock lock(impl_->mutex);
  for (std::size_t g = 0; g < impl_->groupings.size(); ++g) {
    if (impl_->groupings[g].type == "g") return impl_->roles[g].get_roles(name, domain);
  }
  return {};
}

}  // namespace korvantis::policy
