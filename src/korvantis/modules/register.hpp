#pragma once

// Registration only: a translation unit that declares a module needs nothing
// heavier than this header.

namespace korvantis::modules {

class Module;

/// What a module runs when it is first imported: binds its members on `module`.
using LoadFunction = void (*)(Module& module);

/// A module compiled into the program or a loaded shared library. Constructing
/// one records the name and nothing else: it never allocates and never throws,
/// so it is safe in a static initialiser. Objects must have static storage
/// duration (the registry links them, it does not copy them).
struct Registration {
  Registration(const char* module_name, LoadFunction load_function) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  const char* name;
  LoadFunction load;
  const Registration* next = nullptr;
};

}  // namespace korvantis::modules

#define KORVANTIS_MODULES_CAT_(a, b) a##b
#define KORVANTIS_MODULES_CAT(a, b) KORVANTIS_MODULES_CAT_(a, b)

/// Registers the module `name` (a dotted name) with its load function, a
/// captureless lambda `[](korvantis::modules::Module& m) { ... }`. Use at
/// namespace scope in a .cpp file.
#define KORVANTIS_MODULE(name, ...)                                                     \
  static ::korvantis::modules::Registration KORVANTIS_MODULES_CAT(korvantis_module_, \
                                                                  __COUNTER__) {      \
    name, __VA_ARGS__                                                                   \
  }
