#include <korvantis_core/services/session_provider.hpp>

#include <stdexcept>

#include <korvantis/base/errors.hpp>
#include <korvantis/modules/register.hpp>
#include <korvantis/sql/session.hpp>
#include <korvantis/web/http.hpp>

namespace korvantis_core {

namespace {

// An empty name can only be a caller's slip, never a database entry: say so,
// rather than report an entry "" that is missing.
const std::string& checked(const std::string& name) {
  if (name.empty()) throw korvantis::ValueError("database entry name is empty");
  return name;
}

}  // namespace

DatabaseEngine::AsyncEnginePtr DBEngineService::get_async_engine(const std::string& database_config_name) {
  return DatabaseEngine::instance().get_async_engine(checked(database_config_name));
}

DatabaseEngine::EnginePtr DBEngineService::get_engine(const std::string& database_config_name) {
  return DatabaseEngine::instance().get_engine(checked(database_config_name));
}

SessionProvider DBEngineService::get_async_session(std::string database_config_name) {
  return SessionProvider(std::move(database_config_name));
}

struct SessionProvider::State {
  std::string name;
  DatabaseEngine::AsyncEnginePtr engine;  // keeps the engine alive as long as its session
  std::shared_ptr<korvantis::sql::AsyncSession> session;
  bool advanced = false;
  bool finished = false;
};

SessionProvider::SessionProvider(std::string database_config_name) : state_(std::make_unique<State>()) {
  state_->name = std::move(database_config_name);
}
SessionProvider::SessionProvider(SessionProvider&&) noexcept = default;
SessionProvider& SessionProvider::operator=(SessionProvider&&) noexcept = default;
SessionProvider::~SessionProvider() = default;

korvantis::Task<std::shared_ptr<korvantis::sql::AsyncSession>> SessionProvider::next(std::stop_token client_gone) {
  if (state_->advanced) throw std::logic_error("the session provider has been advanced already");
  state_->advanced = true;
  state_->engine = DBEngineService::get_async_engine(state_->name);
  state_->session = std::make_shared<korvantis::sql::AsyncSession>(*state_->engine);
  if (client_gone.stop_possible()) state_->session->set_stop_token(std::move(client_gone));
  co_return state_->session;
}

korvantis::Task<std::shared_ptr<korvantis::sql::AsyncSession>> SessionProvider::next(
    korvantis::web::Request& request) {
  auto session = co_await next(request.client_gone());
  session->set_caller(request.caller_cell());
  co_return session;
}

korvantis::Task<void> SessionProvider::finish(std::exception_ptr failure) {
  if (state_->session && !state_->finished) {
    state_->finished = true;
    try {
      co_await state_->session->close();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.services.session_provider", [](korvantis::modules::Module&) {});
