// A proxy for an object of another process: a handle in this connection's handle table.
#pragma once

#include <cstdint>

#include "platform/binder.h"
#include "platform/ipc/connection.h"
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

  uint32_t handle() const { return handle_; }
  const sp<Connection>& connection() const { return connection_; }

 protected:
  // The last sp went: the connection forgets the proxy and releases what it absorbed.
  void onLastStrongRef() override;

 private:
  friend class Connection;
  RemoteObject(sp<Connection> connection, uint32_t handle);

  const sp<Connection> connection_;
  const uint32_t handle_;
  uint32_t absorbed_ = 0;  // deliveries of handle_ this proxy stands for; under the connection's mutex_
};

}  // namespace plovex
