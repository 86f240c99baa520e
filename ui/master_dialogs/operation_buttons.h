// The button row at the foot of a Master operation's dialog.
#pragma once
#include <wx/string.h>

class wxBoxSizer;
class wxButton;
class wxWindow;

namespace Norvane {

struct OperationButtons {
  wxBoxSizer* row;
  wxButton* menu;    // "Different Operation"
  wxButton* middle;  // null without a middle label
  wxButton* apply;   // the default button
};

// "Different Operation" on the left with the optional middle button (an
// empty `middleLabel`: none) beside it; Apply and Close on the right.
OperationButtons MakeOperationButtons(wxWindow* parent, const wxString& middleLabel, const wxString& middleTip,
                                      const wxString& applyTip);

}  // namespace Norvane
