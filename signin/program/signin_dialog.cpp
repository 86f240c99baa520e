/*
 * Builds the sign-in form from a view and the form's action, and carries each submit from the
 * entries to a message box. OnSubmit copies the entries into the request that form_ holds, greys
 * the controls out and starts form_.Submit() on worker_. The task leaves its answer in reply_,
 * which OnDone shows and turns into either the end of the dialog or another try. Controls are
 * looked up by id and may be absent, since the secure and release forms have different ones.
 */
#include "signin/program/signin_dialog.h"

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>

#include "signin/tiles/credential_tiles.h"
#include "ui/frame/message_box.h"
#include "ui/frame/secret_entry.h"

namespace Norvane::signin {
namespace {

constexpr int kWrapWidth = 420;

wxString Utf8(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }

// The table index is the id less 1000, so kIdPin, 1005, takes entry 5; an id outside the table
// must not be passed.
wxString Label(int id) {
  const std::string_view label = tiles::FieldTable()[static_cast<size_t>(id - 1000)].label;
  return wxString::FromUTF8(label.data(), label.size());
}

BoxIcon IconOf(ReplyIcon icon) {
  switch (icon) {
    case ReplyIcon::Success: return BoxIcon::Information;
    case ReplyIcon::Warning: return BoxIcon::Warning;
    default: return BoxIcon::Error;
  }
}

}  // namespace

SigninDialog::SigninDialog(wxWindow* parent, SigninForm& form, const SigninView& view)
    : wxDialog(parent, wxID_ANY, Utf8(view.windowTitle)),
      form_(form),
      title_(view.title),
      worker_([] {}, [this] { OnDone(); }) {
  const bool secure = form_.fields().action == SigninAction::Secure;
  auto* top = new wxBoxSizer(wxVERTICAL);

  auto* title = new wxStaticText(this, kIdTitle, Utf8(view.title));
  title->SetFont(title->GetFont().Scaled(1.4f).Bold());
  top->Add(title, 0, wxLEFT | wxRIGHT | wxTOP, 16);
  auto* status = new wxStaticText(this, kIdStatus, Utf8(view.status));
  status->Wrap(kWrapWidth);
  top->Add(status, 0, wxLEFT | wxRIGHT | wxTOP, 16);
  if (!view.warning.empty()) {
    auto* warning = new wxStaticText(this, kIdSshWarning, Utf8(view.warning));
    warning->Wrap(kWrapWidth);
    top->Add(warning, 0, wxLEFT | wxRIGHT | wxTOP, 16);
  }

  // The fields in the order of their numbers; the first one has the focus.
  auto* grid = new wxFlexGridSizer(2, 8, 12);
  grid->AddGrowableCol(1);
  wxTextCtrl* first = nullptr;
  // Creation order is also the Tab order, and OnSubmit and OnDone find the entries by these ids.
  const std::vector<int> fields =
      secure ? std::vector<int>{kIdOldPassword, kIdPin} : std::vector<int>{kIdPin, kIdNewPassword, kIdConfirm};
  for (const int id : fields) {
    grid->Add(new wxStaticText(this, wxID_ANY, Label(id)), 0, wxALIGN_CENTER_VERTICAL);
    auto* entry = new wxTextCtrl(this, id, wxEmptyString, wxDefaultPosition, wxSize(240, -1), wxTE_PASSWORD);
    entry->SetMaxLength(kMaxSecretField);
    grid->Add(entry, 1, wxEXPAND);
    if (first == nullptr) first = entry;
  }
  if (secure) {
    // The list has no label, and this empty cell keeps it in the second column under the entries.
    grid->AddSpacer(0);
    wxArrayString entries;
    for (const std::string& group : view.groups) entries.Add(Utf8(group));
    auto* groups = new wxComboBox(this, kIdGroups, entries.empty() ? wxString() : entries[0], wxDefaultPosition,
                                  wxDefaultSize, entries, wxCB_READONLY);
    groups->SetSelection(0);
    grid->Add(groups, 1, wxEXPAND);
  }
  top->Add(grid, 0, wxEXPAND | wxALL, 16);

  wxStdDialogButtonSizer* buttons = CreateStdDialogButtonSizer(wxOK | wxCANCEL);
  top->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 12);
  SetSizerAndFit(top);
  CentreOnScreen();

