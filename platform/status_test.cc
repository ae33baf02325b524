#include "platform/status.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace plovex {
namespace {

struct NamedStatus {
  status_t status;
  const char* name;
};

const NamedStatus PLATFORM_STATUSES[] = {
    {OK, "OK"},
    {PERMISSION_DENIED, "PERMISSION_DENIED"},
    {NAME_NOT_FOUND, "NAME_NOT_FOUND"},
    {WOULD_BLOCK, "WOULD_BLOCK"},
    {NO_MEMORY, "NO_MEMORY"},
    {BAD_VALUE, "BAD_VALUE"},
    {TOO_LARGE, "TOO_LARGE"},
    {DEAD_OBJECT, "DEAD_OBJECT"},
    {NOT_CONNECTED, "NOT_CONNECTED"},
    {UNKNOWN_TRANSACTION, "UNKNOWN_TRANSACTION"},
    {BAD_PARCEL, "BAD_PARCEL"},
    {LIMIT_EXCEEDED, "LIMIT_EXCEEDED"},
    {TIMED_OUT, "TIMED_OUT"},
    {FDS_NOT_ALLOWED, "FDS_NOT_ALLOWED"},
    {INVALID_OPERATION, "INVALID_OPERATION"},
};

TEST(StatusTest, EveryPlatformStatusIsNamedAfterItsConstant) {
  std::set<status_t> values;
  for (const NamedStatus& row : PLATFORM_STATUSES) {
    ASSERT_NE(nullptr, statusName(row.status)) << row.name;
    EXPECT_EQ(std::string(row.name), statusName(row.status));
    EXPECT_TRUE(values.insert(row.status).second) << row.name << " shares its value";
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
