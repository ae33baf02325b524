// The echo example: the smallest useful service.
//
// A service is a LocalObject: it names its interface in the constructor and answers
// transactions in onTransact. Everything else (the descriptor query that `plovex list` and
// `plovex call` send, the connection to plovexd, who may call) is the library's business.
#pragma once

#include <cstdint>

#include "platform/local_object.h"

namespace plovex::examples {

/// The interface descriptor. Callers open every request with it as interface token, and the
/// service checks it before reading anything else.
constexpr char ECHO_DESCRIPTOR[] = "example.IEcho";

/// The transaction codes of example.IEcho, after the interface token:
enum EchoCode : uint32_t {
  ECHO = 1,    // request: String16 text.  reply: String16 text, the same
  CALLER = 2,  // request: nothing.        reply: int32 uid, int32 pid of the caller
};

class EchoService : public LocalObject {
 public:
  EchoService();

 protected:
  status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                      uint32_t flags) override;
};

}  // namespace plovex::examples
