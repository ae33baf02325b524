// SPDX-License-Identifier: Apache-2.0
// concierge: a service of the plovex platform that uses another one, registered as "concierge".
//   code 1: takes a string NAME, has the greeter greet NAME, replies with the greeter's answer
//   code 2: replies with the number of times the greeter went away, as an int32
// It waits for the greeter at start, hears of its death through a death notice, takes the new
// greeter when it comes back, and serves on a pool of 4 threads.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "platform/binder.h"
#include "platform/local_object.h"
#include "platform/parcel.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/strings.h"

using namespace plovex;

namespace {

constexpr uint32_t GREET = 1;
constexpr uint32_t COUNT_LOSSES = 2;
constexpr int GREETER_WAIT_MS = 10000;

// The greeter as this process knows it: null while it is away.
class GreeterLink : public DeathRecipient {
 public:
  // The greeter now, waiting for it (up to GREETER_WAIT_MS) when it is away. Null if it did
  // not come.
  sp<IBinder> greeter() {
    {
      std::lock_guard lock(mutex_);
      if (greeter_ != nullptr) return greeter_;
    }
    sp<IBinder> found =
        defaultServiceManager()->waitForService(String16("greeter"), GREETER_WAIT_MS);
    if (found == nullptr) return nullptr;
    // Told once when this greeter dies (or at once, DEAD_OBJECT, if it died meanwhile).
    if (found->linkToDeath(sp<DeathRecipient>(this)) != OK) return nullptr;
    std::lock_guard lock(mutex_);
    greeter_ = found;
    return found;
  }

  int32_t losses() {
    std::lock_guard lock(mutex_);
    return losses_;
  }

  // On a thread of the pool, once for each greeter that dies.
  void binderDied(const sp<IBinder>& who) override {
    std::lock_guard lock(mutex_);
    if (greeter_ == who) greeter_ = nullptr;
    losses_++;
  }

 private:
  std::mutex mutex_;
  sp<IBinder> greeter_;
  int32_t losses_ = 0;
};

class Concierge : public LocalObject {
 public:
  explicit Concierge(sp<GreeterLink> link)
      : LocalObject(String16("example.IConcierge")), link_(link) {}

 protected:
  status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                      uint32_t flags) override {
    if (!request.enforceInterface(interfaceDescriptor())) return BAD_VALUE;
    switch (code) {
      case GREET: {
        String16 name = request.readString16();
        if (request.errorCheck() != OK) return BAD_VALUE;
        sp<IBinder> greeter = link_->greeter();
        if (greeter == nullptr) return DEAD_OBJECT;
        Parcel greeting;
        greeting.writeInterfaceToken(String16("example.IGreeter"));
        greeting.writeString16(name);
        Parcel answer;
        status_t status = greeter->sendTransaction(GREET, greeting, &answer);
        if (status != OK) return status;
        if (reply != nullptr) reply->writeString16(answer.readString16());
        return OK;
      }
      case COUNT_LOSSES:
        if (reply != nullptr) reply->writeInt32(link_->losses());
        return OK;
      default: return LocalObject::onTransact(code, request, reply, flags);
    }
  }

 private:
  sp<GreeterLink> link_;
};

void stopOnSignal(int) { stopServeLoop(); }

}  // namespace

int main() {
  std::signal(SIGTERM, stopOnSignal);
  std::signal(SIGINT, stopOnSignal);

  sp<ServiceManager> manager = defaultServiceManager();
  if (manager == nullptr) {
    std::fprintf(stderr, "concierge: no service manager; is plovexd running?\n");
    return 1;
  }
  // Started before the greeter? It waits for it here.
  sp<GreeterLink> link = makeShared<GreeterLink>();
  if (link->greeter() == nullptr) {
    std::fprintf(stderr, "concierge: no greeter came\n");
    return 1;
  }
  status_t status = manager->addService(String16("concierge"), makeShared<Concierge>(link));
  if (status != OK) {
    const char* name = statusName(status);
    std::fprintf(stderr, "concierge: cannot register: %s\n", name != nullptr ? name : "error");
    return 1;
  }
  std::printf("concierge: ready\n");
  std::fflush(stdout);

  // Four threads serve: a slow greeting does not hold up the others. Until SIGTERM or SIGINT.
  status = startThreadPool(4);
  if (status == OK) status = joinThreadPool();
  return status == OK ? 0 : 1;
}
