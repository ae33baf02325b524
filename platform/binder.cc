// SPDX-License-Identifier: Apache-2.0
#include "platform/binder.h"

namespace plovex {

// Only remote objects die on their own; the rest answer the death calls this way.
status_t IBinder::linkToDeath(const sp<DeathRecipient>& /*recipient*/) { return INVALID_OPERATION; }

status_t IBinder::unlinkToDeath(const sp<DeathRecipient>& /*recipient*/) {
  return INVALID_OPERATION;
}

}  // namespace plovex
