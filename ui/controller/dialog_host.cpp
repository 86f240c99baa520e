/*
 * Holds the parent for dialogs and keeps the message sink's user data equal to it. Both setters go
 * through Use, which also drops a wrapper that is no longer the parent.
 */
#include "ui/controller/dialog_host.h"

#include <wx/nativewin.h>

#include "ui/messages/show_message.h"

namespace Norvane {

DialogHost::DialogHost() : sink_{0, &ShowMessage} {}

// The wrapper's destructor leaves the foreign window alone.
DialogHost::~DialogHost() { Use(nullptr); }

void DialogHost::SetOwner(wxWindow* owner) { Use(owner); }

void DialogHost::SetOwner(NativeWindowId foreign) {
  // Clearing first means that a zero id or a failed Create leaves no owner.
  Use(nullptr);
  if (foreign == 0) return;
  auto wrapper = std::make_unique<wxNativeContainerWindow>();
  if (!wrapper->Create(static_cast<wxNativeContainerWindowId>(foreign))) return;
  wrapper_ = std::move(wrapper);
  Use(wrapper_.get());
}

void DialogHost::Use(wxWindow* parent) {
  parent_ = parent;
  sink_.userData = reinterpret_cast<uintptr_t>(parent);
  if (wrapper_ && parent != wrapper_.get()) wrapper_.reset();
}

}  // namespace Norvane
