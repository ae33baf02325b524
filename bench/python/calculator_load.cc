// SPDX-License-Identifier: Apache-2.0
// calculator_load: the C++ side of the Python bench rows (python_bench.py). A client of
// example.ICalculator on the library's Parcel and IBinder API, the way a C++ program calls one.
//
//   calculator_load NAME COUNT [--wait-go]
//
// Looks NAME up, makes one warm-up call, then (with --wait-go: after printing "ready" and
// reading a byte on stdin, so that many clients start together) COUNT add calls, each checked,
// and prints the nanoseconds the COUNT calls took. Exits 1 when a call fails, 20 without a
// manager.
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/binder.h"
#include "platform/parcel.h"
#include "platform/service_manager.h"
#include "platform/strings.h"

namespace {

using namespace plovex;

int64_t monotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

bool add(const sp<IBinder>& calculator, int32_t a, int32_t b) {
  Parcel request;
  request.writeInterfaceToken(String16("example.ICalculator"));
  request.writeInt32(a);
  request.writeInt32(b);
  Parcel reply;
  return calculator->sendTransaction(1, request, &reply) == OK && reply.readInt32() == a + b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (argc == 4 && std::strcmp(argv[3], "--wait-go") != 0) || argc > 4) {
    std::fputs("usage: calculator_load NAME COUNT [--wait-go]\n", stderr);
    return 2;
  }
  long count = std::strtol(argv[2], nullptr, 10);
  sp<ServiceManager> manager = defaultServiceManager();
  if (manager == nullptr) return 20;
  sp<IBinder> calculator = manager->waitForService(String16(argv[1]), 60000);
  if (calculator == nullptr || !add(calculator, 1, 1)) return 1;
  if (argc == 4) {
    std::printf("ready\n");
    std::fflush(stdout);
    char go = 0;
    if (read(0, &go, 1) != 1) return 1;
  }
  int64_t start = monotonicNs();
  for (long i = 0; i < count; ++i) {
    if (!add(calculator, static_cast<int32_t>(i), 1)) return 1;
  }
  std::printf("%lld\n", static_cast<long long>(monotonicNs() - start));
  return 0;
}
