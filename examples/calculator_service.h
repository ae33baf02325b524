// SPDX-License-Identifier: Apache-2.0
// The calculator example: a service with several operations, arguments and a failure status,
// written on the code that plovex-idl generates from calculator.idl.
//
// The interface file says what the service offers (the codes, the arguments, the results);
// the generated example::ICalculator::Service checks the token, reads the arguments, calls
// one of the methods below and writes the result. A request with another token or a missing
// argument is answered BAD_VALUE, and a code it does not know UNKNOWN_TRANSACTION, before any
// method runs.
#pragma once

#include <cstdint>

#include "calculator.h"
#include "platform/status.h"

namespace plovex::examples {

/// Failures come back as the status of the transaction, with an empty reply: BAD_VALUE for
/// division by zero and for a result that does not fit in an int32.
class CalculatorService : public example::ICalculator::Service {
 public:
  status_t add(int32_t a, int32_t b, int32_t& sum) override;
  status_t multiply(int32_t a, int32_t b, int32_t& product) override;
  status_t divide(int32_t a, int32_t b, int32_t& quotient) override;
};

}  // namespace plovex::examples
