// SPDX-License-Identifier: Apache-2.0
// The floor's client: one run makes the round trips of one plovex command and nothing else.
//   floor_client SOCKET list          connect; LIST; then per name CHECK and a relayed
//                                     descriptor query: 1 + 2N round trips, N relayed
//   floor_client SOCKET list-print    the same, and prints what `plovex list` prints, to
//                                     standard output, in one buffered write at the end
//   floor_client SOCKET check NAME    connect; CHECK
//   floor_client SOCKET call NAME     connect; CHECK; relayed descriptor query; relayed call
//   floor_client SOCKET rtt NAME M    connect; CHECK; M relayed calls; prints the seconds per call
//   floor_client SOCKET load NAME M   connect; CHECK; writes "r", waits for a byte on standard
//                                     input, then M relayed calls (for throughput)
//   floor_client SOCKET load-check NAME M   the same with M CHECKs, which the relay answers
// No other output; exit status 0 when every answer came, 1 otherwise. No stdio streams, no
// iostreams: the start-up cost is that of a bare dynamic C++ program.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "bench/floor/protocol.h"

namespace plovex::bench::floor {
namespace {

bool lookUp(int fd, const char* name, size_t length, uint32_t& handle, std::string& reply,
            std::string& scratch) {
  if (!roundTrip(fd, CHECK, name, length, reply, scratch) || reply.size() != 4) return false;
  std::memcpy(&handle, reply.data(), sizeof handle);
  return true;
}

bool callRelayed(int fd, uint32_t handle, uint32_t code, int32_t argument, std::string& reply,
                 std::string& scratch) {
  uint32_t body[3] = {handle, code, static_cast<uint32_t>(argument)};
  size_t size = code == DESCRIPTOR_CODE ? 8 : 12;
  return roundTrip(fd, RELAY, body, size, reply, scratch);
}

// Writes all of `text` to standard output; false when it cannot.
bool writeOut(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(1, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void appendNumber(std::string& text, uint32_t value) {
  char digits[16];
  int length = std::snprintf(digits, sizeof digits, "%u", value);
  text.append(digits, static_cast<size_t>(length));
}

// With `printed`, the lines of `plovex list` ("Found N services:", then "I\tNAME: [DESCRIPTOR]"
// per name) are collected and written at the end.
int runList(int fd, bool printed) {
  std::string text;
  std::string listing;
  std::string reply;
  std::string scratch;
  if (!roundTrip(fd, LIST, nullptr, 0, listing, scratch) || listing.size() < 4) return 1;
  uint32_t count;
  std::memcpy(&count, listing.data(), sizeof count);
  if (printed) {
    text.append("Found ");
    appendNumber(text, count);
    text.append(" services:\n");
  }
  size_t at = 4;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t length;
    if (listing.size() - at < 4) return 1;
    std::memcpy(&length, listing.data() + at, sizeof length);
    at += 4;
    if (listing.size() - at < length) return 1;
    uint32_t handle = 0;
    if (!lookUp(fd, listing.data() + at, length, handle, reply, scratch)) return 1;
    if (handle != 0 && !callRelayed(fd, handle, DESCRIPTOR_CODE, 0, reply, scratch)) return 1;
    if (printed) {
      appendNumber(text, i);
      text.push_back('\t');
      text.append(listing.data() + at, length);
      text.append(": [");
      if (handle != 0) text.append(reply);
      text.append("]\n");
    }
    at += length;
  }
  return printed && !writeOut(text) ? 1 : 0;
}

double monotonicSeconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int timeRoundTrips(int fd, const char* name, unsigned calls) {
  std::string reply;
  std::string scratch;
  uint32_t handle = 0;
  if (!lookUp(fd, name, std::strlen(name), handle, reply, scratch) || handle == 0 || calls == 0)
    return 1;
  double start = monotonicSeconds();
  for (unsigned i = 0; i < calls; ++i)
    if (!callRelayed(fd, handle, 1, 1, reply, scratch) || reply.size() != 4) return 1;
  double perCall = (monotonicSeconds() - start) / calls;
  char text[64];
  int length = std::snprintf(text, sizeof text, "%.9f\n", perCall);
  return write(1, text, static_cast<size_t>(length)) == length ? 0 : 1;
}

// Throughput runs: say "connected" on standard output, start when standard input says so.
bool awaitStart() {
  char go = 0;
  return write(1, "r", 1) == 1 && read(0, &go, 1) == 1;
}

int runLookUps(int fd, const char* name, unsigned calls) {
  std::string reply;
  std::string scratch;
  uint32_t handle = 0;
  if (!awaitStart()) return 1;
  for (unsigned i = 0; i < calls; ++i)
    if (!lookUp(fd, name, std::strlen(name), handle, reply, scratch) || handle == 0) return 1;
  return 0;
}

int runCall(int fd, const char* name, unsigned calls) {
  std::string reply;
  std::string scratch;
  uint32_t handle = 0;
  if (!lookUp(fd, name, std::strlen(name), handle, reply, scratch) || handle == 0) return 1;
  if (calls != 1 && !awaitStart()) return 1;
  if (calls == 1 && (!callRelayed(fd, handle, DESCRIPTOR_CODE, 0, reply, scratch) || reply.empty()))
    return 1;
  for (unsigned i = 0; i < calls; ++i)
    if (!callRelayed(fd, handle, 1, 1, reply, scratch) || reply.size() != 4) return 1;
  return 0;
}

}  // namespace
}  // namespace plovex::bench::floor

int main(int argc, char** argv) {
  using namespace plovex::bench::floor;
  if (argc < 3) return 2;
  int fd = connectTo(argv[1]);
  if (fd < 0) return 1;
  std::string command = argv[2];
  if (command == "list") return runList(fd, false);
  if (command == "list-print") return runList(fd, true);
  if (command == "check" && argc == 4) {
    std::string reply;
    std::string scratch;
    uint32_t handle = 0;
    return lookUp(fd, argv[3], std::strlen(argv[3]), handle, reply, scratch) ? 0 : 1;
  }
  if (command == "call" && argc == 4) return runCall(fd, argv[3], 1);
  if (command == "rtt" && argc == 5)
    return timeRoundTrips(fd, argv[3], static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
  if (command == "load-check" && argc == 5)
    return runLookUps(fd, argv[3], static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
  if (command == "load" && argc == 5)
    return runCall(fd, argv[3], static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
  return 2;
}
