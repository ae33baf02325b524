// SPDX-License-Identifier: Apache-2.0
#include "platform/status.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

namespace plovex {
namespace {

// Checks statusName against a table that repeats each wire value as a literal, so renumbering a
// constant in the header fails here. One test walks the table for value, name and uniqueness; the
// other passes values outside it and expects null. A new platform status needs a row added by
// hand, since nothing here detects a missing one.
struct NamedStatus {
  status_t constant;
  int32_t wire;  // the value docs/protocol.md gives it, fixed on the wire
  const char* name;
};

const NamedStatus PLATFORM_STATUSES[] = {
    {OK, 0, "OK"},
    {PERMISSION_DENIED, -1, "PERMISSION_DENIED"},
    {NAME_NOT_FOUND, -2, "NAME_NOT_FOUND"},
    {FDS_NOT_ALLOWED, -9, "FDS_NOT_ALLOWED"},
    {WOULD_BLOCK, -11, "WOULD_BLOCK"},
    {NO_MEMORY, -12, "NO_MEMORY"},
    {BAD_VALUE, -22, "BAD_VALUE"},
    {TOO_LARGE, -27, "TOO_LARGE"},
    {DEAD_OBJECT, -32, "DEAD_OBJECT"},
    {INVALID_OPERATION, -38, "INVALID_OPERATION"},
    {BAD_PARCEL, -71, "BAD_PARCEL"},
    {UNKNOWN_TRANSACTION, -74, "UNKNOWN_TRANSACTION"},
    {LIMIT_EXCEEDED, -105, "LIMIT_EXCEEDED"},
    {NOT_CONNECTED, -107, "NOT_CONNECTED"},
    {TIMED_OUT, -110, "TIMED_OUT"},
};

TEST(StatusTest, EveryPlatformStatusHasItsWireValueAndItsName) {
  std::set<int32_t> values;
  for (const NamedStatus& row : PLATFORM_STATUSES) {
    EXPECT_EQ(row.wire, row.constant) << row.name;
    // Stops the test on null, because the next line compares the result with a std::string, which
    // is undefined for a null pointer.
    ASSERT_NE(nullptr, statusName(row.wire)) << row.name;
    EXPECT_EQ(std::string(row.name), statusName(row.wire));
    EXPECT_TRUE(values.insert(row.wire).second) << row.name << " shares its value";
  }
}

TEST(StatusTest, OtherValuesHaveNoName) {
  // A service's own statuses pass through unnamed, positive or negative.
  for (status_t status : {1, 42, -3, -1000, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(nullptr, statusName(status)) << status;
  }
}

}  // namespace
}  // namespace plovex
