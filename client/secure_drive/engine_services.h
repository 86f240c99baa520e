// What the drive engine uses of the program around it: its message boxes
// (with the progress display out of the way), the progress display itself
// and the token with its PIN through the dialog controller.
#pragma once
#include <string>

#include "ui/frame/message_box.h"

class wxWindow;

namespace Norvane {

class NrUsbToken;

// A box of a drive operation: the progress display is hidden before it and
// started again afterwards when it was running or wanted.
BoxAnswer DriveBox(wxWindow* owner, const std::string& text, const char* caption, BoxButtons buttons,
                   BoxIcon icon);

// Takes the progress display away; true when it ran or was wanted.
bool HideDriveProgress();
void StartDriveProgress();

// Makes the owner the controller's parent and ensures a token with its PIN
// (any token type, the prompt accepting any token): 0, or non-zero when
// the user left the prompt or there is no token.
int EnsureDriveToken(wxWindow* owner);

// Whether the token the session is bound to answers (a session without
// authentication opens); binding anew would forget its verified PIN.
bool CurrentTokenPresent(NrUsbToken& token);

}  // namespace Norvane
