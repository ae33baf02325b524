// SPDX-License-Identifier: Apache-2.0
#include "ctl/service_query.h"

#include "platform/interface_codec.h"
#include "platform/parcel.h"

namespace plovex::ctl {

// Sends the descriptor transaction with an empty request and decodes one string from the reply.
// The result is assigned only after decoding succeeds, so a failure leaves the caller's descriptor
// as it was.
status_t queryDescriptor(IBinder& binder, String16& descriptor) {
  Parcel request;
  Parcel reply;
  status_t status = binder.sendTransaction(INTERFACE_DESCRIPTOR_CODE, request, &reply, 0);
  if (status != OK) return status;
  ParcelDecoder decoder(reply);
  String16 text;
  if (!decoder.readString16(text) || decoder.failed()) return BAD_VALUE;
  descriptor = std::move(text);
  return OK;
}

}  // namespace plovex::ctl
