// Looks at the X display from outside: is a window with this caption up?
// And hands it the keyboard, as a click on it would. (Xlib's macros stay
// inside test_x_display.cpp.)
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

 private:
  void* x_;
};

}  // namespace Norvane::testing
