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

int EnsureDriveToken(wxWindow* owner) {
  NorvaneGui& gui = TheNorvaneGui();
  gui.SetParentWindow(owner);
  // Until the sign-in prompt is part of the program: the token and the
  // cached PIN must open a session as they stand.
  NrUsbToken& token = gui.Token();
  if (token.Connect(kTokenTypeAny) != kTokenOk) return 16;
  TokenResult opened = token.BeginSession(kSessionPin);
  (void)token.EndSession();
  return opened == kTokenOk ? 0 : 16;
}

}  // namespace Norvane
