/*
 * Forward declarations of the module types, for headers that only name them.
 */
#pragma once

namespace korvantis::modules {
class ClassInfo;
class Value;
class Module;
struct Member;
struct WalkEntry;
struct Registration;
class ImportError;
class ModuleNotFoundError;
template <class T>
struct ClassTag;
}  // namespace korvantis::modules
