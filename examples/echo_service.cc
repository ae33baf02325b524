#include "examples/echo_service.h"

#include "platform/parcel.h"
#include "platform/status.h"
#include "platform/strings.h"

namespace plovex::examples {

EchoService::EchoService() : LocalObject(String16(ECHO_DESCRIPTOR)) {}

status_t EchoService::onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                                 uint32_t flags) {
  switch (code) {
    case ECHO: {
      // Every request opens with the caller's idea of the interface. A caller that means
      // another interface, or sent garbage, is told so before anything else is read.
      if (!request.enforceInterface(String16(ECHO_DESCRIPTOR))) return BAD_VALUE;
      String16 text = request.readString16();
      // Reads never go past the end of a parcel; a request that was too short shows up as the
      // parcel's error state, checked once after all the reads.
      if (request.errorCheck() != OK) return BAD_VALUE;
      // `reply` is null for a one-way call: nobody waits for an answer, so there is none to
      // write. The work (here: none) is still done.
      if (reply != nullptr) reply->writeString16(text);
      return OK;
    }
    case CALLER: {
      if (!request.enforceInterface(String16(ECHO_DESCRIPTOR))) return BAD_VALUE;
      // The daemon stamps every transaction with the caller's credentials, taken from its
      // socket: a caller cannot pretend to be someone else. This is what a service bases its
      // own permission checks on.
      CallerIdentity caller = callingIdentity();
      if (reply != nullptr) {
        reply->writeInt32(static_cast<int32_t>(caller.uid));
        reply->writeInt32(caller.pid);
      }
      return OK;
    }
    default:
      // Codes this service does not know: the base class answers UNKNOWN_TRANSACTION.
      return LocalObject::onTransact(code, request, reply, flags);
  }
}

}  // namespace plovex::examples
