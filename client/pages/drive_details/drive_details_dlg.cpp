/*
 * Shows one registered drive's properties and options, and lets the user choose which token groups
 * can unlock it. Both dialogs hold a reference to the caller's record, which must outlive them.
 * FillDetails moves data from the drive and record into the controls, and OnOk moves the options
 * back and saves them. Change Access first makes sure of the right token, then runs the group
 * dialog, whose OnSave rebuilds the record's groups and has the drive re-keyed. Afterwards the
 * details are read again.
 */
#include "client/pages/drive_details/drive_details_dlg.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/datetime.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <cstdio>

#include "client/program/process_objects.h"
#include "client/secure_drive/container_layout.h"
#include "client/secure_drive/drive_engine.h"
#include "client/secure_drive/engine_services.h"
#include "client/secure_drive/per_file_encryption.h"
#include "client/secure_drive/secure_drive_results.h"
#include "core/token/card/key_records.h"
#include "core/token/codec/text.h"
#include "core/token/session/nr_usb_token.h"
#include "driver/interface/control_interface.h"
#include "platform/byte_order.h"
#include "platform/secret_buffer.h"
#include "platform/shared_file.h"
#include "platform/utf8.h"
#include "ui/controller/norvane_gui.h"
#include "ui/frame/message_box.h"

