// SPDX-License-Identifier: Apache-2.0
#include "platform/service_manager_interface.h"

#include <utility>

namespace plovex {

// Fallbacks for managers that implement only the pure virtual calls: waiting makes one lookup for
// any non-negative timeout, removal fails, and listing wraps listServiceNames().
sp<IBinder> ServiceManager::waitForService(const String16& name, int timeoutMs) {
  if (timeoutMs < 0) return nullptr;
  return findService(name);
}

status_t ServiceManager::removeService(const String16& /*name*/) { return INVALID_OPERATION; }

Vector<ServiceHolder> ServiceManager::listServiceHolders() {
  Vector<ServiceHolder> holders;
  for (const String16& name : listServiceNames()) {
    // All but the name stays at its default: pid 0, UNKNOWN_UID, empty texts.
    ServiceHolder holder;
    holder.name = name;
    holders.add(std::move(holder));
  }
  return holders;
}

}  // namespace plovex
