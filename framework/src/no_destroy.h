// Storage for an object that must live until the process ends: it is never
// destroyed, so threads still running at exit never see it torn down.
#pragma once

#include <new>
#include <utility>

template <class T>
class NoDestroy {
 public:
  template <class... Args>
  explicit NoDestroy(Args &&...args) {
    ::new (static_cast<void *>(storage_)) T(std::forward<Args>(args)...);
  }
  ~NoDestroy() = default;
  NoDestroy(const NoDestroy &) = delete;
  NoDestroy &operator=(const NoDestroy &) = delete;

  T &get() { return *std::launder(reinterpret_cast<T *>(storage_)); }
  T *operator->() { return &get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};
