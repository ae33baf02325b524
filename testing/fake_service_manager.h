// SPDX-License-Identifier: Apache-2.0
// An in-process ServiceManager for unit tests: named binders in a map, and a listing that is
// either the registered names in the order they were added or a list the test sets, so that a
// name can be listed and yet be gone at its look-up. It records each call with the manager's
// own strong count at that moment, which shows whether a caller took a reference of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/binder.h"
#include "platform/service_manager_interface.h"
#include "platform/status.h"
#include "platform/strings.h"
#include "platform/strong_pointer.h"
#include "platform/vector.h"

namespace plovex::testing {

class FakeServiceManager : public ServiceManager {
 public:
  /// Registers `binder` (may be null: listed but not found) under `name`.
  void add(const String16& name, sp<IBinder> binder) {
    if (binders_.find(name.units()) == binders_.end()) order_.push_back(name);
    binders_[name.units()] = std::move(binder);
  }
  void add(const char* name, sp<IBinder> binder) { add(String16(name), std::move(binder)); }

  /// What listServiceNames returns from now on, whatever is registered.
  void setListing(std::vector<String16> names) { listing_ = std::move(names); }

  sp<IBinder> findService(const String16& name) override {
    lookups_.push_back(name);
    strongCountsAtCalls_.push_back(getStrongCount());
    if (onFindService) onFindService(name);
    auto found = binders_.find(name.units());
    return found == binders_.end() ? nullptr : found->second;
  }

  Vector<String16> listServiceNames() override {
    ++listCalls_;
    strongCountsAtCalls_.push_back(getStrongCount());
    Vector<String16> names;
    for (const String16& name : listing_ ? *listing_ : order_) names.add(name);
    return names;
  }

  /// What listServiceHolders returns from now on; until then, the listing's names with
  /// nothing else known (the interface's default).
  void setHolders(std::vector<ServiceHolder> holders) { holders_ = std::move(holders); }

  Vector<ServiceHolder> listServiceHolders() override {
    if (!holders_) return ServiceManager::listServiceHolders();
    ++listCalls_;
    Vector<ServiceHolder> holders;
    for (const ServiceHolder& holder : *holders_) holders.add(holder);
    return holders;
  }

  status_t addService(const String16& name, const sp<IBinder>& service) override {
    add(name, service);
    return OK;
  }

  /// The names passed to findService, in call order.
  const std::vector<String16>& lookups() const { return lookups_; }
  /// Calls of listServiceNames and listServiceHolders.
  int listCalls() const { return listCalls_; }
  /// This manager's strong count at each findService or listServiceNames call.
  const std::vector<int32_t>& strongCountsAtCalls() const { return strongCountsAtCalls_; }

  std::function<void(const String16& name)> onFindService;

 private:
  std::map<std::u16string, sp<IBinder>> binders_;
  std::vector<String16> order_;
  std::optional<std::vector<String16>> listing_;
  std::optional<std::vector<ServiceHolder>> holders_;
  std::vector<String16> lookups_;
  std::vector<int32_t> strongCountsAtCalls_;
  int listCalls_ = 0;
};

}  // namespace plovex::testing
