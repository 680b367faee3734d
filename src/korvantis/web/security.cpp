#include <korvantis/web/security.hpp>

#include <korvantis/web/detail/ascii.hpp>

namespace korvantis::web {

namespace {

bool is_bearer(std::string_view scheme) noexcept { return detail::iequals(scheme, "bearer"); }

[[noreturn]] void not_authenticated() {
  throw HttpException(status::kUnauthorized, "Not authenticated", Headers{{"WWW-Authenticate", "Bearer"}});
}

}  // namespace

OAuth2PasswordBearer::OAuth2PasswordBearer(OAuth2PasswordBearerOptions options)
    : options_(std::move(options)),
      dependency_(
          [auto_error = options_.auto_error](Context& ctx) -> std::string {
            if (auto token = token_of(ctx.request())) return std::move(*token);
            if (!auto_error) return {};
            not_authenticated();
          },
          "oauth2_scheme") {
  // Without a token the request is refused before its body is asked for.
  if (options_.auto_error) {
    dependency_.check_head_with([](const Request& request) {
      if (!token_of(request)) not_authenticated();
    });
  }
}

std::optional<std::string> OAuth2PasswordBearer::token_of(const Request& request) {
  auto authorization = request.header("authorization");
  if (!authorization || authorization->empty()) return std::nullopt;
  std::string_view value = *authorization;
  auto blank = value.find(' ');
  std::string_view scheme = value.substr(0, blank);
  if (!is_bearer(scheme)) return std::nullopt;
  std::string_view token = blank == std::string_view::npos ? std::string_view() : value.substr(blank + 1);
  return std::string(token);
}

}  // namespace korvantis::web
