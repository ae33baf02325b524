// SPDX-License-Identifier: Apache-2.0
// library-test-program: a service and a client for the library's end-to-end tests.
//
//   library-test-program serve NAME...   registers one object as each NAME, prints "ready",
//                                        serves until SIGTERM; exit 0, or 3 when a name is
//                                        refused (its status on stderr), 4 when the loop gave up
//   library-test-program serve-pool N NAME...   the same, served on a pool of N threads
//   library-test-program wait NAME       waits for NAME as long as it takes, prints its pid
//   library-test-program whoami NAME     calls WHOAMI on NAME and prints "UID GID PID"
//   library-test-program call NAME CODE  calls CODE on NAME with an empty request and prints
//                                        the status it returned
//
// Both find the manager at $PLOVEX_SOCKET; without one they exit 20 at once.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/local_object.h"
#include "platform/service_manager.h"
#include "platform/text_output.h"
#include "tests/e2e/library_test_protocol.h"
#include "tests/e2e/serve_names.h"

namespace {

using namespace plovex;
using namespace plovex::library_test;

int64_t monotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

std::atomic<int32_t> g_liveSessions{0};

// Handed out by NEW_SESSION and kept by nobody in this process: it lives as long as its holders.
class Session : public LocalObject {
 public:
  Session() : LocalObject(String16("test.ISession")) { ++g_liveSessions; }
  ~Session() override { --g_liveSessions; }
};

class TestObject : public LocalObject {
 public:
  TestObject() : LocalObject(String16(DESCRIPTOR)) {}

 private:
  struct NoteLog {
    int32_t received = 0;
    int32_t outOfOrder = 0;
    int32_t next = 0;
  };
  std::mutex mutex_;
  int32_t slowRunning_ = 0;
  uint64_t slowRound_ = 0;
  std::condition_variable slowChanged_;
  std::atomic<int32_t> notesRunning_{0};
  int32_t notesMostAtOnce_ = 0;
  std::map<int32_t, NoteLog> notes_;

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
      case ECHO: reply->writeInt32(request.readInt32()); return OK;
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
      case FAIL_WITH: return request.readInt32();
      case ECHO_BYTES: reply->writeRaw(request.data(), request.dataSize()); return OK;
      case SERVER_PID: reply->writeInt32(::getpid()); return OK;
      case NEW_SESSION: return reply->writeStrongBinder(makeShared<Session>());
      case LIVE_SESSIONS: return reply->writeInt32(g_liveSessions.load());
      case SLOW: {
        // Takes `ms`, or less once `together` SLOW calls (when given) run at once: a pool
        // proves itself without a long sleep, and a single thread still takes `ms` each.
        int32_t ms = std::clamp(request.readInt32(), 0, 10000);
        int32_t together = request.readInt32();
        int64_t start = monotonicNs();
        std::unique_lock lock(mutex_);
        // The call that makes them `together` opens a new round, which lets all of them go.
        const uint64_t round = slowRound_;
        ++slowRunning_;
        if (together > 0 && slowRunning_ >= together) ++slowRound_;
        slowChanged_.notify_all();
        slowChanged_.wait_for(lock, std::chrono::milliseconds(ms),
                              [&] { return slowRound_ != round; });
        int32_t atOnce = slowRunning_;
        lock.unlock();
        int64_t end = monotonicNs();
        // Counted out only now: the others see this one as running while they check.
        lock.lock();
        --slowRunning_;
        lock.unlock();
        reply->writeInt64(start);
        reply->writeInt64(end);
        reply->writeInt32(atOnce);
        return OK;
      }
      case NOTE: {
        int32_t key = request.readInt32();
        int32_t sequence = request.readInt32();
        // Counted outside the lock: two notes that run at once both see it.
        int32_t atOnce = ++notesRunning_;
        std::lock_guard lock(mutex_);
        notesMostAtOnce_ = std::max(notesMostAtOnce_, atOnce);
        NoteLog& log = notes_[key];
        if (sequence != log.next) ++log.outOfOrder;
        log.next = sequence + 1;
        ++log.received;
        --notesRunning_;
        return OK;
      }
      case NOTES: {
        int32_t key = request.readInt32();
        std::lock_guard lock(mutex_);
        NoteLog log = notes_[key];
        reply->writeInt32(log.received);
        reply->writeInt32(log.outOfOrder);
        reply->writeInt32(notesMostAtOnce_);
        return OK;
      }
      default: return UNKNOWN_TRANSACTION;
    }
  }
};

int serve(int count, char** names, size_t threads = 0) {
  return e2e::registerAndServe(makeShared<TestObject>(), count, names, threads);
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

int waitFor(const char* name) {
  sp<ServiceManager> manager = defaultServiceManager();
  if (manager == nullptr) return 20;
  sp<IBinder> service = manager->waitForService(String16(name), 0);
  if (service == nullptr) return 10;
  Parcel reply;
  if (service->sendTransaction(SERVER_PID, Parcel(), &reply) != OK) return 11;
  aout << std::to_string(reply.readInt32()).c_str() << endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "serve") == 0) return serve(argc - 2, argv + 2);
  if (argc >= 4 && std::strcmp(argv[1], "serve-pool") == 0) {
    return serve(argc - 3, argv + 3, static_cast<size_t>(std::atoi(argv[2])));
  }
  if (argc == 3 && std::strcmp(argv[1], "whoami") == 0) return whoami(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "call") == 0) return call(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "wait") == 0) return waitFor(argv[2]);
  aerr << "usage: library-test-program serve NAME... | serve-pool N NAME... | whoami NAME |"
          " call NAME CODE | wait NAME"
       << endl;
  return 2;
}
