// Every message box of the system goes through ShowMessageBox, so that the
// icons, captions and texts are uniform (each with the icon of its kind)
// and the tests' dialog script can answer them. Callable from any thread:
// off the window thread the box is marshalled there and the caller waits
// until it closes.
#pragma once
#include <wx/string.h>

class wxWindow;

namespace Norvane {

// AbortRetryIgnore is GTK's Yes, No and Cancel relabelled Retry, Ignore and
// Abort (a script answers wxID_YES for Retry, wxID_NO for Ignore).
// YesNoDefaultNo: No has the focus, for questions whose safe answer is No.
enum class BoxButtons { Ok, OkCancel, YesNo, YesNoDefaultNo, YesNoCancel, AbortRetryIgnore };
enum class BoxIcon { Information, Warning, Error, Question };
enum class BoxAnswer { Ok, Cancel, Yes, No, Abort, Retry, Ignore };

BoxAnswer ShowMessageBox(wxWindow* owner, const wxString& text, const wxString& caption,
                         BoxButtons buttons, BoxIcon icon);

}  // namespace Norvane
