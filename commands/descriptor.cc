// SPDX-License-Identifier: Apache-2.0
#include "commands/descriptor.h"

#include "platform/parcel.h"

namespace plovex {

String16 queryInterfaceDescriptor(sp<IBinder> binder) {
  if (binder == nullptr) return String16();
  // Both parcels live for this query only; the reply goes first, then the request.
  Parcel request;
  Parcel reply;
  int status = binder->sendTransaction(INTERFACE_DESCRIPTOR_CODE, request, &reply, 0);
  if (status != 0) return String16();
  return reply.readString16();
}

}  // namespace plovex
