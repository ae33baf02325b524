// SPDX-License-Identifier: Apache-2.0
// What the fault tests share: the daemon's accounting as numbers, resident memory and open
// descriptors of a process from /proc, fault-service started and waited for, and the figures
// the tests measure. A condition with no descriptor to poll is waited for with
// harness::waitUntil (testing/process.h), whose deadline is a failure the caller reports.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/daemon_harness.h"
#include "tests/e2e/daemon_raw_client.h"

namespace plovex::fault {

using e2e::RawClient;

/// One line of the daemon's --stats report.
struct Accounting {
  uint64_t connections = 0;
  uint64_t handles = 0;
  uint64_t names = 0;
  uint64_t pendingCalls = 0;
  uint64_t queuedBytes = 0;

  bool operator==(const Accounting&) const = default;
};

/// Reads the "total:" line of a --stats report; nullopt when there is none.
std::optional<Accounting> parseTotals(const std::string& report);
/// The totals as `observer` (a connection that may ask) gets them now.
std::optional<Accounting> totalsNow(RawClient& observer);
std::string describe(const Accounting& accounting);

/// `plovexd --stats` against the daemon on `socket`: its standard output, or nullopt when it
/// did not exit 0.
std::optional<std::string> runStatsCommand(const std::string& socket);

/// VmRSS of `pid` in bytes, or -1.
int64_t residentBytes(pid_t pid);
/// The anonymous resident memory of process `pid` (RssAnon: its heap, stacks and mappings of
/// its own, not the pages of its program and libraries that it happens to touch), once it has
/// stopped changing: two readings 50 ms apart that agree, or the last reading at `deadlineMs`.
/// -1 when it cannot be read.
int64_t settledHeldBytes(pid_t pid, int deadlineMs = 5000);

/// Starts fault-service with `names` against `socket` (as `uid` when given) and returns once it
/// printed "ready"; null, with the reason in `error`, otherwise.
std::unique_ptr<harness::Process> startFaultService(const std::string& socket,
                                                    const std::vector<std::string>& names,
                                                    std::string* error = nullptr,
                                                    std::optional<uid_t> uid = std::nullopt);

/// The handle `client` gets for `name` from CHECK_SERVICE, or 0 when it is not a handle.
uint32_t lookUpHandle(RawClient& client, const std::u16string& name);

/// Writes "figure: NAME = VALUE" on standard output, where ctest -V and the log keep it.
void printFigure(const std::string& name, const std::string& value);

using Clock = std::chrono::steady_clock;
/// Milliseconds from `start` to `end`, with a fraction.
double millisecondsBetween(Clock::time_point start, Clock::time_point end);

/// Copies the build's executable `name` into `dir` and returns the copy's path: the build
/// folder may be one that other users cannot enter.
std::string copyForOtherUid(const std::string& dir, const std::string& name);

/// The uid the tests use as "another user"; they need root to switch to it.
constexpr uid_t NOBODY = 65534;

}  // namespace plovex::fault