namespace Norvane {
namespace {

constexpr char kDetailsCaption[] = "Norvane Secure Drive Details";
constexpr char kGroupsCaption[] = "Change Secure Drive Group Access";
// Drive numbers count from A as 0, so list entry n means drive number n + 3. The 23 entries run
// from 3 (D:) to 25 (Z:).
constexpr int kFirstLetter = 3;  // D:
constexpr int kLetterEntries = 23;
constexpr size_t kMaxDescription = 127;
constexpr int kListWidth = 470;
constexpr int kListMinHeight = 220;
constexpr int kHeaderRoom = 8;       // the column header beyond a row's height
constexpr int kListBorderRoom = 8;
constexpr int kMostOfTheScreen = 60;  // percent

constexpr char kLetterCaption[] = "Changing Drive Letter";
constexpr char kLetterQuestion[] =
    "You are about to change the drive letter of the primary Secure Drive. If the drive letter is changed any "
    "secured folders that reference this Secure Drive will no longer work properly.\n\n"
    "Would you like to change the drive letter?";
constexpr char kInvalidCaption[] = "Invalid Description";
constexpr char kInvalidText[] =
    "The Secure Drive description is invalid because it contains one or more Unicode characters.";
constexpr char kTooManyCaption[] = "Too Many Groups";
// OnSave formats this into a 96-character buffer, so a longer wording needs a larger one there.
constexpr char kTooMany[] = "Please select no more than %d groups for this Secure Drive.";
constexpr char kChangeFailedCaption[] = "Change Failed";
constexpr char kChangeFailed[] = "Changes to the Norvane groups could not be saved to the Secure Drive.";
constexpr char kOwnerCaption[] = "Changing Drive Owner";
constexpr char kOwnerQuestion[] =
    "This Secure Drive belongs to the Norvane %s. After this change it can unlock the drive only through the "
    "checked groups.\n\nWould you like to continue?";
constexpr char kGroupsExplanation[] =
    "Changing the Secure Drive access updates which Norvane groups can unlock the drive. The Norvane that is used "
    "here will be able to unlock this drive regardless of group access.\r\n";
constexpr char kGroupsHint[] =
    "Leave a check by every group that should have access to this Secure Drive.\r\n\r\n"
    "Temporarily use the Everyone group if you need to lock this Secure Drive with a different Norvane.";

wxString Wide(std::u16string_view text) { return wxString(std::wstring(text.begin(), text.end())); }
// A character beyond U+FFFF becomes the single unit U+FFFD. As that is above 0xFF,
// IsNarrowDescription refuses it, so an emoji in the description leads to the warning.
std::u16string FromWx(const wxString& text) {
  const std::wstring w = text.ToStdWstring();
  std::u16string out;
  for (wchar_t c : w) out.push_back(c > 0xFFFF ? char16_t(0xFFFD) : char16_t(c));
  return out;
}

// The algorithm, key size and block size rows all pass through here, so a number other than 1
// turns the three of them to Unknown together.
std::u16string Algorithm(uint32_t algorithm, const char16_t* text) {
  return algorithm == 1 ? std::u16string(text) : u"Unknown";
}

// A file time shown as it stands (no local-time conversion).
std::u16string FileTimeText(uint64_t fileTime) {
  constexpr int64_t kEpochDifference = 11644473600;  // 1601 to 1970, seconds
  // The file time counts 100-nanosecond steps, so dividing by 10,000,000 gives seconds. For
  // example, 116444736000000000 becomes 11644473600 seconds, and subtracting the difference gives
  // 0, the start of 1970.
  const wxDateTime when(static_cast<time_t>(int64_t(fileTime / 10000000) - kEpochDifference));
  const wxString text = when.FormatDate() + wxString(" ") + when.FormatTime();
  return FromWx(when.IsValid() ? text : wxString());
}

}  // namespace

// The limit is inclusive: U+00FF passes and U+0100 fails. An empty description passes too.
bool IsNarrowDescription(std::u16string_view description) {
  for (char16_t c : description)
    if (c > 0xFF) return false;
  return true;
}

std::vector<DriveDetailRow> DriveDetailRows(const SecureDriveRecord& record,
                                            const std::vector<uint8_t>* properties) {
  std::vector<DriveDetailRow> rows = {
      {u"Short Drive name", record.shortName},
      {u"Drive Description", record.description},
      {u"Secure Drive file", Utf8ToUtf16(record.path)},
      {u"Size", record.sizeText},
  };
  // Only the first group row carries the label; it is cleared once used, so further groups appear
  // beneath it with an empty first column.
  std::u16string label = ApplyTokenWordingW(u"USB token Group List");
  size_t start = 0;
  const std::u16string& text = record.groupListText;
  while (start < text.size()) {
    // Splits at semicolons and accepts a last name without one. "Everyone;Sales;" ends its pieces
    // at 8 and 14 and gives two rows; an empty piece, as in ";;", gives none.
    size_t end = text.find(u';', start);
    if (end == std::u16string::npos) end = text.size();
    if (end > start) {
      rows.push_back({label, text.substr(start, end - start)});
      label.clear();
    }
    start = end + 1;
  }
  namespace vp = driver::volume_properties;
  // The loads below read at fixed offsets without further checks, so a block shorter than kSize is
  // treated like a missing one and the record's rows are returned alone.
  if (properties == nullptr || properties->size() < vp::kSize) return rows;
  const uint8_t* p = properties->data();
  const uint32_t algorithm = LoadLe32(p + vp::kAlgorithm);
  const uint32_t mode = LoadLe32(p + vp::kMode);
  rows.push_back({u"Read-Only", LoadLe32(p + vp::kReadOnly) != 0 ? u"Yes" : u"No"});
  rows.push_back({u"Encryption Algorithm", Algorithm(algorithm, u"AES")});
  rows.push_back({u"Key Size", Algorithm(algorithm, u"256 bits")});
  rows.push_back({u"Block Size", Algorithm(algorithm, u"128 bits")});
  // The mode is decoded independently of the algorithm, so it can be named even where the rows
  // above say Unknown.
  rows.push_back({u"Mode of Operation", mode == 1 ? u"XTS" : mode == 2 ? u"LRW" : u"Unknown"});
  rows.push_back({u"Drive Created", FileTimeText(LoadLe64(p + vp::kVolumeCreationTime))});
  rows.push_back({u"Data Read since Unlocked", FormatVolumeSize(int64_t(LoadLe64(p + vp::kBytesRead)))});
  rows.push_back({u"Data Written since Unlocked", FormatVolumeSize(int64_t(LoadLe64(p + vp::kBytesWritten)))});
  return rows;
}

CDriveDetailsDlg::CDriveDetailsDlg(wxWindow* parent, SecureDriveRecord& record)
    : wxDialog(parent, wxID_ANY, kDetailsCaption), record_(record) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  list_ = new wxListCtrl(this, kDetailsList, wxDefaultPosition, FromDIP(wxSize(kListWidth, kListMinHeight)),
                         wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_NO_SORT_HEADER | wxBORDER_SIMPLE);
  list_->AppendColumn("Property", wxLIST_FORMAT_LEFT, FromDIP(145));
  list_->AppendColumn("Value", wxLIST_FORMAT_LEFT, FromDIP(300));
  top->Add(list_, 1, wxEXPAND | wxALL, FromDIP(10));

  auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Advanced Options");
  // The option controls are children of the static box itself, not of the dialog, as wxWidgets
  // advises for controls laid out inside a static box sizer.
  wxWindow* area = box->GetStaticBox();
  readOnly_ = new wxCheckBox(area, kReadOnly, "Unlock in read-only mode");
  alwaysUnlock_ = new wxCheckBox(area, kAlwaysUnlock, "Always unlock when Norvane is connected");
  box->Add(readOnly_, 0, wxALL, FromDIP(4));
  box->Add(alwaysUnlock_, 0, wxALL, FromDIP(4));
  auto* grid = new wxFlexGridSizer(2, FromDIP(wxSize(8, 6)));
  grid->AddGrowableCol(1);
  wxArrayString letters;
  // The position in this list is the only link between an entry and its drive number; FillDetails
  // and OnOk both convert with kFirstLetter, so the letters must stay consecutive.
  for (int n = 0; n < kLetterEntries; ++n) letters.Add(wxString::Format("%c:", char('A' + kFirstLetter + n)));
  letter_ = new wxChoice(area, kLetterBox, wxDefaultPosition, wxDefaultSize, letters);
  description_ = new wxTextCtrl(area, kDescription);
  description_->SetMaxLength(kMaxDescription);
  grid->Add(new wxStaticText(area, wxID_ANY, "Prefer drive letter:"), 0, wxALIGN_CENTER_VERTICAL);
  grid->Add(letter_, 0);
  grid->Add(new wxStaticText(area, wxID_ANY, "Description:"), 0, wxALIGN_CENTER_VERTICAL);
  grid->Add(description_, 1, wxEXPAND);
  box->Add(grid, 0, wxEXPAND | wxALL, FromDIP(4));
  top->Add(box, 0, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(10));

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->Add(new wxButton(this, kChangeAccess, "Change Access"), 0);
  buttons->AddStretchSpacer();
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxRIGHT, FromDIP(6));
  buttons->Add(new wxButton(this, wxID_OK, "OK"), 0);
  top->Add(buttons, 0, wxEXPAND | wxALL, FromDIP(10));
  SetSizer(top);

  Bind(wxEVT_BUTTON, &CDriveDetailsDlg::OnOk, this, wxID_OK);
  Bind(wxEVT_BUTTON, &CDriveDetailsDlg::OnChangeAccess, this, kChangeAccess);
  // This must follow the creation of all controls, since it writes to them through their pointers.
  // It also sets the list's minimum height, which the Fit after it needs.
  FillDetails();
  Fit();
  CentreOnParent();
}