  // These handlers do not call Skip, so wxDialog's own OK handling, which would end the dialog at
  // once, does not run.
  Bind(wxEVT_BUTTON, &SigninDialog::OnSubmit, this, wxID_OK);
  Bind(wxEVT_BUTTON, &SigninDialog::OnCancel, this, wxID_CANCEL);
  Bind(wxEVT_CLOSE_WINDOW, &SigninDialog::OnClose, this);
  first->SetFocus();
}

// worker_ is declared last and so destroyed first, while the reply_ its task writes to still
// exists.
SigninDialog::~SigninDialog() = default;

wxTextCtrl* SigninDialog::Field(int id) const { return dynamic_cast<wxTextCtrl*>(FindWindow(id)); }

void SigninDialog::SetBusy(bool busy) {
  for (const int id : {kIdOldPassword, kIdPin, kIdNewPassword, kIdConfirm, kIdGroups, int(wxID_OK), int(wxID_CANCEL)})
    if (wxWindow* control = FindWindow(id)) control->Enable(!busy);
}

void SigninDialog::OnSubmit(wxCommandEvent&) {
  if (worker_.Running()) return;
  HelperRequest& fields = form_.fields();
  // An entry the form lacks leaves its buffer in the request untouched.
  auto read = [this](int id, SecretBuffer& into) {
    if (wxTextCtrl* entry = Field(id)) into = ReadSecretEntry(*entry, kMaxSecretField);
  };
  read(kIdOldPassword, fields.oldPassword);
  read(kIdPin, fields.pin);
  read(kIdNewPassword, fields.newPassword);
  read(kIdConfirm, fields.confirmation);
  // GetSelection gives -1 when nothing is chosen, which becomes entry 0.
  if (auto* groups = dynamic_cast<wxComboBox*>(FindWindow(kIdGroups)))
    fields.groupEntry = static_cast<uint16_t>(std::max(0, groups->GetSelection()));
  // Clearing the last answer keeps OnDone from showing it again should this run leave none.
  reply_.reset();
  SetBusy(true);
  // With no task started the controls must be enabled again here, or the form would stay greyed
  // out.
  if (!worker_.Start([this] { reply_ = form_.Submit(); })) SetBusy(false);
}

void SigninDialog::OnDone() {
  // Enabling comes first because a disabled entry cannot take the focus set below.
  SetBusy(false);
  if (!reply_) return;
  const HelperReply reply = *reply_;
  (void)ShowMessageBox(this, Utf8(reply.text), Utf8(title_), BoxButtons::Ok, IconOf(reply.icon));
  if (reply.finished) {
    EndModal(reply.icon == ReplyIcon::Success ? wxID_OK : wxID_CANCEL);
    return;
  }
  // The field the answer refused is emptied, as the form emptied its copy.
  std::vector<int> emptied;
  switch (reply.field) {
    case kFieldOldPassword: emptied = {kIdOldPassword}; break;
    case kFieldPin: emptied = {kIdPin}; break;
    case kFieldNewPassword: emptied = {kIdNewPassword, kIdConfirm}; break;
    default: break;
  }
  for (const int id : emptied)
    if (wxTextCtrl* entry = Field(id)) entry->ChangeValue(wxEmptyString);
  // After a refused new password both entries are empty and kIdNewPassword, the front one, gets
  // the focus.
  if (!emptied.empty())
    if (wxTextCtrl* entry = Field(emptied.front())) entry->SetFocus();
}

// While the helper runs its answer is awaited: neither Cancel nor the
// close box ends the dialog then.
void SigninDialog::OnCancel(wxCommandEvent&) {
  if (!worker_.Running()) EndModal(wxID_CANCEL);
}

void SigninDialog::OnClose(wxCloseEvent& event) {
  if (worker_.Running() && event.CanVeto()) {
    event.Veto();
    return;
  }
  EndModal(wxID_CANCEL);
}

}  // namespace Norvane::signin
