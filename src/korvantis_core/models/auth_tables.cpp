/*
 * Registers AuthUser and AuthRule as tables and returns the "Auth" registry; importing the module
 * lists its models, so a faulty declaration fails there.
 */
#include <korvantis_core/models/auth_tables.hpp>

#include <korvantis/modules/register.hpp>

namespace korvantis_core {

KORVANTIS_REGISTER_TABLE(AuthUser);
KORVANTIS_REGISTER_TABLE(AuthRule);

korvantis::sql::Registry& auth_registry() noexcept { return korvantis::sql::Registry::of(kAuthEngineName); }

}  // namespace korvantis_core

KORVANTIS_MODULE("korvantis_core.models.auth_tables", [](korvantis::modules::Module&) {
  korvantis_core::auth_registry().models();  // a faulty declaration fails the import
});
