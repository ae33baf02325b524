// library-test-program: a service and a client for the library's end-to-end tests.
//
//   library-test-program serve NAME...   registers one object as each NAME, prints "ready",
//                                        serves until SIGTERM; exit 0, or 3 when a name is
//                                        refused (its status on stderr), 4 when the loop gave up
//   library-test-program whoami NAME     calls WHOAMI on NAME and prints "UID GID PID"
//   library-test-program call NAME CODE  calls CODE on NAME with an empty request and prints
//                                        the status it returned
//
// Both find the manager at $PLOVEX_SOCKET; without one they exit 20 at once.
#include <csignal>
#include <cstring>
#include <string>
#include <unistd.h>

#include "platform/local_object.h"
#include "platform/service_manager.h"
#include "platform/text_output.h"
#include "tests/e2e/library_test_protocol.h"
#include "tests/e2e/serve_names.h"

namespace {

using namespace plovex;
using namespace plovex::library_test;

class TestObject : public LocalObject {
 public:
  TestObject() : LocalObject(String16(DESCRIPTOR)) {}

 protected:
  status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                      uint32_t /*flags*/) override {
    switch (code) {
      case WHOAMI: {
        CallerIdentity caller = callingIdentity();
        reply->writeInt32(static_cast<int32_t>(caller.uid));
        reply->writeInt32(static_cast<int32_t>(caller.gid));
        reply->writeInt32(caller.pid);
        return OK;
      }
      case ECHO:
        reply->writeInt32(request.readInt32());
        return OK;
      case FORWARD: {
        // Calls the object in the request: it came from another process, through the caller.
        sp<IBinder> target = request.readStrongBinder();
        uint32_t innerCode = request.readUint32();
        if (target == nullptr) return BAD_VALUE;
        Parcel inner;
        status_t status = target->sendTransaction(innerCode, Parcel(), &inner);
        reply->writeInt32(status);
        reply->writeRaw(inner.data(), inner.dataSize());
        return OK;
      }
      case BLOCK:
        // Never answers: the test kills this process while a caller waits.
        aout << "blocked" << endl;
        for (;;) ::pause();
      case FAIL_WITH:
        return request.readInt32();
      case ECHO_BYTES:
        reply->writeRaw(request.data(), request.dataSize());
        return OK;
      case SERVER_PID:
        reply->writeInt32(::getpid());
        return OK;
      default:
        return UNKNOWN_TRANSACTION;
    }
  }
};

int serve(int count, char** names) {
  return e2e::registerAndServe(makeShared<TestObject>(), count, names);
}

int whoami(const char* name) {
  sp<ServiceManager> manager = defaultServiceManager();
  if (manager == nullptr) return 20;
  sp<IBinder> service = manager->findService(String16(name));
  if (service == nullptr) return 10;
  Parcel reply;
  status_t status = service->sendTransaction(WHOAMI, Parcel(), &reply);
  if (status != OK) return 11;
  int32_t uid = reply.readInt32();
  int32_t gid = reply.readInt32();
  int32_t pid = reply.readInt32();
  aout << (std::to_string(uid) + " " + std::to_string(gid) + " " + std::to_string(pid)).c_str()
       << endl;
  return 0;
}

int call(const char* name, const char* code) {
  sp<ServiceManager> manager = defaultServiceManager();
  if (manager == nullptr) return 20;
  sp<IBinder> service = manager->findService(String16(name));
  if (service == nullptr) return 10;
  Parcel reply;
  status_t status =
      service->sendTransaction(static_cast<uint32_t>(std::stoul(code)), Parcel(), &reply);
  aout << std::to_string(status).c_str() << endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "serve") == 0) return serve(argc - 2, argv + 2);
  if (argc == 3 && std::strcmp(argv[1], "whoami") == 0) return whoami(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "call") == 0) return call(argv[2], argv[3]);
  aerr << "usage: library-test-program serve NAME... | whoami NAME | call NAME CODE" << endl;
  return 2;
}
