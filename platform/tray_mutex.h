// The tray icon's mutex: one client of a session shows the icon. An flock
// on "NorvaneSecurityIcon.lock" in the user's runtime folder (the finder's
// folder), held until the process ends.
#pragma once
#include <string>

#include "platform/unique_fd.h"

namespace Norvane {

inline constexpr const char* kTrayIconMutexName = "NorvaneSecurityIcon";

class TrayIconMutex {
 public:
  // True when this process now holds it; false when another holds it or it
  // cannot be made.
  [[nodiscard]] bool Acquire();
  bool Held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

}  // namespace Norvane
