// Looks at the X display from outside: is a window with this caption up?
// Hands it the keyboard, as a click on it would, or closes it as its close
// box does. (Xlib's macros stay inside x_display.cpp.)
#pragma once
#include <chrono>
#include <string>

namespace Norvane::testing {

class XDisplay {
 public:
  XDisplay();
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  explicit operator bool() const { return x_ != nullptr; }

  // A viewable window titled `title` exists now.
  bool Shows(const std::string& title);
  // Waits up to `limit` until such a window is (or is not) there.
  bool WaitFor(const std::string& title, bool shown,
               std::chrono::milliseconds limit = std::chrono::seconds(15));
  // Raises the viewable window titled `title` and gives it the keyboard
  // focus; false when there is none.
  bool Focus(const std::string& title);
  // Asks the viewable window titled `title` to close (WM_DELETE_WINDOW, as
  // a window manager sends for its close box); false when there is none.
  bool Close(const std::string& title);

 private:
  void* x_;
};

}  // namespace Norvane::testing
