/*
 * Builds a footer row whose buttons belong to `parent`, while the caller still has to add the
 * returned sizer to its layout and connect the handlers; Close needs none, since wxDialog itself
 * handles wxID_CANCEL.
 */
#include "ui/master_dialogs/operation_buttons.h"

#include <wx/button.h>
#include <wx/sizer.h>

namespace Norvane {

OperationButtons MakeOperationButtons(wxWindow* parent, const wxString& middleLabel, const wxString& middleTip,
                                      const wxString& applyTip) {
  OperationButtons b{new wxBoxSizer(wxHORIZONTAL), nullptr, nullptr, nullptr};
  b.menu = new wxButton(parent, wxID_ANY, "Different Operation");
  b.menu->SetToolTip("Choose a different Master operation");
  if (!middleLabel.empty()) {
    b.middle = new wxButton(parent, wxID_ANY, middleLabel);
    b.middle->SetToolTip(middleTip);
  }
  b.apply = new wxButton(parent, wxID_ANY, "Apply");
  b.apply->SetToolTip(applyTip);
  b.apply->SetDefault();
  if (b.middle != nullptr) {
    b.row->Add(b.menu, 0, wxRIGHT, 5);
    b.row->Add(b.middle);
  } else {
    b.row->Add(b.menu);
  }
  // The spacer takes up the spare width, which keeps Apply and Close at the right edge.
  b.row->AddStretchSpacer();
  b.row->Add(b.apply, 0, wxRIGHT, 5);
  b.row->Add(new wxButton(parent, wxID_CANCEL, "Close"));
  return b;
}

}  // namespace Norvane
