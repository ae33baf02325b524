// SPDX-License-Identifier: Apache-2.0
#include "examples/calculator_service.h"

#include <cstdint>
#include <limits>

#include "platform/status.h"

namespace plovex::examples {

namespace {

// Every operation works in 64 bits, where no int32 operands can overflow; the result must then
// fit the int32 that the reply carries. A failure is a status: the caller gets it unchanged,
// and nothing in the reply.
status_t narrow(int64_t wide, int32_t& result) {
  if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max()) {
    return BAD_VALUE;
  }
  result = static_cast<int32_t>(wide);
  return OK;
}

}  // namespace

status_t CalculatorService::add(int32_t a, int32_t b, int32_t& sum) {
  return narrow(int64_t{a} + b, sum);
}

status_t CalculatorService::multiply(int32_t a, int32_t b, int32_t& product) {
  return narrow(int64_t{a} * b, product);
}

status_t CalculatorService::divide(int32_t a, int32_t b, int32_t& quotient) {
  if (b == 0) return BAD_VALUE;
  return narrow(int64_t{a} / b, quotient);
}

}  // namespace plovex::examples
