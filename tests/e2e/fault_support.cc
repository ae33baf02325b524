// SPDX-License-Identifier: Apache-2.0
#include "tests/e2e/fault_support.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace plovex::fault {

// Turns what a daemon reports, and what /proc says about a process, into plain values a test can
// compare or print. The accounting is read in two ways: as numbers over an open RawClient
// connection, where totalsNow hands the report to parseTotals, or as raw text from a separate
// plovexd --stats run. A reading that fails comes back as nullopt, -1 or 0 and not as a test
// failure, so the caller decides what it means. Nothing is kept between calls.
std::optional<Accounting> parseTotals(const std::string& report) {
  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("total: ", 0) != 0) continue;
    Accounting a;
    unsigned long long connections, handles, names, pending, queued;
    if (std::sscanf(line.c_str(),
                    "total: connections %llu, handles %llu, names %llu, pending calls %llu, "
                    "queued bytes %llu",
                    &connections, &handles, &names, &pending, &queued) != 5) {
      return std::nullopt;
    }
    a.connections = connections;
    a.handles = handles;
    a.names = names;
    a.pendingCalls = pending;
    a.queuedBytes = queued;
    return a;
  }
  return std::nullopt;
}

std::optional<Accounting> totalsNow(RawClient& observer) {
  std::string report;
  if (observer.stats(report) != OK) return std::nullopt;
  return parseTotals(report);
}

std::string describe(const Accounting& a) {
  return "connections " + std::to_string(a.connections) + ", handles " + std::to_string(a.handles) +
         ", names " + std::to_string(a.names) + ", pending calls " +
         std::to_string(a.pendingCalls) + ", queued bytes " + std::to_string(a.queuedBytes);
}

std::optional<std::string> runStatsCommand(const std::string& socket) {
  harness::ProgramResult run =
      harness::runProgram({harness::binaryPath("plovexd"), "--stats", "--socket", socket});
  if (run.exitCode != 0) return std::nullopt;
  return run.out;
}

int64_t residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    long long kib = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %lld kB", &kib) != 1) return -1;
    return kib * 1024;
  }
  return -1;
}

namespace {

int64_t anonymousResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    long long kib = 0;
    // The literal label has to match before the number is converted, so other lines yield no
    // conversion and are passed over. The value is in KiB: 12 kB becomes 12288.
    if (std::sscanf(line.c_str(), "RssAnon: %lld kB", &kib) == 1) return kib * 1024;
  }
  return -1;
}

}  // namespace

int64_t settledHeldBytes(pid_t pid, int deadlineMs) {
  int64_t last = anonymousResidentBytes(pid);
  auto read = std::chrono::steady_clock::now();
  harness::waitUntil(
      [&] {
        // No reading to settle: the wait ends at once and -1 is returned, also when a later
        // reading failed because the process went away.
        if (last < 0) return true;
        auto now = std::chrono::steady_clock::now();
        // Two readings taken back to back would agree even while memory is still being released,
        // so polls less than 50 ms after the last reading don't count.
        if (now - read < std::chrono::milliseconds(50)) return false;
        int64_t value = anonymousResidentBytes(pid);
        read = now;
        if (value == last) return true;
        // Readings of 900, 700 and 700 end at the third and return 700. If the deadline comes
        // first, the latest reading is returned all the same.
        last = value;
        return false;
      },
      deadlineMs);
  return last;
}

std::unique_ptr<harness::Process> startFaultService(const std::string& socket,
                                                    const std::vector<std::string>& names,
                                                    std::string* error, std::optional<uid_t> uid) {
  std::vector<std::string> argv = {harness::binaryPath("fault-service")};
  argv.insert(argv.end(), names.begin(), names.end());
  harness::ProcessOptions options;
  if (uid) {
    options.uid = *uid;
    options.gid = *uid;
  }
  return harness::startServing(socket, argv, error, options);
}

uint32_t lookUpHandle(RawClient& client, const std::u16string& name) {
  std::optional<ObjectRecord> record = client.checkService(name);
  // A failed look-up and a record of another kind both become 0, so callers test one value.
  if (!record || record->kind != ObjectRecord::HANDLE) return 0;
  return static_cast<uint32_t>(record->value);
}

void printFigure(const std::string& name, const std::string& value) {
  std::printf("figure: %s = %s\n", name.c_str(), value.c_str());
  // Output to a pipe is buffered, and a figure still in the buffer would be lost if the test
  // program crashed.
  std::fflush(stdout);
}

std::string copyForOtherUid(const std::string& dir, const std::string& name) {
  std::string copy = dir + "/" + name;
  // With the error_code overload a failed copy doesn't throw; the path in the build folder is
  // returned instead.
  std::error_code error;
  std::filesystem::copy_file(harness::binaryPath(name), copy,
                             std::filesystem::copy_options::overwrite_existing, error);
  return error ? harness::binaryPath(name) : copy;
}

double millisecondsBetween(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

}  // namespace plovex::fault
