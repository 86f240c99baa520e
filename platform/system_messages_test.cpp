/*
 * Compares a few table texts word for word, line break included, and checks that codes without an
 * entry give nothing.
 */
#include "platform/system_messages.h"

#include <gtest/gtest.h>

#include "platform/win32_errors.h"

namespace Norvane {
namespace {

TEST(SystemMessages, TheSystemsTextsWithTheirLineBreak) {
  EXPECT_EQ(SystemMessageText(ERROR_FILE_NOT_FOUND), "The system cannot find the file specified.\n");
  EXPECT_EQ(SystemMessageText(ERROR_PATH_NOT_FOUND), "The system cannot find the path specified.\n");
  EXPECT_EQ(SystemMessageText(ERROR_ACCESS_DENIED), "Access is denied.\n");
  EXPECT_EQ(SystemMessageText(ERROR_SHARING_VIOLATION),
            "The process cannot access the file because it is being used by another process.\n");
  EXPECT_EQ(SystemMessageText(ERROR_NOT_CONNECTED), "This network connection does not exist.\n");
}

TEST(SystemMessages, UnknownCodesHaveNoText) {
  // 0 lies before the first row, 4 in the gap between 3 and 5, and 0xFFFFFFFF past the last, so
  // both ways to miss are met.
  for (uint32_t code : {0u, 4u, 0x8010006Eu, 0xFFFFFFFFu, kUserCancelledFlow}) {
    EXPECT_FALSE(SystemMessageText(code).has_value()) << code;
  }
}

}  // namespace
}  // namespace Norvane
