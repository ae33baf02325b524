// SPDX-License-Identifier: Apache-2.0
// Deadlines of waits, and the one conversion of a deadline into what poll() and epoll_wait()
// take. The time left is rounded up to the next millisecond, so that a wait never ends before
// its deadline: a caller that polls again after a timeout finds the deadline passed, instead of
// waking a few times with 0 ms to go. Not installed.
#pragma once

#include <algorithm>
#include <chrono>
#include <limits>

namespace plovex {

using Deadline = std::chrono::steady_clock::time_point;

/// A wait that only its event ends (a monitor waits for events for as long as it runs).
constexpr Deadline NO_DEADLINE = Deadline::max();

/// The deadline `timeout` from now.
inline Deadline deadlineIn(std::chrono::milliseconds timeout) {
  return std::chrono::steady_clock::now() + timeout;
}

/// The deadline `ms` milliseconds from now, where a timeout of 0 (or less) means none: the
/// form the call timeout and the connection's limits take.
inline Deadline deadlineInMs(int ms) {
  return ms <= 0 ? NO_DEADLINE : deadlineIn(std::chrono::milliseconds(ms));
}

/// The timeout for poll() until `deadline`: -1 for NO_DEADLINE, 0 once it has passed, else the
/// milliseconds left rounded up (at most INT_MAX).
inline int pollTimeoutMs(Deadline deadline) {
  if (deadline == NO_DEADLINE) return -1;
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= left.zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, std::numeric_limits<int>::max()));
}

}  // namespace plovex
