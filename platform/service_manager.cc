// SPDX-License-Identifier: Apache-2.0
#include "platform/service_manager_interface.h"

namespace plovex {

// Supplies fallback bodies, so that an implementer need override only the pure virtual methods; a
// non-negative timeout changes nothing here.
sp<IBinder> ServiceManager::waitForService(const String16& name, int timeoutMs) {
  if (timeoutMs < 0) return nullptr;
  return findService(name);
}

status_t ServiceManager::removeService(const String16& /*name*/) { return INVALID_OPERATION; }

}  // namespace plovex
