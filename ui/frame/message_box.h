// Every message box of the system goes through ShowMessageBox, so that the
// icons, captions and texts are uniform and the tests' dialog script can
// answer them. Callable from any thread: off the window thread the box is
// marshalled there and the caller waits until it closes.
#pragma once
#include <wx/string.h>

class wxWindow;

namespace Norvane {

enum class BoxButtons { Ok, OkCancel, YesNo, YesNoCancel };
enum class BoxIcon { Information, Warning, Error, Question };
enum class BoxAnswer { Ok, Cancel, Yes, No };

BoxAnswer ShowMessageBox(wxWindow* owner, const wxString& text, const wxString& caption,
                         BoxButtons buttons, BoxIcon icon);

}  // namespace Norvane
