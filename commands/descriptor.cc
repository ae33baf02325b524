// SPDX-License-Identifier: Apache-2.0
#include "commands/descriptor.h"

#include <span>

#include "commands/display.h"
#include "platform/parcel.h"
#include "platform/parcel_access.h"
#include "platform/parcel_layout.h"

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

void writeInterfaceDescriptor(TextOutput& out, sp<IBinder> binder) {
  if (binder == nullptr) return;
  ReusedParcels parcels;
  Parcel& reply = parcels.reply();
  int status = binder->sendTransaction(INTERFACE_DESCRIPTOR_CODE, parcels.request(), &reply, 0);
  if (status != 0) return;
  // Where readString16 would find it, as it would find it.
  const parcel_layout::String16Field field =
      parcel_layout::locateString16(std::span<const uint8_t>(reply.data(), reply.dataSize()), 0);
  if (field.kind == parcel_layout::String16Field::TEXT) {
    writeNarrowedWire(out, reply.data() + 4, field.units);
  }
}

}  // namespace plovex