// Runs once from the constructor and again after the group dialog closes. The drive is read first
// so that the controls and rows below show the refreshed record.
void CDriveDetailsDlg::FillDetails() {
  std::vector<uint8_t> properties;
  // A drive that cannot be read shows what the record holds.
  (void)ReadDriveDetails(this, record_, &properties);
  // Decides whether the volume rows appear and which controls are enabled; the properties are
  // passed on only for a mounted drive.
  const bool mounted = IsContainerMounted(this, record_.path);

  // Clearing the list drops the selection, so its row number is kept and applied again once the
  // new rows are in.
  const long selected = list_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
  list_->DeleteAllItems();
  readOnly_->SetValue(record_.unlockReadOnly);
  alwaysUnlock_->SetValue(record_.alwaysUnlock);
  // ChangeValue, unlike SetValue, sends no text event for a change made by the program.
  description_->ChangeValue(Wide(record_.description));
  // Drive number 25 gives entry 22, Z:. Number 2 gives -1, so nothing is selected, and OnOk takes
  // that to mean the stored number is to be kept.
  const int entry = record_.preferredDriveNumber - kFirstLetter;
  letter_->SetSelection(entry >= 0 && entry < kLetterEntries ? entry : wxNOT_FOUND);

  const auto rows = DriveDetailRows(record_, mounted ? &properties : nullptr);
  for (size_t i = 0; i < rows.size(); ++i) {
    const long row = list_->InsertItem(long(i), Wide(rows[i].label));
    list_->SetItem(row, 1, Wide(rows[i].value));
  }
  // The description and group access can be changed only while the drive is not mounted. Both
  // states are set on every fill, so they follow the drive when it is read again.
  description_->Enable(!mounted);
  if (wxWindow* change = FindWindow(kChangeAccess)) change->Enable(!mounted);
  // The new list may be shorter than the old one, for instance when the volume rows are gone, so
  // the remembered row is checked against the present count.
  if (selected >= 0 && selected < list_->GetItemCount())
    list_->SetItemState(selected, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  FitListToRows();
}

void CDriveDetailsDlg::FitListToRows() {
  // Every row in sight (a mounted drive has twice a locked one's), within
  // most of the screen; the dialog grows with the list.
  wxRect row;
  // The row height is measured from row 0, so an empty list offers nothing to measure and keeps
  // its size.
  if (list_->GetItemCount() == 0 || !list_->GetItemRect(0, row)) return;
  const int header = row.GetHeight() + FromDIP(kHeaderRoom);
  const int wanted = header + row.GetHeight() * list_->GetItemCount() + FromDIP(kListBorderRoom);
  const int screen = wxGetDisplaySize().GetHeight() * kMostOfTheScreen / 100;
  // With 20-pixel rows at normal scaling, 14 rows want 28 + 280 + 8 = 316 pixels and get them,
  // while 5 rows want 136 and are raised to 220. The screen limit is applied last, so it wins over
  // the minimum on a very low screen.
  const int height = std::min(std::max(wanted, FromDIP(kListMinHeight)), screen);
  // An unchanged height skips the Fit, which would otherwise undo a size the user gave the dialog.
  if (list_->GetMinSize().GetHeight() == height) return;
  list_->SetMinSize(wxSize(FromDIP(kListWidth), height));
  Fit();
}

// Both checks come before the first write to the record, so a refused description or a No to the
// letter question leaves it unchanged and the dialog open.
void CDriveDetailsDlg::OnOk(wxCommandEvent&) {
  const std::u16string description = FromWx(description_->GetValue());
  if (!IsNarrowDescription(description)) {
    (void)ShowMessageBox(this, kInvalidText, kInvalidCaption, BoxButtons::Ok, BoxIcon::Warning);
    description_->SetFocus();
    return;
  }
  const int entry = letter_->GetSelection();
  // A letter outside D: to Z: (a record edited by hand) stays as it is.
  const int32_t letter = entry == wxNOT_FOUND ? record_.preferredDriveNumber : entry + kFirstLetter;
  // The order of the conditions matters: the question is the last operand, so it appears only for
  // a primary drive whose letter really changes.
  if (record_.primaryDrive && letter != record_.preferredDriveNumber &&
      ShowMessageBox(this, kLetterQuestion, kLetterCaption, BoxButtons::YesNo, BoxIcon::Warning) != BoxAnswer::Yes)
    return;
  record_.unlockReadOnly = readOnly_->GetValue();
  record_.alwaysUnlock = alwaysUnlock_->GetValue();
  record_.description = description;
  record_.preferredDriveNumber = letter;
  // The registry takes the preferred letter; the mounted one stays.
  const int32_t current = record_.driveNumber;
  record_.driveNumber = letter;
  (void)SaveDriveRecord(record_, true, this);
  // The record belongs to the caller, who must find the number of the mounted letter in it again,
  // not the preferred one lent for saving.
  record_.driveNumber = current;
  EndModal(wxID_OK);
}

void CDriveDetailsDlg::OnChangeAccess(wxCommandEvent&) {
  // The token has to be ready before the group dialog is built, because its constructor reads the
  // token's groups. Any result other than 0 ends the action here.
  if (EnsureDriveTokenFor(this, record_.path) != 0) return;
  {
    // The inner block destroys the group dialog before the details are filled again. That refill
    // happens after Cancel as well as after Save.
    CDriveGroupsDlg groups(this, record_);
    (void)groups.ShowModal();
  }
  FillDetails();
}

CDriveGroupsDlg::CDriveGroupsDlg(wxWindow* parent, SecureDriveRecord& record)
    : wxDialog(parent, wxID_ANY, kGroupsCaption), record_(record) {
  // The drive is read into a copy, used only to set the initial checks, so opening this dialog and
  // cancelling it leaves the caller's record as it was.
  SecureDriveRecord drive = record_;
  (void)ReadDriveDetails(this, drive);
  TokenInfo info;
  (void)TheNorvaneGui().Token().GetTokenInfo(info, kInfoGroups);
  groups_ = info.groups;
  // Kept for ConfirmOwnerChange, which compares it with the owner found in the drive's key set.
  masterId_ = info.masterId;

  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* explanation = new wxStaticText(this, wxID_ANY, kGroupsExplanation);
  explanation->Wrap(FromDIP(340));
  top->Add(explanation, 0, wxALL, FromDIP(10));
  list_ = new wxListCtrl(this, kGroupList, wxDefaultPosition, FromDIP(wxSize(340, 180)),
                         wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_NO_SORT_HEADER | wxBORDER_SIMPLE);
  // Check boxes have to be switched on before the loop below can check rows.
  list_->EnableCheckBoxes(true);
  list_->AppendColumn("Norvane Groups", wxLIST_FORMAT_LEFT, FromDIP(145));
  for (size_t i = 0; i < groups_.size(); ++i) {
    // Row number, names_ index and groups_ index are the same. OnSave looks names up by row, so
    // sorting or removing rows alone would pair checks with the wrong groups.
    names_.push_back(NarrowToWide(groups_[i].name));
    const long row = list_->InsertItem(long(i), Wide(names_.back()));
    // Groups are matched by id, not by name, so a drive group missing from this token simply gets
    // no row.
    for (const GroupEntry& g : drive.groups)
      if (g.id == groups_[i].id) list_->CheckItem(row, true);
  }
  top->Add(list_, 1, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(10));
  auto* hint = new wxStaticText(this, wxID_ANY, kGroupsHint);
  hint->Wrap(FromDIP(340));
  top->Add(hint, 0, wxALL, FromDIP(10));
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer();
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxRIGHT, FromDIP(6));
  buttons->Add(new wxButton(this, wxID_OK, "Save"), 0);
  top->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(10));
  SetSizerAndFit(top);
  CentreOnParent();

  Bind(wxEVT_BUTTON, &CDriveGroupsDlg::OnSave, this, wxID_OK);
  Bind(wxEVT_LIST_ITEM_ACTIVATED, &CDriveGroupsDlg::OnActivated, this, kGroupList);
}

