// SPDX-License-Identifier: Apache-2.0
// bench_library_flood: what a flood of one-way calls costs a service on the library, and how
// long it then takes to stop. The process serves one object on a pool of 4 threads whose
// one-way handler takes 20 ms; a second process (itself, run as `bench_library_flood send`)
// sends it one-way calls of 64 KiB for 2 s. It prints the calls sent, the service's resident
// size before and at its peak meanwhile, and the time from SIGTERM to the pool's return.
// Needs a plovexd at $PLOVEX_SOCKET:
//
//   PLOVEX_SOCKET=/tmp/p/plovexd.sock build/bench/bench/bin/bench_library_flood
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "platform/local_object.h"
#include "platform/service_manager.h"

namespace {

using namespace plovex;
using Clock = std::chrono::steady_clock;

constexpr char NAME[] = "bench.flooded";
constexpr size_t CALL_BYTES = 64 * 1024;
constexpr auto FLOOD = std::chrono::seconds(2);

long residentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

class Slow : public LocalObject {
 public:
  Slow() : LocalObject(String16("bench.ISlow")) {}

 protected:
  status_t onTransact(uint32_t, const Parcel&, Parcel*, uint32_t) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return OK;
  }
};

void stopOnSignal(int) { stopServeLoop(); }

int sendFlood() {
  sp<ServiceManager> manager = defaultServiceManager();
  sp<IBinder> target = manager != nullptr ? manager->findService(String16(NAME)) : nullptr;
  if (target == nullptr) return 1;
  const std::string bytes(CALL_BYTES, 'x');
  const Clock::time_point end = Clock::now() + FLOOD;
  int sent = 0;
  while (Clock::now() < end) {
    Parcel call;
    call.writeRaw(bytes.data(), bytes.size());
    if (target->sendTransaction(1, call, nullptr, FLAG_ONE_WAY) == OK) ++sent;
  }
  std::printf("sent %d one-way calls of %zu KiB\n", sent, CALL_BYTES / 1024);
  return 0;
}

int serveTheFlood(const char* self) {
  sp<ServiceManager> manager = defaultServiceManager();
  if (manager == nullptr || manager->addService(String16(NAME), makeShared<Slow>()) != OK) {
    std::fprintf(stderr, "bench_library_flood: no manager at $PLOVEX_SOCKET\n");
    return 1;
  }
  if (startThreadPool(4) != OK) return 1;
  const long before = residentKib();
  pid_t sender = ::fork();
  if (sender == 0) {
    ::execl("/proc/self/exe", self, "send", static_cast<char*>(nullptr));
    ::_exit(1);
  }
  long peak = before;
  const Clock::time_point end = Clock::now() + FLOOD + std::chrono::milliseconds(100);
  while (Clock::now() < end) {
    peak = std::max(peak, residentKib());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::waitpid(sender, nullptr, 0);
  std::printf("resident before %ld KiB, at the peak %ld KiB: %.1f MiB more\n", before, peak,
              static_cast<double>(peak - before) / 1024);
  ::signal(SIGTERM, stopOnSignal);
  const Clock::time_point stopped = Clock::now();
  ::kill(::getpid(), SIGTERM);
  joinThreadPool();
  std::printf("from SIGTERM to the pool's return: %.3f s\n",
              std::chrono::duration<double>(Clock::now() - stopped).count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return sendFlood();
  return serveTheFlood(argv[0]);
}
