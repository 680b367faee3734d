#pragma once

// The web layer in one include: application, routers, dependencies, errors.
#include <korvantis/web/application.hpp>
#include <korvantis/web/dependency.hpp>
#include <korvantis/web/errors.hpp>
#include <korvantis/web/http.hpp>
#include <korvantis/web/router.hpp>
#include <korvantis/web/security.hpp>
