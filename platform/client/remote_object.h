// SPDX-License-Identifier: Apache-2.0
// A proxy for an object of another process: a handle in this connection's handle table.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/binder.h"
#include "platform/client/connection.h"
#include "platform/strong_pointer.h"

namespace plovex {

class RemoteObject : public IBinder {
 public:
  /// Sends the transaction to the handle over its connection: the callee's status, or
  /// DEAD_OBJECT once that connection is lost (also after a reconnection: handles belong to
  /// the connection that delivered them).
  int sendTransaction(uint32_t code, const Parcel& request, Parcel* reply,
                      uint32_t flags = 0) override;
  ObjectRecord objectRecord() const override { return {ObjectRecord::HANDLE, 0, handle_}; }
  /// The daemon is asked once for a notice of this handle, with the first recipient, and
  /// told to stop with the last one's unlinking (see Connection::linkToDeath).
  status_t linkToDeath(const sp<DeathRecipient>& recipient) override;
  status_t unlinkToDeath(const sp<DeathRecipient>& recipient) override;

  uint32_t handle() const { return handle_; }
  const sp<Connection>& connection() const { return connection_; }

 protected:
  // The last sp went: the connection forgets the proxy and releases what it absorbed.
  void onLastStrongRef() override;

 private:
  friend class ProxyTable;
  RemoteObject(sp<Connection> connection, uint32_t handle);

  const sp<Connection> connection_;
  const uint32_t handle_;
  // What the connection's ProxyTable keeps of this proxy, under the connection's mutex_: the
  // deliveries of handle_ it stands for, who is to be told of the death, whether the daemon
  // was asked for the notice, and whether it came (or the connection was lost).
  uint32_t absorbed_ = 0;
  std::vector<sp<DeathRecipient>> recipients_;
  bool noticeAsked_ = false;
  bool dead_ = false;
};

}  // namespace plovex
