#pragma once

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace korvantis {

/// The construction shape of a process-wide registry: one instance per class,
/// built and loaded by the first call of `instance()`, returned by every later one.
///
/// Usage:
///
///     class DiskEngine : public korvantis::RegistrySingleton<DiskEngine> {
///      public:
///       std::filesystem::path get(std::string_view name) const;
///      private:
///       friend korvantis::RegistrySingleton<DiskEngine>;
///       DiskEngine() = default;  // bare instance: all state comes from _load()
///       void _load();            // reads AppConfig(); may throw
///     };
///     DiskEngine& disks = DiskEngine::instance();
///
/// - Once loaded, `instance()` costs one atomic read and takes no lock.
/// - The first call creates the bare instance and runs `_load()` on it under
///   the class's own (non-reentrant) mutex; other threads wait for that load.
/// - A construction on the loading thread itself (a loader reaching its own
///   class indirectly) gets the instance being loaded instead of a deadlock.
/// - A failing `_load()` reaches the caller unchanged, after the mutex is released;
///   the half-built instance is destroyed, nothing is published, and the next
///   `instance()` builds and loads again.
/// - A loaded instance lives until the process exits; it is destroyed then,
///   before anything that its loader created first (std::atexit order).
template <class T>
class RegistrySingleton {
 public:
  RegistrySingleton(const RegistrySingleton&) = delete;
  RegistrySingleton& operator=(const RegistrySingleton&) = delete;

  /// The one loaded instance. Thread-safe; throws what `_load()` throws.
  static T& instance() {
    if (T* ready = instance_.load(std::memory_order_acquire)) return *ready;
    return slow_instance();
  }

  /// True once an instance has been loaded. Thread-safe.
  static bool is_loaded() noexcept { return instance_.load(std::memory_order_acquire) != nullptr; }

 protected:
  RegistrySingleton() = default;
  ~RegistrySingleton() = default;

 private:
  static T& slow_instance() {
    if (loading_thread_.load(std::memory_order_acquire) == std::this_thread::get_id()) return *loading_;
    std::lock_guard guard(mutex_);
    if (T* ready = instance_.load(std::memory_order_acquire)) return *ready;
    T* candidate = new T();
    loading_ = candidate;
    loading_thread_.store(std::this_thread::get_id(), std::memory_order_release);
    try {
      candidate->_load();
    } catch (...) {
      end_loading();
      delete candidate;
      throw;
    }
    end_loading();
    instance_.store(candidate, std::memory_order_release);
    std::atexit(&destroy);
    return *candidate;
  }

  static void end_loading() noexcept {
    loading_thread_.store(std::thread::id(), std::memory_order_release);
    loading_ = nullptr;
  }

  static void destroy() { delete instance_.exchange(nullptr, std::memory_order_acq_rel); }

  static inline std::atomic<T*> instance_{nullptr};
  static inline std::mutex mutex_;
  static inline T* loading_ = nullptr;  // written under mutex_, read only by the loading thread
  static inline std::atomic<std::thread::id> loading_thread_{};
};

}  // namespace korvantis
