// The desktop notifier against a notification service stand-in on a
// private session bus.
#include "vault/notification/sign_in_notification.h"

#include <gtest/gtest.h>

#include <chrono>

#include "vault/notification/notification_service_test_support.h"

namespace Norvane {
namespace {

class DesktopNotifier : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, so no test runs without a bus.
  void SetUp() override { ASSERT_FALSE(address_.empty()); }

  test::PrivateSessionBus bus_;
  // A reference into bus_, which therefore has to be declared before it.
  const std::string& address_ = bus_.address();
};

TEST_F(DesktopNotifier, SelectingTheSignInActionAnswersTrue) {
  test::NotificationService service(address_, test::Answer::kSelect);
  ASSERT_TRUE(service.Ready());
  EXPECT_TRUE(MakeDesktopNotifier(address_, 5000)->Show("Select this message", "Sign In Required"));
  // Declared after service, so the lock is released before the mutex is destroyed with it.
  std::lock_guard l(service.mutex);
  EXPECT_EQ(service.summary, "Sign In Required");
  EXPECT_EQ(service.body, "Select this message");
  EXPECT_EQ(service.actions, (std::vector<std::string>{"default", "Sign In", "sign-in", "Sign In"}));
  EXPECT_EQ(service.closes, 0);
}

// The inner block ends the first service, thread included, before the second asks for the same bus
// name.
TEST_F(DesktopNotifier, DismissedOrTimedOutAnswersFalse) {
  {
    test::NotificationService service(address_, test::Answer::kDismiss);
    ASSERT_TRUE(service.Ready());
    EXPECT_FALSE(MakeDesktopNotifier(address_, 5000)->Show("t", "T"));
  }
  test::NotificationService service(address_, test::Answer::kNothing);
  ASSERT_TRUE(service.Ready());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(MakeDesktopNotifier(address_, 300)->Show("t", "T"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "the wait is bounded";
  std::lock_guard l(service.mutex);
  // The count is raised before CloseNotification is answered, and Show waits for that answer, so
  // it is already visible here.
  EXPECT_EQ(service.closes, 1) << "taken off the screen";
}

TEST_F(DesktopNotifier, NoServiceAnswersFalse) {
  EXPECT_FALSE(MakeDesktopNotifier(address_, 300)->Show("t", "T"));
  EXPECT_FALSE(MakeDesktopNotifier("unix:path=" + bus_.folder() + "/none", 300)->Show("t", "T"));
}

}  // namespace
}  // namespace Norvane
