// SPDX-License-Identifier: Apache-2.0
// What the unit tests of the library look at inside a Connection, which its own interface
// does not show: a proxy made without a delivery, the references a proxy stands for, the reader
// role and the threads that wait while another reads. Header-only; the Connection names it a
// friend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/binder.h"
#include "platform/client/connection.h"
#include "platform/client/proxy_table.h"
#include "platform/client/remote_object.h"
#include "platform/strong_pointer.h"

namespace plovex {

class ConnectionTestPeer {
 public:
  explicit ConnectionTestPeer(Connection& connection) : connection_(connection) {}

  /// The proxy for `handle` (one per handle), without counting a delivery.
  sp<IBinder> proxyForHandle(uint32_t handle) {
    std::lock_guard lock(connection_.mutex_);
    return connection_.proxies_.obtain(handle, connection_);
  }
  /// How many deliveries of its handle `proxy` stands for.
  uint32_t absorbedReferences(const IBinder& proxy) {
    std::lock_guard lock(connection_.mutex_);
    const RemoteObject* remote = dynamic_cast<const RemoteObject*>(&proxy);
    return remote != nullptr ? ProxyTable::absorbed(*remote) : 0;
  }
  /// Whether a thread holds the reader role.
  bool readerActive() {
    std::lock_guard lock(connection_.mutex_);
    return connection_.readerActive_;
  }
  /// How many threads wait while another one reads.
  size_t waitingThreads() {
    std::lock_guard lock(connection_.mutex_);
    return connection_.waiters_.size();
  }

 private:
  Connection& connection_;
};

}  // namespace plovex