void CDriveGroupsDlg::CheckRow(long row, bool checked) { list_->CheckItem(row, checked); }

// Activating a row, by double click or Enter, toggles its check, so the user need not hit the
// small box.
void CDriveGroupsDlg::OnActivated(wxListEvent& event) {
  const long row = event.GetIndex();
  if (row >= 0) list_->CheckItem(row, !list_->IsItemChecked(row));
}

// Reads the owner from the key set in the container file and asks only when it differs from the
// present token. True means carry on, which includes the cases where no owner could be determined.
bool CDriveGroupsDlg::ConfirmOwnerChange() {
  SecretValue<KeySet> keySet;
  {
    SharedFile file;
    // A file that cannot be opened raises no question here; the result of ChangeDriveGroups then
    // decides what the user sees.
    if (SharedFile::Open(record_.path, FileAccess::Read, kShareRead, file) != ERROR_SUCCESS) return true;
    // Zeroed first, so that a failed or short read leaves zeros and not undefined bytes for
    // ListKeySetGroups.
    keySet->fill(0);
    (void)file.ReadAt(kKeySetOffset, keySet->data(), keySet->size());
  }
  std::vector<TokenId> ids;
  TokenId owner{};
  // A key set that cannot be read fails the re-keying with its own box.
  if (ListKeySetGroups(keySet.get(), ids, &owner) != 0 || owner == masterId_) return true;
  // The array size already counts the terminator and the two characters of %s, so an id of up to
  // 18 characters fits; snprintf would cut a longer one.
  char text[sizeof kOwnerQuestion + 16];
  std::snprintf(text, sizeof text, kOwnerQuestion, FormatTokenId(owner).c_str());
  return ShowMessageBox(this, text, kOwnerCaption, BoxButtons::YesNo, BoxIcon::Warning) == BoxAnswer::Yes;
}

void CDriveGroupsDlg::OnSave(wxCommandEvent&) {
  record_.groupListText.clear();
  record_.groups.clear();
  for (long row = 0; row < list_->GetItemCount(); ++row) {
    if (!list_->IsItemChecked(row)) continue;
    const std::u16string& name = names_[size_t(row)];
    // Each name ends in a semicolon, the form DriveDetailRows splits again: two checked groups
    // give "A;B;".
    record_.groupListText += name + u";";
    GroupEntry found;
    if (FindGroupByName(WideToNarrow(name), groups_, found)) record_.groups.push_back(found);
  }
  // The limit is inclusive and counts the groups found by name, not the checked rows.
  if (record_.groups.size() > kMaxDriveGroups) {
    char text[96];
    std::snprintf(text, sizeof text, kTooMany, int(kMaxDriveGroups));
    (void)ShowMessageBox(this, text, kTooManyCaption, BoxButtons::Ok, BoxIcon::Warning);
    return;
  }
  // Asked after the count check and before the drive is touched, so the user confirms only a
  // selection that can be written. Declining keeps the dialog open.
  if (!ConfirmOwnerChange()) return;
  if (ChangeDriveGroups(record_) != kChangeDriveGroupsOk) {
    (void)ShowMessageBox(this, kChangeFailed, kChangeFailedCaption, BoxButtons::Ok, BoxIcon::Error);
    return;
  }
  EndModal(wxID_OK);
}

}  // namespace Norvane
