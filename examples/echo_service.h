// SPDX-License-Identifier: Apache-2.0
// The echo example: the smallest useful service, on the code that plovex-idl generates from
// echo.idl.
//
// A service implements the methods of its interface's generated Service class. Everything else
// (reading the request, checking its interface token, writing the reply, the descriptor query
// that `plovex list` and `plovex call` send, the connection to plovexd, who may call) is the
// generated code's and the library's business.
#pragma once

#include <cstdint>

#include "echo.h"
#include "platform/status.h"
#include "platform/strings.h"

namespace plovex::examples {

class EchoService : public example::IEcho::Service {
 public:
  status_t echo(const String16& text, String16& echoed) override;
  status_t caller(int32_t& uid, int32_t& pid) override;
};

}  // namespace plovex::examples
