#include "client/secure_drive/engine_services.h"

#include "client/program/process_objects.h"
#include "client/progress/progress_display.h"
#include "core/token/codec/token_id.h"
#include "ui/controller/norvane_gui.h"

namespace Norvane {

BoxAnswer DriveBox(wxWindow* owner, const std::string& text, const char* caption, BoxButtons buttons,
                   BoxIcon icon) {
  return MessageBoxWithProgress(owner, wxString::FromUTF8(text), wxString::FromUTF8(caption), buttons, icon);
}

bool HideDriveProgress() { return HideProgress(); }
void StartDriveProgress() { (void)StartProgress(); }

bool CurrentTokenPresent(NrUsbToken& token) {
  const TokenResult opened = token.BeginSession(0);
  (void)token.EndSession();
  return opened == kTokenOk;
}

int EnsureDriveToken(wxWindow* owner) {
  NorvaneGui& gui = TheNorvaneGui();
  gui.SetParentWindow(owner);
  return gui.EnsureTokenAndPin(0, kTokenTypeAny, true);
}

}  // namespace Norvane
