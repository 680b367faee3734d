#include <korvantis/base/errors.hpp>

namespace korvantis {

ValueError::ValueError(const std::string& message) : std::runtime_error(message) {}
ValueError::~ValueError() = default;

TypeError::TypeError(const std::string& message) : std::runtime_error(message) {}
TypeError::~TypeError() = default;

KeyError::KeyError(std::string key) : std::runtime_error("'" + key + "'"), key_(std::move(key)) {}
KeyError::KeyError(std::string key, const std::string& message)
    : std::runtime_error(message), key_(std::move(key)) {}
KeyError::~KeyError() = default;

}  // namespace korvantis
