// SPDX-License-Identifier: Apache-2.0
// Reference counting for objects shared between holders: RefBase keeps an atomic strong count,
// sp<T> holds one strong reference. The object deletes itself when the last reference goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "platform/export.h"

namespace plovex {

/// Base of every reference-counted object. Counts are observable so tests can prove that a
/// reference was taken and released exactly once.
class PLOVEX_EXPORT RefBase {
 public:
  /// Takes one strong reference; `id` names the holder (its address) for debugging.
  void incStrong(const void* id) const;
  /// Drops one strong reference; deletes the object when it was the last.
  void decStrong(const void* id) const;
  /// The current number of strong references.
  int32_t getStrongCount() const { return strong_.load(std::memory_order_relaxed); }
  /// Takes one strong reference unless the count has already reached 0 (the object is being
  /// deleted), and says whether it did. For tables that find objects by raw pointer and must
  /// not revive one whose last reference is going away.
  bool tryIncStrong(const void* /*id*/) const {
    int32_t count = strong_.load(std::memory_order_relaxed);
    while (count > 0) {
      if (strong_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }

 protected:
  RefBase() = default;
  virtual ~RefBase();
  /// Called once, just before the object is deleted by its last decStrong.
  virtual void onLastStrongRef() {}

  RefBase(const RefBase&) = delete;
  RefBase& operator=(const RefBase&) = delete;

 private:
  mutable std::atomic<int32_t> strong_{0};
};

/// A strong reference to a RefBase-derived object, or null. Copying a non-null sp calls
/// incStrong; destroying one calls decStrong; moving transfers the reference without either.
template <typename T>
class sp {
 public:
  sp() = default;
  sp(std::nullptr_t) {}
  sp(T* other) : ptr_(other) {
    if (ptr_ != nullptr) ptr_->incStrong(this);
  }
  sp(const sp& other) : ptr_(other.ptr_) {
    if (ptr_ != nullptr) ptr_->incStrong(this);
  }
  sp(sp&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  template <typename U>
  sp(const sp<U>& other) : ptr_(other.get()) {
    if (ptr_ != nullptr) ptr_->incStrong(this);
  }
  template <typename U>
  sp(sp<U>&& other) noexcept : ptr_(other.release()) {}
  ~sp() {
    if (ptr_ != nullptr) ptr_->decStrong(this);
  }

  sp& operator=(const sp& other) {
    sp(other).swap(*this);
    return *this;
  }
  sp& operator=(sp&& other) noexcept {
    sp(std::move(other)).swap(*this);
    return *this;
  }
  sp& operator=(T* other) {
    sp(other).swap(*this);
    return *this;
  }
  sp& operator=(std::nullptr_t) {
    sp().swap(*this);
    return *this;
  }

  /// Drops the reference held (if any); the sp is null afterwards.
  void clear() { sp().swap(*this); }

  T* get() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

  void swap(sp& other) noexcept { std::swap(ptr_, other.ptr_); }

 private:
  template <typename U>
  friend class sp;

  /// Gives up the reference without decStrong; the caller now owns it. For sp's own moves.
  T* release() { return std::exchange(ptr_, nullptr); }

  T* ptr_ = nullptr;
};

template <typename T, typename U>
bool operator==(const sp<T>& a, const sp<U>& b) {
  return a.get() == b.get();
}
template <typename T>
bool operator==(const sp<T>& a, std::nullptr_t) {
  return a.get() == nullptr;
}
template <typename T>
bool operator==(const sp<T>& a, const T* b) {
  return a.get() == b;
}

/// Creates a T with the given arguments and returns the first strong reference to it.
template <typename T, typename... Args>
sp<T> makeShared(Args&&... args) {
  return sp<T>(new T(std::forward<Args>(args)...));
}

}  // namespace plovex
