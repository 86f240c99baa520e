/*
 * Runs the remote manager dialog from the current set of link dialogs, which can be replaced, and
 * turns its end code into a result; the controller is signed out whether the dialog ended with OK
 * or not.
 */
#include "explorer/remote_manager.h"

#include "platform/win32_errors.h"
#include "ui/admin_frame/admin_layout.h"
#include "ui/controller/norvane_gui.h"
#include "ui/controller/wx_library.h"
#include "ui/links/link_dialogs.h"

namespace Norvane {

int32_t RunExplorerRemoteManager(NorvaneGui& gui, std::string_view host, int32_t port, int /*mode*/, int /*flag*/) {
  WxLibraryReference wx;
  const int end = CurrentLinkDialogs().remoteManager(gui, host, port);
  (void)gui.SignOut();
  return end == kEndOk ? 0 : static_cast<int32_t>(kCancelledReportNothing);
}

}  // namespace Norvane
