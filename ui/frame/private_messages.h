// Private window messages (WM_APP range) that one part of the client sends
// to a window of another and waits for, as SendMessage does: the window
// answers through this interface on its own thread.
#pragma once
#include <cstdint>

namespace Norvane {

// The main window shows the lock-status dialog (first parameter 1) and
// answers its result.
inline constexpr uint32_t WMU_SHOW_LOCK_STATUS = 0x806D;

class PrivateMessageTarget {
 public:
  virtual ~PrivateMessageTarget() = default;
  // Runs on the window thread; the caller is there too.
  virtual int64_t AnswerPrivateMessage(uint32_t message, uint64_t wParam, uint64_t lParam) = 0;
};

}  // namespace Norvane
