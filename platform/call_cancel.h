// SPDX-License-Identifier: Apache-2.0
// Cancelling a call that waits on another thread: the waiting thread puts a CallCancel in
// scope (CallCancelScope) around its call; any thread then trips it with cancel(), and the call
// stops waiting at once, as if its timeout had passed: it returns TIMED_OUT, the daemon is told
// with CANCEL, and a reply that still comes is dropped.
//
//   CallCancel cancel;                    // shared with the thread that may cancel
//   { CallCancelScope scope(cancel); status = binder->sendTransaction(code, request, &reply); }
//   ...                                   // elsewhere: cancel.cancel();
#pragma once

#include <atomic>
#include <mutex>

#include "platform/export.h"

namespace plovex {

class PLOVEX_EXPORT CallCancel {
 public:
  CallCancel();
  ~CallCancel();
  CallCancel(const CallCancel&) = delete;
  CallCancel& operator=(const CallCancel&) = delete;

  /// Trips it, from any thread, once for good: the two-way calls made in its scope that wait
  /// now stop waiting, and those made later return TIMED_OUT without going out.
  void cancel();
  bool cancelled() const { return cancelled_.load(); }

  // For the connection. A descriptor that turns readable when it is tripped, for a thread
  // that polls while it waits (-1 when the system gave none: such a token only wakes threads
  // that wait through setWaker).
  int descriptor() const { return fd_; }
  // What cancel() runs to wake the call waiting now, wake(context) (null: none); the waiting
  // connection sets and clears it, never while it holds a lock that `wake` takes.
  void setWaker(void (*wake)(void*), void* context);

 private:
  std::atomic<bool> cancelled_{false};
  int fd_;            // owned
  std::mutex mutex_;  // the waker; cancel() runs it under mutex_, so it never outlives its call
  void (*wake_)(void*) = nullptr;
  void* wakeContext_ = nullptr;
};

/// Puts `cancel` in scope for this thread's next two-way calls until it ends (scopes nest; a
/// handler the library runs on this thread meanwhile is outside it). One thread at a time
/// calls in a token's scope.
class PLOVEX_EXPORT CallCancelScope {
 public:
  explicit CallCancelScope(CallCancel& cancel);
  ~CallCancelScope();
  CallCancelScope(const CallCancelScope&) = delete;
  CallCancelScope& operator=(const CallCancelScope&) = delete;

 private:
  CallCancel* previous_;
};

}  // namespace plovex
