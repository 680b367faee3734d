/*
 * Parses a model from a file or text and answers questions about it. from_text runs the section
 * reader, checks the required sections and builds request, policy, role and effect definitions in
 * order. It then finds the "eft" position in "p" and compiles the matcher against the request
 * tokens, p's tokens and the role types. The result lives in one immutable Impl behind a shared
 * pointer, so copies of a Model share the parse and every accessor reads from it.
 */
#include <korvantis/policy/model.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include <korvantis/policy/detail/matcher.hpp>
#include <korvantis/policy/detail/model_text.hpp>

namespace korvantis::policy {

struct Model::Impl {
  std::string source;
  std::vector<std::string> request;
  detail::PolicyTypes policies;
  detail::RoleTypes roles;
  Effect effect = Effect::kAllowOverride;
  std::string matcher_text;
  std::optional<std::size_t> eft_index;
  // Optional so that Impl can be made before the matcher exists; from_text emplaces it last.
  std::optional<detail::Matcher> matcher;
};

Model::Model(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

Model Model::from_file(const std::filesystem::path& path) {
  // Binary mode keeps '\r' bytes; the line splitter strips a trailing '\r' itself.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error("cannot read the model file", path,
                                            std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  return from_text(buffer.str(), path.string());
}

Model Model::from_text(std::string_view text, std::string source) {
  // Each step throws ModelError, so a later step runs only on sections that passed the earlier
  // ones.
  detail::ModelSections sections = detail::read_sections(text, source);
  detail::require_sections(sections, source);
  auto impl = std::make_shared<Impl>();
  impl->request = detail::build_request(sections.request, source);
  impl->policies = detail::build_policies(sections.policy, source);
  impl->roles = detail::build_roles(sections.role, source);
  impl->effect = detail::build_effect(sections.effect, source);
  // build_policies made sure "p" is there
  const std::vector<std::string>& p =
      std::find_if(impl->policies.begin(), impl->policies.end(), [](const auto& t) { return t.first == "p"; })
          ->second;
  if (auto it = std::find(p.begin(), p.end(), "eft"); it != p.end()) {
    impl->eft_index = static_cast<std::size_t>(it - p.begin());
  }
  // The matcher sees only the tokens of "p", so p.<token> in the matcher refers to that type's
  // tokens.
  auto [matcher_text, matcher] = detail::build_matcher(sections.matchers, source, impl->request, p, impl->roles);
  impl->matcher_text = std::move(matcher_text);
  impl->matcher.emplace(std::move(matcher));
  // Moved last because every earlier step still reads source.
  impl->source = std::move(source);
  return Model(std::move(impl));
}

const std::vector<std::string>& Model::request_tokens() const noexcept { return impl_->request; }

// The pointer refers into the shared Impl and stays valid while any copy of this Model lives; the
// lookup is linear over the types in file order.
const std::vector<std::string>* Model::policy_tokens(std::string_view ptype) const noexcept {
  for (const auto& [k, tokens] : impl_->policies) {
    if (k == ptype) return &tokens;
  }
  return nullptr;
}

std::vector<std::string> Model::policy_types() const {
  std::vector<std::string> out;
  for (const auto& p : impl_->policies) out.push_back(p.first);
  return out;
}

std::optional<std::size_t> Model::role_arity(std::string_view gtype) const noexcept {
  for (const auto& [k, n] : impl_->roles) {
    if (k == gtype) return n;
  }
  return std::nullopt;
}

std::vector<std::string> Model::role_types() const {
  std::vector<std::string> out;
  for (const auto& g : impl_->roles) out.push_back(g.first);
  return out;
}

// Policy keys start with 'p' and role keys with 'g', so at most one of the two lookups can
// succeed.
std::optional<std::size_t> Model::row_size(std::string_view ptype) const noexcept {
  if (const auto* tokens = policy_tokens(ptype)) return tokens->size();
  return role_arity(ptype);
}

std::optional<std::size_t> Model::effect_index() const noexcept { return impl_->eft_index; }
Effect Model::effect() const noexcept { return impl_->effect; }
const std::string& Model::matcher_text() const noexcept { return impl_->matcher_text; }
const std::string& Model::source() const noexcept { return impl_->source; }
// from_text always emplaces the matcher before constructing a Model, so this dereference has a
// value.
const detail::Matcher& Model::matcher() const noexcept { return *impl_->matcher; }

}  // namespace korvantis::policy
