// The calculator example: a service with several operations, arguments and a failure status.
#pragma once

#include <cstdint>

#include "platform/local_object.h"

namespace plovex::examples {

constexpr char CALCULATOR_DESCRIPTOR[] = "example.ICalculator";

/// The transaction codes of example.ICalculator. Each request is the interface token, then
/// int32 a, int32 b; each successful reply is one int32, the result.
enum CalculatorCode : uint32_t {
  ADD = 1,       // a + b
  MULTIPLY = 2,  // a * b
  DIVIDE = 3,    // a / b, rounded toward zero
};

/// Failures come back as the status of the transaction, with an empty reply: BAD_VALUE for a
/// request that does not open with CALCULATOR_DESCRIPTOR or lacks an argument, for division by
/// zero, and for a result that does not fit in an int32.
class CalculatorService : public LocalObject {
 public:
  CalculatorService();

 protected:
  status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                      uint32_t flags) override;
};

}  // namespace plovex::examples
