// SPDX-License-Identifier: Apache-2.0
#include "platform/call_timeout.h"

#include <cstdlib>

#include "platform/binder.h"
#include "platform/unsigned_text.h"

namespace plovex {

namespace {

// Negative: no CallTimeoutScope on this thread.
thread_local int t_callTimeout = -1;

}  // namespace

bool parseCallTimeout(const char* text, int& ms) {
  if (text == nullptr) return false;
  uint64_t parsed = 0;
  // The value lands in a 64-bit local, so a refusal leaves `ms` alone, and the INT32_MAX bound
  // keeps the cast below lossless.
  if (!parseUnsigned(text, INT32_MAX, parsed)) return false;
  ms = static_cast<int>(parsed);
  return true;
}

int processCallTimeout() {
  static const int timeout = [] {
    int ms = DEFAULT_CALL_TIMEOUT_MS;
    // The result can be ignored: an unset or refused variable leaves the default in `ms`.
    parseCallTimeout(std::getenv("PLOVEX_CALL_TIMEOUT_MS"), ms);
    return ms;
  }();
  return timeout;
}

int currentCallTimeout() { return t_callTimeout >= 0 ? t_callTimeout : processCallTimeout(); }

int exchangeThreadCallTimeout(int ms) {
  int previous = t_callTimeout;
  // Every negative is stored as -1, which hides an enclosing scope's value too.
  t_callTimeout = ms < 0 ? -1 : ms;
  return previous;
}

CallTimeoutScope::CallTimeoutScope(int ms) : previous_(exchangeThreadCallTimeout(ms)) {}

// Scopes on a thread must end in reverse order, since each restores what it found.
CallTimeoutScope::~CallTimeoutScope() { exchangeThreadCallTimeout(previous_); }

}  // namespace plovex
