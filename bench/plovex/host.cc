// SPDX-License-Identifier: Apache-2.0
// bench_host N: registers N LocalObjects as the N names of bench/names.h with the manager at
// $PLOVEX_SOCKET, prints "ready" once every name is added, and serves them until SIGTERM. Each
// object answers the descriptor query (the library does) and echoes the int32 at the end of
// an ECHO_CODE request, after the interface token when there is one. The library tells plovexd
// each object's descriptor, and the daemon answers the query itself; with --in-person the
// objects answer it in their own code instead, so every query is delivered to this process.
// bench_host --pool THREADS WAIT_US NAME: one such object as NAME, which waits WAIT_US
// microseconds (asleep, as a call waiting on a disk would) before it answers, served on a pool
// of THREADS threads.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/names.h"
#include "platform/local_object.h"
#include "platform/service_manager.h"

namespace plovex::bench {
namespace {

class BenchService : public LocalObject {
 public:
  explicit BenchService(unsigned waitUs = 0, bool inPerson = false)
      : LocalObject(String16(SERVICE_DESCRIPTOR)), waitUs_(waitUs), inPerson_(inPerson) {}

 protected:
  // In person, the descriptor query is delivered here and answered as the library would, so
  // the daemon is not told the answer (the round trips of a service that scripts its own).
  bool handlesDescriptorQuery() const override { return inPerson_; }

  status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                      uint32_t flags) override {
    if (inPerson_ && code == INTERFACE_DESCRIPTOR_CODE) {
      return reply != nullptr ? reply->writeString16(interfaceDescriptor()) : OK;
    }
    if (code != ECHO_CODE) return LocalObject::onTransact(code, request, reply, flags);
    // The probe sends a bare int32; `plovex call` sends the token first.
    if (request.dataSize() > 4) request.readString16();
    int32_t value = request.readInt32();
    if (waitUs_ > 0) ::usleep(waitUs_);
    if (reply != nullptr) reply->writeInt32(value);
    return OK;
  }

 private:
  const unsigned waitUs_;
  const bool inPerson_;
};

void stopOnSignal(int) { stopServeLoop(); }

}  // namespace
}  // namespace plovex::bench

namespace plovex::bench {
namespace {

int servePool(unsigned threads, unsigned waitUs, const char* name) {
  sp<ServiceManager> manager = defaultServiceManager();
  if (manager == nullptr) {
    std::fprintf(stderr, "bench_host: no service manager\n");
    return 1;
  }
  status_t status = manager->addService(String16(name), makeShared<BenchService>(waitUs));
  if (status != OK) {
    std::fprintf(stderr, "bench_host: addService: %d\n", status);
    return 1;
  }
  std::signal(SIGTERM, stopOnSignal);
  if (startThreadPool(threads) != OK) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  return joinThreadPool() == OK ? 0 : 1;
}

}  // namespace
}  // namespace plovex::bench

int main(int argc, char** argv) {
  using namespace plovex;
  if (argc == 5 && std::strcmp(argv[1], "--pool") == 0) {
    return bench::servePool(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)),
                            static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)), argv[4]);
  }
  bool inPerson = argc == 3 && std::strcmp(argv[1], "--in-person") == 0;
  if (argc != 2 && !inPerson) {
    std::fprintf(stderr,
                 "usage: bench_host [--in-person] N | bench_host --pool THREADS WAIT_US NAME\n");
    return 2;
  }
  unsigned count = static_cast<unsigned>(std::strtoul(argv[argc - 1], nullptr, 10));
  sp<ServiceManager> manager = defaultServiceManager();
  if (manager == nullptr) {
    std::fprintf(stderr, "bench_host: no service manager\n");
    return 1;
  }
  for (unsigned i = 0; i < count; ++i) {
    String16 name(bench::serviceName(i).c_str());
    status_t status = manager->addService(name, makeShared<bench::BenchService>(0, inPerson));
    if (status != OK) {
      std::fprintf(stderr, "bench_host: addService: %d\n", status);
      return 1;
    }
  }
  std::signal(SIGTERM, bench::stopOnSignal);
  std::printf("ready\n");
  std::fflush(stdout);
  return runServeLoop() == OK ? 0 : 1;
}
