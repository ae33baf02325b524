/*
 * Forwards each transaction, with its handle, to a connection it shares ownership of, and tells
 * that connection to release the proxy when the last strong reference goes.
 */
#include "platform/ipc/remote_object.h"

#include <utility>

namespace plovex {

RemoteObject::RemoteObject(sp<Connection> connection, uint32_t handle)
    : connection_(std::move(connection)), handle_(handle) {}

int RemoteObject::sendTransaction(uint32_t code, const Parcel& request, Parcel* reply,
                                  uint32_t flags) {
  return connection_->transact(handle_, code, request, reply, flags);
}

void RemoteObject::onLastStrongRef() { connection_->releaseProxy(this); }

}  // namespace plovex
