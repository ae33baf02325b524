// SPDX-License-Identifier: Apache-2.0
// How a transaction reaches a LocalObject, from another process (through the connection's
// deliver handler) or from this one (LocalObject::sendTransaction).
#pragma once

#include <cstdint>

#include "platform/local_object.h"

namespace plovex {

class IncomingDispatch {
 public:
  /// Runs one transaction on `object`: the descriptor query is answered here unless the
  /// object handles it; everything else goes to onTransact. While it runs,
  /// LocalObject::callingIdentity() on this thread is `caller`, or this process's own
  /// identity when `caller` is null. `reply` is ignored (null) for a one-way call.
  static status_t dispatch(LocalObject& object, uint32_t code, const Parcel& request, Parcel* reply,
                           uint32_t flags, const CallerIdentity* caller);

  /// When `object` is a LocalObject that leaves the descriptor query to the library, writes
  /// the query's fixed answer (its descriptor, as dispatch() would) to `answer` and returns
  /// true; the connection tells it to the daemon (DESCRIBE). False for anything else.
  static bool fixedDescriptorAnswer(const IBinder& object, Parcel& answer);

  /// Makes connections hand incoming transactions to dispatch(); idempotent.
  static void install();
};

}  // namespace plovex
