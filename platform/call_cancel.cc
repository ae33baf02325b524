// SPDX-License-Identifier: Apache-2.0
#include "platform/call_cancel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/call_timeout.h"

namespace plovex {

namespace {

thread_local CallCancel* t_callCancel = nullptr;

}  // namespace

CallCancel::CallCancel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CallCancel::~CallCancel() {
  if (fd_ >= 0) ::close(fd_);
}

void CallCancel::cancel() {
  // The flag is set before anything is woken, so a woken waiter finds cancelled() true; a repeated
  // cancel() returns here.
  if (cancelled_.exchange(true)) return;
  if (fd_ >= 0) {
    uint64_t one = 1;
    ssize_t written = ::write(fd_, &one, sizeof one);
    (void)written;  // an eventfd counter this far from full takes it
  }
  std::lock_guard lock(mutex_);
  if (wake_ != nullptr) wake_(wakeContext_);
}

// A waker set after cancel() has run is not called, so the caller must check cancelled() again
// before it waits, as awaitEvents does.
void CallCancel::setWaker(void (*wake)(void*), void* context) {
  std::lock_guard lock(mutex_);
  wake_ = wake;
  wakeContext_ = context;
}

CallCancelScope::CallCancelScope(CallCancel& cancel)
    : previous_(exchangeThreadCallCancel(&cancel)) {}

// Nested scopes must end in reverse order, on the thread that began them, since each restores the
// pointer it found.
CallCancelScope::~CallCancelScope() { exchangeThreadCallCancel(previous_); }

CallCancel* currentCallCancel() { return t_callCancel; }

CallCancel* exchangeThreadCallCancel(CallCancel* cancel) {
  CallCancel* previous = t_callCancel;
  t_callCancel = cancel;
  return previous;
}

}  // namespace plovex
