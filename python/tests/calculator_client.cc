// SPDX-License-Identifier: Apache-2.0
// calculator-client: a C++ client of example.ICalculator written on the library's Parcel and
// IBinder API, for the tests of Python services.
//
//   calculator-client NAME CODE A B [COUNT]
//
// Sends COUNT (default 1) transactions CODE with the interface token and int32 A, B to NAME
// (waiting for it as long as the call timeout), and prints one line: the int32 of the reply,
// or "status S" for a failed call (the first failure ends the run). With COUNT > 1 every reply
// must hold the first one's value ("mismatch" otherwise). Exits 0 when every call succeeded,
// 1 when one failed, 2 for a bad command line, 20 when no manager answers.
#include <cstdio>
#include <cstdlib>

#include "platform/parcel.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/strings.h"

namespace {

using namespace plovex;

bool parseInt(const char* text, long long low, long long high, long long& value) {
  char* end = nullptr;
  value = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && value >= low && value <= high;
}

}  // namespace

int main(int argc, char** argv) {
  long long code = 0;
  long long a = 0;
  long long b = 0;
  long long count = 1;
  if ((argc != 5 && argc != 6) || !parseInt(argv[2], 0, UINT32_MAX, code) ||
      !parseInt(argv[3], INT32_MIN, INT32_MAX, a) || !parseInt(argv[4], INT32_MIN, INT32_MAX, b) ||
      (argc == 6 && !parseInt(argv[5], 1, 100000000, count))) {
    std::fputs("usage: calculator-client NAME CODE A B [COUNT]\n", stderr);
    return 2;
  }
  sp<ServiceManager> manager = defaultServiceManager();
  if (manager == nullptr) return 20;
  sp<IBinder> service = manager->waitForService(String16(argv[1]), processCallTimeout());
  if (service == nullptr) {
    std::fprintf(stderr, "calculator-client: no service %s\n", argv[1]);
    return 1;
  }
  int32_t first = 0;
  for (long long i = 0; i < count; ++i) {
    Parcel request;
    request.writeInterfaceToken(String16("example.ICalculator"));
    request.writeInt32(static_cast<int32_t>(a));
    request.writeInt32(static_cast<int32_t>(b));
    Parcel reply;
    status_t status = service->sendTransaction(static_cast<uint32_t>(code), request, &reply);
    if (status != OK) {
      std::printf("status %d\n", status);
      return 1;
    }
    int32_t result = reply.readInt32();
    if (reply.errorCheck() != OK) {
      std::puts("short reply");
      return 1;
    }
    if (i == 0) {
      first = result;
    } else if (result != first) {
      std::puts("mismatch");
      return 1;
    }
  }
  std::printf("%d\n", first);
  return 0;
}
