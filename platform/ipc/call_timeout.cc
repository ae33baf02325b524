/*
 * Picks the timeout of a two-way call: a per-thread override, swapped in and put back by scopes,
 * wins over a process-wide value read once from the environment.
 */
#include "platform/ipc/call_timeout.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/binder.h"

namespace plovex {

namespace {

// Negative: no CallTimeoutScope on this thread.
thread_local int t_callTimeout = -1;

}  // namespace

bool parseCallTimeout(const char* text, int& ms) {
  if (text == nullptr) return false;
  const char* end = text + std::strlen(text);
  // from_chars takes no '+' and no spaces, but it takes '-': refused here, before it.
  if (text == end || *text < '0' || *text > '9') return false;
  int parsed = 0;
  auto [stop, error] = std::from_chars(text, end, parsed);
  // Trailing text ("500ms") or a number beyond int fails, leaving `ms` untouched.
  if (error != std::errc() || stop != end) return false;
  ms = parsed;
  return true;
}

int processCallTimeout() {
  static const int timeout = [] {
    int ms = DEFAULT_CALL_TIMEOUT_MS;
    // Result ignored: an unset or malformed variable keeps the default.
    parseCallTimeout(std::getenv("PLOVEX_CALL_TIMEOUT_MS"), ms);
    return ms;
  }();
  return timeout;
}

// An override of 0 counts as set.
int currentCallTimeout() { return t_callTimeout >= 0 ? t_callTimeout : processCallTimeout(); }

int exchangeThreadCallTimeout(int ms) {
  int previous = t_callTimeout;
  t_callTimeout = ms < 0 ? -1 : ms;
  return previous;
}

CallTimeoutScope::CallTimeoutScope(int ms) : previous_(exchangeThreadCallTimeout(ms)) {}

// Nested scopes must end in reverse order, on the thread that opened them.
CallTimeoutScope::~CallTimeoutScope() { exchangeThreadCallTimeout(previous_); }

}  // namespace plovex
