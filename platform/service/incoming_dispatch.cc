// SPDX-License-Identifier: Apache-2.0
// How a transaction reaches a LocalObject: the connection's deliver handler for calls from
// other processes, and the caller's identity while one runs.
#include "platform/service/incoming_dispatch.h"

#include <unistd.h>

#include "platform/client/connection.h"

namespace plovex {

namespace {

// The caller of the transaction running on this thread; null outside one.
thread_local const CallerIdentity* t_caller = nullptr;

status_t deliverToLocalObject(const sp<IBinder>& target, uint32_t code, const Parcel& request,
                              Parcel* reply, uint32_t flags, const CallerIdentity& caller) {
  // Only LocalObjects travel as LOCAL records, so only they are ever published.
  LocalObject* object = dynamic_cast<LocalObject*>(target.get());
  if (object == nullptr) return UNKNOWN_TRANSACTION;
  return IncomingDispatch::dispatch(*object, code, request, reply, flags, &caller);
}

}  // namespace

CallerIdentity LocalObject::callingIdentity() {
  if (t_caller != nullptr) return *t_caller;
  return CallerIdentity{::getuid(), ::getgid(), ::getpid()};
}

status_t IncomingDispatch::dispatch(LocalObject& object, uint32_t code, const Parcel& request,
                                    Parcel* reply, uint32_t flags, const CallerIdentity* caller) {
  if ((flags & FLAG_ONE_WAY) != 0) reply = nullptr;
  // Nested calls (A -> B -> back into A) run inside an outer one: restore its caller after.
  const CallerIdentity* outer = t_caller;
  t_caller = caller;
  status_t status;
  if (code == INTERFACE_DESCRIPTOR_CODE && !object.handlesDescriptorQuery()) {
    status = reply != nullptr ? reply->writeString16(object.descriptor_) : OK;
  } else {
    status = object.onTransact(code, request, reply, flags);
  }
  t_caller = outer;
  return status;
}

bool IncomingDispatch::fixedDescriptorAnswer(const IBinder& object, Parcel& answer) {
  const LocalObject* local = dynamic_cast<const LocalObject*>(&object);
  if (local == nullptr || local->handlesDescriptorQuery()) return false;
  return answer.writeString16(local->descriptor_) == OK;
}

void IncomingDispatch::install() {
  Connection::setDescriptorAnswer(&fixedDescriptorAnswer);
  Connection::setDeliverHandler(&deliverToLocalObject);
}

}  // namespace plovex
