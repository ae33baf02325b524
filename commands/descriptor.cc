// SPDX-License-Identifier: Apache-2.0
#include "commands/descriptor.h"

#include "platform/parcel.h"
#include "platform/parcel_access.h"

namespace plovex {

String16 queryInterfaceDescriptor(sp<IBinder> binder) {
  if (binder == nullptr) return String16();
  // The thread's parcels, emptied when the query ends (a listing queries every service).
  ReusedParcels parcels;
  Parcel& reply = parcels.reply();
  int status = binder->sendTransaction(INTERFACE_DESCRIPTOR_CODE, parcels.request(), &reply, 0);
  if (status != 0) return String16();
  return reply.readString16();
}

}  // namespace plovex
