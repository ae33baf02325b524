// SPDX-License-Identifier: Apache-2.0
#include "platform/client/remote_object.h"

#include <utility>

namespace plovex {

// Ties a proxy to one connection and one handle for life, and forwards its operations there; the
// connection gets the bare handle for a call, but the proxy itself for death notices and release.
RemoteObject::RemoteObject(sp<Connection> connection, uint32_t handle)
    : connection_(std::move(connection)), handle_(handle) {}

int RemoteObject::sendTransaction(uint32_t code, const Parcel& request, Parcel* reply,
                                  uint32_t flags) {
  return connection_->transact(handle_, code, request, reply, flags);
}

status_t RemoteObject::linkToDeath(const sp<DeathRecipient>& recipient) {
  return connection_->linkToDeath(*this, recipient);
}

status_t RemoteObject::unlinkToDeath(const sp<DeathRecipient>& recipient) {
  return connection_->unlinkToDeath(*this, recipient);
}

// Hands over a raw pointer, because no strong reference is left.
void RemoteObject::onLastStrongRef() { connection_->releaseProxy(this); }

}  // namespace plovex
