#include "client/secure_drive/engine_services.h"

#include "client/program/process_objects.h"
#include "core/token/codec/token_id.h"
#include "ui/controller/norvane_gui.h"

namespace Norvane {

BoxAnswer DriveBox(wxWindow* owner, const std::string& text, const char* caption, BoxButtons buttons,
                   BoxIcon icon) {
  const bool resume = HideDriveProgress();
  BoxAnswer answer = ShowMessageBox(owner, wxString::FromUTF8(text), wxString::FromUTF8(caption), buttons, icon);
  if (resume) StartDriveProgress();
  return answer;
}

// Until the progress display is part of the program, its calls keep only
// the texts start-up sets.
bool HideDriveProgress() { return false; }
void StartDriveProgress() {}

bool CurrentTokenPresent(NrUsbToken& token) {
  const TokenResult opened = token.BeginSession(0);
  (void)token.EndSession();
  return opened == kTokenOk;
}

int EnsureDriveToken(wxWindow* owner) {
  NorvaneGui& gui = TheNorvaneGui();
  gui.SetParentWindow(owner);
  // Until the sign-in prompt is part of the program: the bound token must
  // be there; its key commands then ask for the PIN the session holds.
  return CurrentTokenPresent(gui.Token()) || gui.Token().Connect(kTokenTypeAny) == kTokenOk ? 0 : 16;
}

}  // namespace Norvane
