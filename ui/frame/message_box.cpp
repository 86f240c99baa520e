#include "ui/frame/message_box.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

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

constexpr int kTextWidth = 440;  // DIP; longer lines wrap
constexpr int kMargin = 16;
constexpr int kIconGap = 12;

// The box: the icon of its kind beside the text, wrapped, with a margin
// all round, and the buttons below (GTK's own message dialog shows no
// icon for the kind and sets the text against the top edge). Built when it
// is shown, so that labels set after construction count; the script sees
// the message as given.
class MessageBoxDialog : public wxMessageDialogBase {
 public:
  MessageBoxDialog(wxWindow* owner, const wxString& text, const wxString& caption, long style)
      : wxMessageDialogBase(owner, text, caption, style) {
    (void)wxDialog::Create(m_parent, wxID_ANY, caption);
  }

  int ShowModal() override {
    if (!built_) Build();
    return wxDialog::ShowModal();
  }

 private:
  void Build() {
    built_ = true;
    const long style = GetMessageDialogStyle();
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticBitmap(this, wxID_ANY, wxArtProvider::GetMessageBoxIcon(int(GetEffectiveIcon()))), 0,
             wxRIGHT, FromDIP(kIconGap));
    wxString shown = GetMessage();
    shown.Replace("\r\n", "\n");
    auto* text = new wxStaticText(this, wxID_ANY, shown);
    text->Wrap(FromDIP(kTextWidth));
    row->Add(text, 1, wxALIGN_CENTER_VERTICAL);

    auto* buttons = new wxStdDialogButtonSizer;
    wxButton* preferred = nullptr;
    auto add = [&](int id, const wxString& label) {
      auto* button = new wxButton(this, id, label);
      buttons->AddButton(button);
      return button;
    };
    if (style & wxYES_NO) {
      wxButton* yes = add(wxID_YES, GetYesLabel());
      wxButton* no = add(wxID_NO, GetNoLabel());
      preferred = (style & wxNO_DEFAULT) ? no : yes;
      for (int id : {wxID_YES, wxID_NO}) Bind(wxEVT_BUTTON, [this, id](wxCommandEvent&) { EndModal(id); }, id);
    } else {
      preferred = add(wxID_OK, GetOKLabel());
    }
    if (style & wxCANCEL) (void)add(wxID_CANCEL, GetCancelLabel());
    buttons->Realize();
    // The close box and Escape: Cancel where there is one, else No or OK.
    if (!(style & wxCANCEL)) SetEscapeId((style & wxYES_NO) ? wxID_NO : wxID_OK);
    preferred->SetDefault();
    preferred->SetFocus();

    auto* all = new wxBoxSizer(wxVERTICAL);
    all->Add(row, 1, wxEXPAND | wxALL, FromDIP(kMargin));
    all->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(kMargin));
    SetSizerAndFit(all);
    CentreOnParent();
  }

  bool built_ = false;
};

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
    MessageBoxDialog box(owner, text, caption, Style(buttons, icon));
    if (buttons == BoxButtons::AbortRetryIgnore) (void)box.SetYesNoCancelLabels("&Retry", "&Ignore", "&Abort");
    id = box.ShowModal();
  });
  return shown ? Answer(id, buttons) : Answer(wxID_CANCEL, buttons);
}

}  // namespace Norvane
