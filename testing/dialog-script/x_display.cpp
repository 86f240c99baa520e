/*
 * Finds a window by title over an X connection of its own and then reports, focuses or closes it.
 * Shows, Focus and Close share one frame: swap in an error handler, sync, walk the tree from the
 * root, act, sync, restore the handler. They need an open connection, which the bool conversion
 * tells. WaitFor polls Shows.
 */
#include "testing/dialog-script/x_display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <thread>

namespace Norvane::testing {
namespace {

// The viewable window titled `title` at or below `window`; 0 when none.
Window ViewableWindowTitled(Display* x, Window window, const std::string& title) {
  XWindowAttributes attributes{};
  // A window that is hidden or titled otherwise is not a match, but its children are still
  // searched, since a window manager may wrap the titled window in a frame.
  if (XGetWindowAttributes(x, window, &attributes) && attributes.map_state == IsViewable) {
    char* name = nullptr;
    if (XFetchName(x, window, &name) && name) {
      bool same = title == name;
      XFree(name);
      if (same) return window;
    }
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(x, window, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  // Depth first, stopping at the first match; among windows with the same title only that one is
  // acted on.
  for (unsigned i = 0; i < count && !found; ++i) found = ViewableWindowTitled(x, children[i], title);
  if (children) XFree(children);
  return found;
}

// Windows may go between the walk's steps: such errors are not faults.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

XDisplay::XDisplay() : x_(XOpenDisplay(nullptr)) {}

XDisplay::~XDisplay() {
  if (x_) XCloseDisplay(static_cast<Display*>(x_));
}

bool XDisplay::Shows(const std::string& title) {
  auto* x = static_cast<Display*>(x_);
  auto previous = XSetErrorHandler(IgnoreErrors);
  XSync(x, False);
  bool found = ViewableWindowTitled(x, DefaultRootWindow(x), title) != 0;
  // Xlib reports errors late. Syncing before the handler is restored makes errors of the walk
  // arrive while IgnoreErrors is still in place.
  XSync(x, False);
  XSetErrorHandler(previous);
  return found;
}

bool XDisplay::Focus(const std::string& title) {
  auto* x = static_cast<Display*>(x_);
  auto previous = XSetErrorHandler(IgnoreErrors);
  XSync(x, False);
  const Window window = ViewableWindowTitled(x, DefaultRootWindow(x), title);
  if (window != 0) {
    XRaiseWindow(x, window);
    XSetInputFocus(x, window, RevertToParent, CurrentTime);
  }
  XSync(x, False);
  XSetErrorHandler(previous);
  return window != 0;
}

bool XDisplay::Close(const std::string& title) {
  auto* x = static_cast<Display*>(x_);
  auto previous = XSetErrorHandler(IgnoreErrors);
  XSync(x, False);
  const Window window = ViewableWindowTitled(x, DefaultRootWindow(x), title);
  if (window != 0) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    // Format 32 data is passed as an array of long, whatever the size of long.
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, window, False, NoEventMask, &event);
  }
  XSync(x, False);
  XSetErrorHandler(previous);
  return window != 0;
}

bool XDisplay::WaitFor(const std::string& title, bool shown, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Shows is compared with `shown`, so the same loop waits for a window to come or to go. With
    // 20 ms between looks, the default 15 seconds allow at most about 750.
    if (Shows(title) == shown) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace Norvane::testing
