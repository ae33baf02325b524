// SPDX-License-Identifier: Apache-2.0
#include "ctl/service_query.h"

#include "platform/interface_codec.h"

namespace plovex::ctl {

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

std::optional<String16> failureMessage(const Parcel& reply) {
  reply.setDataPosition(0);
  ParcelDecoder decoder(reply);
  String16 text;
  // Anything but exactly one string, whose padding ends the data, is no message.
  if (!decoder.readString16(text) || decoder.failed() || decoder.remaining() != 0 ||
      text.size() > MOST_MESSAGE_UNITS) {
    return std::nullopt;
  }
  return text;
}

}  // namespace plovex::ctl
