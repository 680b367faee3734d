#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvantis::modules {

/// A class entry: the run-time description of a C++ type that modules bind or
/// hold objects of. Carries the class's own name, the dotted name of its home
/// module and its direct bases; every class derives from root(). One entry per
/// type (compared by address); entries live until the process ends.
class ClassInfo {
 public:
  /// Converts a pointer to this class into a pointer to one of its bases.
  using Upcast = void* (*)(void*);
  struct Base {
    const ClassInfo* info;
    Upcast upcast;
  };

  ClassInfo(std::string name, std::string module, std::vector<Base> bases);
  ClassInfo(const ClassInfo&) = delete;
  ClassInfo& operator=(const ClassInfo&) = delete;
  ~ClassInfo();

  /// The root class "object", from which every class derives.
  static const ClassInfo& root() noexcept;

  const std::string& name() const noexcept { return name_; }
  const std::string& module() const noexcept { return module_; }
  const std::vector<Base>& bases() const noexcept { return bases_; }

  /// True when this class is `other`, or derives from it directly or through
  /// its bases. Every class derives from root().
  bool derives_from(const ClassInfo& other) const noexcept;

  /// `object` (a pointer to this class) as a pointer to `target`; nullptr
  /// when this class does not derive from `target`.
  void* cast(void* object, const ClassInfo& target) const noexcept;

 private:
  std::string name_;
  std::string module_;
  std::vector<Base> bases_;
};

/// Tag whose template argument brings the type's namespace into lookup.
template <class T>
struct ClassTag {};

// The built-in value types that modules may bind (home module "builtins").
const ClassInfo& korvantis_class_of(ClassTag<std::string>);
const ClassInfo& korvantis_class_of(ClassTag<bool>);
const ClassInfo& korvantis_class_of(ClassTag<int>);
const ClassInfo& korvantis_class_of(ClassTag<long>);
const ClassInfo& korvantis_class_of(ClassTag<long long>);
const ClassInfo& korvantis_class_of(ClassTag<double>);

/// The class entry of `T`, found through `korvantis_class_of(ClassTag<T>)` in
/// T's namespace (KORVANTIS_DECLARE_CLASS / KORVANTIS_DEFINE_CLASS). A type
/// without one does not compile here.
template <class T>
const ClassInfo& class_of() {
  return korvantis_class_of(ClassTag<std::remove_cv_t<T>>{});
}

namespace detail {

/// The part of a spelled type name after its last "::".
std::string short_class_name(std::string_view spelled);

template <class T, class B>
void* upcast(void* object) {
  return static_cast<B*>(static_cast<T*>(object));
}

template <class T, class... Bases>
ClassInfo make_class(std::string_view spelled, std::string module) {
  static_assert((std::is_base_of_v<Bases, T> && ...), "a listed base is not a base of the class");
  return ClassInfo(short_class_name(spelled), std::move(module),
                   std::vector<ClassInfo::Base>{ClassInfo::Base{&class_of<Bases>(), &upcast<T, Bases>}...});
}

}  // namespace detail

namespace detail {
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
}  // namespace detail

class Value;

/// What Module::bind(name, T&) takes as a plain object.
template <class T>
concept BindableObject = !std::is_same_v<std::remove_cv_t<T>, Value> &&
                         !std::is_same_v<std::remove_cv_t<T>, ClassInfo> &&
                         !detail::IsSharedPtr<std::remove_cv_t<T>>::value;

/// A module member's value: a class entry, or an object with its class. An
/// object is either owned (shared) or a reference to an object that outlives
/// the module (a namespace-scope object of the module's translation unit).
/// Copies share the object.
class Value {
 public:
  /// A class entry.
  explicit Value(const ClassInfo& class_entry) noexcept;

  /// An owned object of class T (not null).
  template <class T>
  static Value object(std::shared_ptr<T> object) {
    static_assert(!std::is_const_v<T>, "bind a modifiable object");
    void* raw = static_cast<void*>(object.get());
    return Value(std::shared_ptr<void>(std::move(object), raw), class_of<T>());
  }

  /// A reference to `object`, which must outlive every use of the value.
  template <class T>
  static Value reference(T& object) {
    static_assert(!std::is_const_v<T>, "bind a modifiable object");
    return Value(std::shared_ptr<void>(std::shared_ptr<void>(), static_cast<void*>(&object)), class_of<T>());
  }

  bool is_class() const noexcept { return is_class_; }
  /// The class entry, or nullptr for an object.
  const ClassInfo* as_class() const noexcept { return is_class() ? class_ : nullptr; }
  /// The object's class, or nullptr for a class entry.
  const ClassInfo* object_class() const noexcept { return is_class() ? nullptr : class_; }

  /// For an object: its class derives from `base`. A class entry is an
  /// instance of the root class only.
  bool is_instance_of(const ClassInfo& base) const noexcept;

  /// The object as a T, or nullptr for a class entry or an object that is no T.
  template <class T>
  T* as() const noexcept {
    if (is_class()) return nullptr;
    return static_cast<T*>(class_->cast(object_.get(), class_of<T>()));
  }

  /// The object's address (nullptr for a class entry).
  void* address() const noexcept { return object_.get(); }

  /// The same class entry, or the same object.
  bool same(const Value& other) const noexcept {
    return is_class_ == other.is_class_ && class_ == other.class_ && object_.get() == other.object_.get();
  }

 private:
  Value(std::shared_ptr<void> object, const ClassInfo& object_class) noexcept;

  std::shared_ptr<void> object_;
  const ClassInfo* class_;
  bool is_class_;
};

}  // namespace korvantis::modules

/// Declares the class entry of `Type`; use in Type's namespace, in its header.
#define KORVANTIS_DECLARE_CLASS(Type) \
  const ::korvantis::modules::ClassInfo& korvantis_class_of(::korvantis::modules::ClassTag<Type>)

/// Defines the class entry of `Type` with its home module (a dotted name) and
/// its direct bases, each of which has a class entry of its own. Use in Type's
/// namespace, in one .cpp file.
#define KORVANTIS_DEFINE_CLASS(Type, home_module, ...)                                              \
  const ::korvantis::modules::ClassInfo& korvantis_class_of(::korvantis::modules::ClassTag<Type>) {  \
    static const ::korvantis::modules::ClassInfo info =                                             \
        ::korvantis::modules::detail::make_class<Type __VA_OPT__(, ) __VA_ARGS__>(#Type, home_module); \
    return info;                                                                                    \
  }
