// The sign-in notification: a desktop notification with a "Sign In"
// action, shown when a vault operation needs a sign-in; the library signs
// in only when the user selects it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Norvane {

// How long a notification waits for the user: drive requests wait on the
// controller lock meanwhile.
inline constexpr uint32_t kSignInNotificationWaitMs = 30000;
inline constexpr std::string_view kSignInActionKey = "sign-in";
inline constexpr std::string_view kSignInActionLabel = "Sign In";

class SignInNotifier {
 public:
  virtual ~SignInNotifier() = default;
  // True when the user selected it; false when it was dismissed, timed out
  // or could not be shown.
  virtual bool Show(std::string_view text, std::string_view title) = 0;
};

// org.freedesktop.Notifications on the session bus (or the bus at
// busAddress when given).
std::shared_ptr<SignInNotifier> MakeDesktopNotifier(std::string busAddress = {},
                                                    uint32_t waitMs = kSignInNotificationWaitMs);

// The library's notifier (the desktop's when none was given). Only the
// windowless vault process signs in, so there is no window of its own in
// front to test for.
bool ShowSignInNotification(std::string_view text, std::string_view title);

}  // namespace Norvane
