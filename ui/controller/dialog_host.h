// DialogHost: where a dialog controller's windows go. The parent of every
// wx dialog it opens, and the message sink through which its server
// connection's texts become message boxes over that parent.
//
// The owner may be a wx window (used as it is) or a foreign native window,
// an X11 window id of a host that is not a wx program: that one is adopted
// by a wrapper window that the host owns and deletes on the next change
// and in its destructor, without ever destroying the foreign window.
// Window thread only.
#pragma once
#include <cstdint>
#include <memory>

#include "core/net/server_session.h"

class wxWindow;
class wxNativeContainerWindow;

namespace Norvane {

// The X11 id of a window of another program.
using NativeWindowId = unsigned long;

class DialogHost {
 public:
  // No owner; the sink shows through ShowMessage without a parent.
  DialogHost();
  ~DialogHost();
  DialogHost(const DialogHost&) = delete;
  DialogHost& operator=(const DialogHost&) = delete;

  // The owner of later dialogs and messages; null clears it.
  void SetOwner(wxWindow* owner);
  // 0 clears it. A window id that cannot be adopted leaves no owner. Needs
  // wx running.
  void SetOwner(NativeWindowId foreign);

  // The owner, or the wrapper of a foreign one; null when none.
  wxWindow* Parent() const { return parent_; }
  // User data: Parent(); callback: ShowMessage.
  MessageSink& Sink() { return sink_; }

 private:
  void Use(wxWindow* parent);

  std::unique_ptr<wxNativeContainerWindow> wrapper_;
  wxWindow* parent_ = nullptr;
  MessageSink sink_;
};

}  // namespace Norvane
