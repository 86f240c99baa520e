// What the drive engine uses of the program around it: its message boxes
// (with the progress display out of the way), the progress display itself
// and the token with its PIN through the dialog controller.
#pragma once
#include <optional>
#include <string>

#include "core/token/card/key_records.h"
#include "core/token/codec/token_id.h"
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

// The connected token that can open a drive of this key set: the one the
// session is bound to when it can (its verified PIN stays), else the first
// in list order. Nothing when none can.
std::optional<TokenId> TokenThatOpens(const KeySet& keySet);
// EnsureDriveToken for a drive job on an existing drive: binds the token
// that can open it and asks for that token's PIN; with none that can, any
// token, as EnsureDriveToken does (the job then says it may not open it).
int EnsureDriveTokenFor(wxWindow* owner, const KeySet& keySet);
// The same for a container file; an unreadable one asks for any token.
int EnsureDriveTokenFor(wxWindow* owner, const std::string& container);

// Whether the token the session is bound to answers (a session without
// authentication opens); binding anew would forget its verified PIN.
bool CurrentTokenPresent(NrUsbToken& token);

}  // namespace Norvane
