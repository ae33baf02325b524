#include "examples/calculator_service.h"

#include <cstdint>
#include <limits>

#include "platform/parcel.h"
#include "platform/status.h"
#include "platform/strings.h"

namespace plovex::examples {

namespace {

// Works in 64 bits, where no int32 operands can overflow, and then checks that the result
// fits the int32 that the reply carries.
status_t calculate(uint32_t code, int32_t a, int32_t b, int32_t& result) {
  int64_t wide = 0;
  switch (code) {
    case ADD:
      wide = int64_t{a} + b;
      break;
    case MULTIPLY:
      wide = int64_t{a} * b;
      break;
    case DIVIDE:
      if (b == 0) return BAD_VALUE;
      wide = int64_t{a} / b;
      break;
    default:
      return UNKNOWN_TRANSACTION;
  }
  if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max()) {
    return BAD_VALUE;
  }
  result = static_cast<int32_t>(wide);
  return OK;
}

}  // namespace

CalculatorService::CalculatorService() : LocalObject(String16(CALCULATOR_DESCRIPTOR)) {}

status_t CalculatorService::onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                                       uint32_t flags) {
  if (code != ADD && code != MULTIPLY && code != DIVIDE) {
    return LocalObject::onTransact(code, request, reply, flags);
  }
  // The same three steps open every operation: check the token, read the arguments in the
  // order the caller wrote them, check that they were all there.
  if (!request.enforceInterface(String16(CALCULATOR_DESCRIPTOR))) return BAD_VALUE;
  int32_t a = request.readInt32();
  int32_t b = request.readInt32();
  if (request.errorCheck() != OK) return BAD_VALUE;

  int32_t result = 0;
  status_t status = calculate(code, a, b, result);
  // A failure is a status: the caller gets it unchanged, and nothing in the reply.
  if (status != OK) return status;
  if (reply != nullptr) reply->writeInt32(result);
  return OK;
}

}  // namespace plovex::examples
