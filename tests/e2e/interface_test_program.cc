// SPDX-License-Identifier: Apache-2.0
// interface-test-program: the other processes of interface_e2e_test, on generated code.
//
//   interface-test-program serve
//       registers "everything" (test.IEverything), "new-types" (test.INewTypes) and "store"
//       (compat.IStore as store_v1.idl has it), prints "ready", serves until SIGTERM
//   interface-test-program relay VALUE
//       fetches the reference that "everything" keeps, calls relay(VALUE) on it and prints
//       "result N", or "status S" when a call failed
//   interface-test-program store-v1 NAME
//       calls NAME as store_v1.idl has it: put({7, "seven"}), then get(0); prints "count N"
//       and "item ID NAME", or "status S"
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "every_type.h"
#include "everything_service.h"
#include "new_types.h"
#include "new_types_service.h"
#include "platform/interface_codec.h"
#include "platform/local_object.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/strings.h"
#include "store_v1.h"

namespace {

using namespace plovex;

extern "C" void stopOnSignal(int) { stopServeLoop(); }

using Everything = e2e::EverythingService;

using NewTypes = e2e::NewTypesService;

class StoreV1 : public compat::IStore::Service {
 public:
  status_t put(const compat::Item& item, int32_t& count) override {
    std::lock_guard lock(mutex_);
    items_.push_back(item);
    count = static_cast<int32_t>(items_.size());
    return OK;
  }
  status_t get(int32_t index, compat::Item& item) override {
    std::lock_guard lock(mutex_);
    if (index < 0 || static_cast<size_t>(index) >= items_.size()) return BAD_VALUE;
    item = items_[static_cast<size_t>(index)];
    return OK;
  }

 private:
  std::mutex mutex_;
  std::vector<compat::Item> items_;
};

int serve(const sp<ServiceManager>& manager) {
  struct sigaction action {};
  action.sa_handler = stopOnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sp<LocalObject> everything = makeShared<Everything>();
  sp<LocalObject> store = makeShared<StoreV1>();
  sp<LocalObject> newTypes = makeShared<NewTypes>();
  if (manager->addService(String16("everything"), everything) != OK ||
      manager->addService(String16("store"), store) != OK ||
      manager->addService(String16("new-types"), newTypes) != OK) {
    std::cerr << "cannot register\n";
    return 1;
  }
  std::cout << "ready" << std::endl;
  // Two threads: callBack waits for a call it makes while other calls come in.
  if (startThreadPool(2) != OK) return 1;
  return joinThreadPool() == OK ? 0 : 1;
}

int relay(const sp<ServiceManager>& manager, int32_t value) {
  test::IEverything::Proxy everything(manager->findService(String16("everything")));
  InterfaceRef<test::IRelay> kept;
  status_t status = everything.fetch(kept);
  int32_t result = 0;
  if (status == OK) status = kept.proxy().relay(value, result);
  if (status != OK) {
    std::cout << "status " << status << std::endl;
    return 1;
  }
  std::cout << "result " << result << std::endl;
  return 0;
}

int storeV1(const sp<ServiceManager>& manager, const char* name) {
  compat::IStore::Proxy store(manager->findService(String16(name)));
  int32_t count = 0;
  compat::Item item;
  status_t status = store.put({7, String16("seven")}, count);
  if (status == OK) {
    std::cout << "count " << count << std::endl;
    status = store.get(0, item);
  }
  if (status != OK) {
    std::cout << "status " << status << std::endl;
    return 1;
  }
  std::cout << "item " << item.id << " " << item.name.toUtf8() << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  sp<ServiceManager> manager = defaultServiceManager();
  if (manager == nullptr) {
    std::cerr << "no manager\n";
    return 1;
  }
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 2) return serve(manager);
  if (mode == "relay" && argc == 3) return relay(manager, std::atoi(argv[2]));
  if (mode == "store-v1" && argc == 3) return storeV1(manager, argv[2]);
  std::cerr << "usage: interface-test-program serve | relay VALUE | store-v1 NAME\n";
  return 2;
}
