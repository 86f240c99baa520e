/*
 * Lets the user tick token groups and turns the ticked rows into the group text and group entries
 * of a drive record. RunRightClickEncDialog reads the groups from the token and shows the dialog;
 * its OK button goes through TakeCheckedGroups, and the dialog closes only if that accepts the
 * choice. The record is the caller's own and is written in place, so after a refused OK followed
 * by Cancel it may hold part of a choice. Callers should use it only after wxID_OK.
 */
#include "client/pages/right_click_enc/right_click_enc_dlg.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include <cstdio>

#include "client/program/process_objects.h"
#include "client/secure_drive/per_file_encryption.h"
#include "core/token/session/nr_usb_token.h"
#include "ui/controller/norvane_gui.h"
#include "ui/frame/message_box.h"

namespace Norvane {
namespace {

constexpr char kCaption[] = "Create an Encrypted File";
constexpr char kExplanation[] =
    "Put a check by every Norvane user group that "
    "should have access to this encrypted file.";
constexpr char kColumn[] = "Norvane Groups";
constexpr int kColumnWidth = 180;
constexpr char kEveryoneCaption[] = "Everyone Group Selected";
constexpr char kEveryoneQuestion[] =
    "The Everyone group can be accessed by any Norvane and is not normally "
    "used for Secure Drives.\n\n"
    "Would you like to include the Everyone group for this Secure Drive?";
constexpr char kTooManyCaption[] = "Too Many Groups";
constexpr char kTooMany[] = "Please select no more than %d groups for this Secure Drive.";

// Widens unit by unit without decoding, so 0x00E9 stays one character.
wxString Wide(const std::u16string& text) { return wxString(std::wstring(text.begin(), text.end())); }

}  // namespace

// The record is held by reference and must outlive the dialog; the groups are the dialog's own.
CRightClickEncDlg::CRightClickEncDlg(wxWindow* owner, SecureDriveRecord& record, std::vector<GroupEntry> groups)
    : wxDialog(owner, wxID_ANY, kCaption), record_(record), groups_(std::move(groups)) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* head = new wxBoxSizer(wxHORIZONTAL);
  head->Add(new wxStaticBitmap(this, wxID_ANY, wxArtProvider::GetBitmap(wxART_INFORMATION, wxART_MESSAGE_BOX)), 0,
            wxRIGHT, FromDIP(10));
  auto* text = new wxStaticText(this, wxID_ANY, kExplanation);
  text->Wrap(FromDIP(260));
  head->Add(text, 1, wxALIGN_CENTER_VERTICAL);
  top->Add(head, 0, wxEXPAND | wxALL, FromDIP(10));

  list_ = new wxListCtrl(this, kGroupList, wxDefaultPosition, FromDIP(wxSize(300, 180)),
                         wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_NO_SORT_HEADER | wxBORDER_SIMPLE);
  list_->EnableCheckBoxes(true);
  list_->AppendColumn(kColumn, wxLIST_FORMAT_LEFT, FromDIP(kColumnWidth));
  for (size_t i = 0; i < groups_.size(); ++i) {
    // names_ grows in step with the rows, since TakeCheckedGroups finds the name of row i at
    // names[i]. The rows must therefore never be sorted or removed alone.
    names_.push_back(NarrowToWide(groups_[i].name));
    list_->InsertItem(static_cast<long>(i), Wide(names_.back()));
  }
  top->Add(list_, 1, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(10));
  top->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, FromDIP(10));
  SetSizerAndFit(top);
  CentreOnParent();
  // Enter means OK, as in the other dialogs; the list takes clicks.
  if (wxWindow* ok = FindWindow(wxID_OK)) ok->SetFocus();

  // OnOk does not skip the event, so the standard handling of OK never closes the dialog behind
  // its back.
  Bind(wxEVT_BUTTON, &CRightClickEncDlg::OnOk, this, wxID_OK);
  Bind(wxEVT_LIST_ITEM_ACTIVATED, &CRightClickEncDlg::OnActivated, this, kGroupList);
}

void CRightClickEncDlg::CheckRow(long row, bool checked) { list_->CheckItem(row, checked); }

void CRightClickEncDlg::OnActivated(wxListEvent& event) {
  const long row = event.GetIndex();
  // Activation, by double click or Enter on the list, flips the box of that row.
  if (row >= 0) list_->CheckItem(row, !list_->IsItemChecked(row));
}

bool TakeCheckedGroups(wxWindow* owner, const wxListCtrl& list, const std::vector<std::u16string>& names,
                       const std::vector<GroupEntry>& groups, SecureDriveRecord& record) {
  // Cleared first, so that neither old contents nor an earlier refused attempt gets mixed into
  // this one.
  record.groupListText.clear();
  record.groups.clear();
  for (long row = 0; row < list.GetItemCount(); ++row) {
    if (!list.IsItemChecked(row)) continue;
    const std::u16string& name = names[static_cast<size_t>(row)];
    // Each name is followed by a semicolon, the last one too: "Accounts;Engineering;".
    record.groupListText += name + u";";
    const std::string narrow = WideToNarrow(name);
    GroupEntry found;
    // The text gets every checked name, the entries only those found among the token's groups. The
    // flag is set to 1 whatever the token's entry had.
    if (FindGroupByName(narrow, groups, found)) {
      found.name = narrow;
      found.flag = 1;
      record.groups.push_back(found);
    }
    if (narrow == kEveryoneGroupName && ShowMessageBox(owner, kEveryoneQuestion, kEveryoneCaption, BoxButtons::YesNo,
                                                       BoxIcon::Warning) != BoxAnswer::Yes) {
      return false;
    }
  }
  // Counts the entries, not the checked rows, and only after the loop: 32 pass and 33 are refused.
  if (record.groups.size() > kMaxDriveGroups) {
    char text[96];
    std::snprintf(text, sizeof text, kTooMany, static_cast<int>(kMaxDriveGroups));
    (void)ShowMessageBox(owner, text, kTooManyCaption, BoxButtons::Ok, BoxIcon::Warning);
    return false;
  }
  return true;
}

void CRightClickEncDlg::OnOk(wxCommandEvent&) {
  // A false leaves the dialog open with its checks as they were, so the user can change them and
  // press OK again.
  if (TakeCheckedGroups(this, *list_, names_, groups_, record_)) EndModal(wxID_OK);
}

int RunRightClickEncDialog(wxWindow* owner, SecureDriveRecord& record) {
  TokenInfo info;
  TheNorvaneGui().Token().GetTokenInfo(info, kInfoGroups);
  // The dialog gets its own copy of the groups; with none in info it shows an empty list.
  CRightClickEncDlg dialog(owner, record, info.groups);
  return dialog.ShowModal() == wxID_OK ? wxID_OK : wxID_CANCEL;
}

}  // namespace Norvane
