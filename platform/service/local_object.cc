// SPDX-License-Identifier: Apache-2.0
// LocalObject itself: its identity and the calls it answers in this process. How transactions
// from other processes reach it is incoming_dispatch.cc. It is part of the service side, as
// constructing one installs the dispatch; programs include it as platform/local_object.h.
#include "platform/local_object.h"

#include <atomic>
#include <utility>

#include "platform/service/incoming_dispatch.h"

namespace plovex {

namespace {

std::atomic<uint64_t> g_nextObjectId{1};

}  // namespace

LocalObject::LocalObject(String16 descriptor)
    : descriptor_(std::move(descriptor)), id_(g_nextObjectId.fetch_add(1)) {
  // A process that has objects to serve answers DELIVERs; a pure client never links this.
  IncomingDispatch::install();
}

int LocalObject::sendTransaction(uint32_t code, const Parcel& request, Parcel* reply,
                                 uint32_t flags) {
  return IncomingDispatch::dispatch(*this, code, request, reply, flags, nullptr);
}

status_t LocalObject::onTransact(uint32_t /*code*/, const Parcel& /*request*/, Parcel* /*reply*/,
                                 uint32_t /*flags*/) {
  return UNKNOWN_TRANSACTION;
}

}  // namespace plovex
