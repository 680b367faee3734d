// A router module of the host: registered by linking, imported by name.
#include <korvantis_core/korvantis_core.hpp>

namespace host {

korvantis_core::AuthRouter router(korvantis_core::AuthRouterOptions{}, korvantis::web::RouterOptions{.prefix = "/host"});

}  // namespace host

KORVANTIS_MODULE("host.routes", [](korvantis::modules::Module& m) { m.bind("router", host::router); });
