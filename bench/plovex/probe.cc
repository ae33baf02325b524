// SPDX-License-Identifier: Apache-2.0
// plovex_probe: relayed round trips through plovexd, from one process that holds one
// connection (at $PLOVEX_SOCKET), to a bench_host object.
//   plovex_probe rtt NAME M    M echo calls; prints the seconds per call
//   plovex_probe lookup NAME M   M findService calls, which plovexd answers; prints the seconds
//                              per call
//   plovex_probe load NAME M   writes "r" once connected, waits for a byte on standard input,
//                              then M echo calls (for throughput runs)
//   plovex_probe load-check NAME M   the same with M findService calls, which plovexd answers
// Exit status 0 when every call returned OK.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/harness/process.h"
#include "bench/names.h"
#include "platform/parcel.h"
#include "platform/service_manager.h"

namespace plovex::bench {
namespace {

bool echo(IBinder& binder) {
  Parcel request;
  request.writeInt32(1);
  Parcel reply;
  return binder.sendTransaction(ECHO_CODE, request, &reply) == OK && reply.readInt32() == 1;
}

}  // namespace
}  // namespace plovex::bench

int main(int argc, char** argv) {
  using namespace plovex;
  if (argc != 4) {
    std::fprintf(stderr, "usage: plovex_probe rtt|lookup|load|load-check NAME M\n");
    return 2;
  }
  bool lookUps = std::strcmp(argv[1], "load-check") == 0 || std::strcmp(argv[1], "lookup") == 0;
  bool load = std::strcmp(argv[1], "load-check") == 0 || std::strcmp(argv[1], "load") == 0;
  unsigned calls = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  sp<ServiceManager> manager = defaultServiceManager();
  if (manager == nullptr || calls == 0) return 1;
  sp<IBinder> binder = manager->findService(String16(argv[2]));
  if (binder == nullptr || !bench::echo(*binder)) return 1;
  if (load) {
    char go = 0;
    if (write(1, "r", 1) != 1 || read(0, &go, 1) != 1) return 1;
  }
  double start = bench::now();
  const String16 name(argv[2]);
  for (unsigned i = 0; i < calls; ++i)
    if (lookUps ? manager->findService(name) == nullptr : !bench::echo(*binder)) return 1;
  if (!load) std::printf("%.9f\n", (bench::now() - start) / calls);
  return 0;
}
