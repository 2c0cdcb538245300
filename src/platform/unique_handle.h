#pragma once

#include <cstdint>
#include <utility>

// The owner of a handle the operating system gave.
namespace launcher::platform {

// Closes a handle of the operating system: close() of a descriptor on POSIX
// systems, CloseHandle on Windows.
void CloseNativeHandle(std::intptr_t handle);

// Owns one handle the operating system gave for an open file or a kernel
// object (a lock, a mutex): a descriptor on POSIX systems, a HANDLE on
// Windows. Both use -1 for none (INVALID_HANDLE_VALUE on Windows); the few
// Windows calls that fail with a null handle are mapped to -1 where they are
// made.
class UniqueHandle {
 public:
  static constexpr std::intptr_t kNone = -1;

  UniqueHandle() = default;
  explicit UniqueHandle(std::intptr_t handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      Reset(std::exchange(other.handle_, kNone));
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { Reset(); }

  std::intptr_t Get() const { return handle_; }
  bool Valid() const { return handle_ != kNone; }
  // Gives the handle up: the caller closes it.
  std::intptr_t Release() { return std::exchange(handle_, kNone); }
  void Reset(std::intptr_t handle = kNone) {
    if (handle_ != kNone) {
      CloseNativeHandle(handle_);
    }
    handle_ = handle;
  }

 private:
  std::intptr_t handle_ = kNone;
};

}  // namespace launcher::platform
