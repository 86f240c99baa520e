/*
 * Checks the status-to-error table and the severity tests against fixed examples.
 */
#include "platform/ntstatus.h"

#include <gtest/gtest.h>

namespace Norvane {
namespace {

// The errors a client of the control device reads for the driver's statuses.
TEST(NtStatus, Win32ErrorsTheClientReads) {
  // Most expected errors are plain numbers, so a wrong ERROR_ constant fails the test as well.
  struct Case {
    NTSTATUS status;
    uint32_t error;
  } cases[] = {
      {STATUS_SUCCESS, ERROR_SUCCESS},
      {STATUS_BUFFER_TOO_SMALL, 122},
      {STATUS_ACCESS_DENIED, 5},
      {STATUS_INVALID_DEVICE_REQUEST, 1},
      {STATUS_SHARING_VIOLATION, 32},
      {STATUS_OBJECT_NAME_NOT_FOUND, 2},
      {STATUS_NO_SUCH_DEVICE, 2},
      {STATUS_INVALID_PARAMETER, 87},
      {STATUS_INSUFFICIENT_RESOURCES, 1450},
      {STATUS_DEVICE_NOT_READY, 21},
      {STATUS_PIPE_EMPTY, 232},
      {STATUS_BUFFER_OVERFLOW, 234},
      {STATUS_DISK_FULL, 112},
  };
  // On a mismatch the status prints in hex, so a negative one shows as c0000023.
  for (const auto& c : cases) EXPECT_EQ(c.error, Win32ErrorFromStatus(c.status)) << std::hex << c.status;
}

TEST(NtStatus, WhichRepliesCarryData) {
  EXPECT_TRUE(NT_REPLY_CARRIES_DATA(STATUS_SUCCESS));
  EXPECT_TRUE(NT_REPLY_CARRIES_DATA(STATUS_BUFFER_OVERFLOW));  // a warning: data and an error
  EXPECT_FALSE(NT_SUCCESS(STATUS_BUFFER_OVERFLOW));
  // An error, unlike the overflow above: its top two bits are both set.
  EXPECT_FALSE(NT_REPLY_CARRIES_DATA(STATUS_BUFFER_TOO_SMALL));
  EXPECT_FALSE(NT_REPLY_CARRIES_DATA(STATUS_ACCESS_DENIED));
}

}  // namespace
}  // namespace Norvane
