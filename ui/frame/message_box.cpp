#include "ui/frame/message_box.h"

#include <wx/msgdlg.h>

#include "ui/frame/dialog_module.h"

namespace Norvane {
namespace {

long Style(BoxButtons buttons, BoxIcon icon) {
  long style = 0;
  switch (buttons) {
    case BoxButtons::Ok: style = wxOK; break;
    case BoxButtons::OkCancel: style = wxOK | wxCANCEL; break;
    case BoxButtons::YesNo: style = wxYES_NO; break;
    case BoxButtons::YesNoDefaultNo: style = wxYES_NO | wxNO_DEFAULT; break;
    case BoxButtons::YesNoCancel:
    case BoxButtons::AbortRetryIgnore: style = wxYES_NO | wxCANCEL; break;
  }
  switch (icon) {
    case BoxIcon::Information: style |= wxICON_INFORMATION; break;
    case BoxIcon::Warning: style |= wxICON_WARNING; break;
    case BoxIcon::Error: style |= wxICON_ERROR; break;
    case BoxIcon::Question: style |= wxICON_QUESTION; break;
  }
  return style;
}

BoxAnswer Answer(int id, BoxButtons buttons) {
  if (buttons == BoxButtons::AbortRetryIgnore) {
    return id == wxID_YES ? BoxAnswer::Retry : id == wxID_NO ? BoxAnswer::Ignore : BoxAnswer::Abort;
  }
  switch (id) {
    case wxID_OK: return BoxAnswer::Ok;
    case wxID_YES: return BoxAnswer::Yes;
    case wxID_NO: return BoxAnswer::No;
    default:
      // Closed without a choice: Cancel where there is one, else the
      // box's only safe answer.
      if (buttons == BoxButtons::YesNo || buttons == BoxButtons::YesNoDefaultNo) return BoxAnswer::No;
      if (buttons == BoxButtons::Ok) return BoxAnswer::Ok;
      return BoxAnswer::Cancel;
  }
}

}  // namespace

BoxAnswer ShowMessageBox(wxWindow* owner, const wxString& text, const wxString& caption,
                         BoxButtons buttons, BoxIcon icon) {
  int id = wxID_CANCEL;
  bool shown = CNrDialogModule::RunOnWindowThread([&] {
    wxMessageDialog box(owner, text, caption, Style(buttons, icon));
    if (buttons == BoxButtons::AbortRetryIgnore) (void)box.SetYesNoCancelLabels("&Retry", "&Ignore", "&Abort");
    id = box.ShowModal();
  });
  return shown ? Answer(id, buttons) : Answer(wxID_CANCEL, buttons);
}

}  // namespace Norvane
