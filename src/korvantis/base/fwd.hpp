#pragma once

namespace korvantis {
class ValueError;
class TypeError;
class KeyError;
}  // namespace korvantis
