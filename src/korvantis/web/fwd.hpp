/*
 * Forward declarations of the web layer's classes and structs, so headers can name them without
 * including their definitions.
 */
#pragma once

namespace korvantis::web {
class HttpException;
class RequestValidationError;
class Request;
struct Response;
class Context;
class AnyDependency;
template <class T>
class Dependency;
class Route;
class Router;
class Application;
class Serving;
class Server;
struct ServerOptions;
class TestClient;
class OAuth2PasswordBearer;
}  // namespace korvantis::web
