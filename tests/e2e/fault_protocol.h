// SPDX-License-Identifier: Apache-2.0
// The transactions of fault-service's object, shared with the fault tests that call it.
#pragma once

#include <cstdint>

namespace plovex::fault {

constexpr char DESCRIPTOR[] = "test.IFaultProbe";

enum FaultCode : uint32_t {
  FAULT_ECHO = 1,  // reply: the request's bytes
  FAULT_HOLD = 2,  // never answered
};

}  // namespace plovex::fault
