/*
 * Runs a modal form for a new drive and copies its entries into the caller's record as they pass
 * the checks. The constructor fills the controls from that record, sorts the groups into rows and
 * measures the free space, then binds the handlers. An empty location_ means the file takes its
 * name from the short name; a picked location replaces that default. OnOk runs its checks in a
 * fixed order and stores fields between them, so the record counts as complete only once the
 * dialog has ended with wxID_OK.
 */
#include "client/pages/create_drive/create_drive_dlg.h"

#include <sys/stat.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <cstdio>

#include "client/pages/create_drive/create_dialog_texts.h"
#include "client/pages/right_click_enc/right_click_enc_dlg.h"
#include "client/program/process_objects.h"
#include "client/secure_drive/container_search.h"
#include "client/secure_drive/per_file_encryption.h"
#include "core/token/session/nr_usb_token.h"
#include "ui/controller/norvane_gui.h"
#include "ui/frame/file_picker.h"
#include "ui/frame/message_box.h"

namespace Norvane {
namespace {

constexpr char kCaption[] = "Create a Secure Drive";
constexpr char kDetailsBox[] = "Enter Secure Drive creation details";
constexpr char kGroupsBox[] = "Select which Norvane groups may access the Secure Drive";
constexpr char kGroupsNote[] =
    "Add a check by every group that should have access to this Secure Drive.\n\n"
    "These groups are assigned to Norvanes by a Master Token.";
constexpr char kAlwaysUnlockText[] = "Always unlock Secure Drive when Norvane gets connected";
constexpr char kColumn[] = "Norvane Groups";
constexpr int kColumnWidth = 190;  // a long group name whole
constexpr char kSpaceLabel[] = "Space Available:  ";
constexpr char kSpaceUnknown[] = "Unknown";

constexpr char kNotANumber[] = "Enter a positive integer.";
constexpr char kMissingNameCaption[] = "Missing Short Name";
constexpr char kMissingName[] = "Please enter a short name for this Secure Drive before continuing.";
constexpr char kExistsDefault[] = "The Secure Drive file already exists. Please choose a different name.";
constexpr char kExistsChosen[] = "The Secure Drive file already exists. Please choose a different storage location.";
constexpr char kInvalidDescriptionCaption[] = "Invalid Description";
constexpr char kInvalidDescription[] =
    "The Secure Drive description is invalid because it contains one or more Unicode characters.";
constexpr char kNoDescription[] =
    "It is strongly recommended that you give every Secure Drive a meaningful name and description. "
    "This will make them much easier to keep track of in the future.\n\n"
    "Would you like to enter a name and description for this Secure Drive?";

// Drive numbers count from A: as 0, so a row of the letter list plus 3 is its drive number: row 15
// is drive 18, S:.
constexpr int kFirstLetter = 3;  // D:

wxString Wide(const std::u16string& text) { return wxString(std::wstring(text.begin(), text.end())); }
std::u32string U32(const wxString& text) {
  const std::wstring w = text.ToStdWstring();
  return std::u32string(w.begin(), w.end());
}
wxString FromU32(const std::u32string& text) { return wxString(std::wstring(text.begin(), text.end())); }
// Each code point is cut to 16 bits, so one above U+FFFF would lose its high part. The description
// goes through DescriptionFitsLatin1 before it gets here.
std::u16string U16(const wxString& text) {
  const std::u32string t = U32(text);
  return std::u16string(t.begin(), t.end());  // Latin-1 only, checked before
}

}  // namespace

// The record is held by reference and written from OnOk, so it must outlive the dialog. freeSpace
// is called from within the constructor as well as later, so it must be ready to use.
CCreateDriveDlg::CCreateDriveDlg(wxWindow* owner, SecureDriveRecord& record, std::vector<GroupEntry> groups,
                                 FreeSpace freeSpace)
    : wxDialog(owner, wxID_ANY, kCaption), record_(record), groups_(std::move(groups)), freeSpace_(std::move(freeSpace)) {
  auto* top = new wxBoxSizer(wxVERTICAL);

  auto* details = new wxStaticBoxSizer(wxVERTICAL, this, kDetailsBox);
  // The controls are children of the static box, not of the dialog. Their command events still
  // travel up to the dialog, where most of the handlers are bound.
  wxWindow* box = details->GetStaticBox();
  auto* grid = new wxFlexGridSizer(4, FromDIP(6), FromDIP(8));
  grid->AddGrowableCol(1);
  shortName_ = new wxTextCtrl(box, kShortName, "", wxDefaultPosition, FromDIP(wxSize(140, -1)));
  // No length limit on the entry: the filter keeps eleven (GTK's limit
  // would refuse a longer paste outright).
  letter_ = new wxChoice(box, kLetter);
  for (int d = kFirstLetter; d < 26; ++d) letter_->Append(wxString::Format(" %c:", char('A' + d)));
  grid->Add(new wxStaticText(box, wxID_ANY, "Short Name:"), 0, wxALIGN_CENTER_VERTICAL);
  grid->Add(shortName_, 1, wxEXPAND);
  grid->Add(new wxStaticText(box, wxID_ANY, "Preferred Drive Letter:"), 0, wxALIGN_CENTER_VERTICAL | wxLEFT, FromDIP(10));
  grid->Add(letter_, 0);
  details->Add(grid, 0, wxEXPAND | wxALL, FromDIP(6));

  auto* descriptionRow = new wxBoxSizer(wxHORIZONTAL);
  description_ = new wxTextCtrl(box, kDescription);
  // The limit counts characters; which characters are allowed is checked on OK.
  description_->SetMaxLength(kDescriptionMax);
  descriptionRow->Add(new wxStaticText(box, wxID_ANY, "Description:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(8));
  descriptionRow->Add(description_, 1);
  details->Add(descriptionRow, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(6));

  auto* sizeRow = new wxBoxSizer(wxHORIZONTAL);
  size_ = new wxTextCtrl(box, kSize, "", wxDefaultPosition, FromDIP(wxSize(90, -1)));
  unit_ = new wxChoice(box, kUnit);
  // The order must match SizeUnit, because OnOk casts the selected index straight to it.
  for (const char* u : {" KB", " MB", " GB"}) unit_->Append(u);
  // A placeholder: UpdateAvailableSpace replaces it before the dialog is shown.
  availableText_ = new wxStaticText(box, kAvailable, "Available Space: 00 GB");
  sizeRow->Add(new wxStaticText(box, 2031, "Max Size:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(8));
  sizeRow->Add(size_, 0, wxRIGHT, FromDIP(4));
  sizeRow->Add(unit_, 0, wxRIGHT, FromDIP(16));
  sizeRow->Add(availableText_, 1, wxALIGN_CENTER_VERTICAL);
  details->Add(sizeRow, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(6));

  auto* lastRow = new wxBoxSizer(wxHORIZONTAL);
  alwaysUnlock_ = new wxCheckBox(box, kAlwaysUnlock, kAlwaysUnlockText);
  lastRow->Add(alwaysUnlock_, 1, wxALIGN_CENTER_VERTICAL);
  lastRow->Add(new wxButton(box, kSpecifyLocation, "Specify Location"), 0, wxLEFT, FromDIP(10));
  details->Add(lastRow, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(6));
  top->Add(details, 0, wxEXPAND | wxALL, FromDIP(10));

  auto* groupsBox = new wxStaticBoxSizer(wxVERTICAL, this, kGroupsBox);
  wxWindow* gbox = groupsBox->GetStaticBox();
  auto* groupsRow = new wxBoxSizer(wxHORIZONTAL);
  // Single selection concerns the highlighted row only; any number of rows can be checked. The
  // header does not sort, which keeps the rows in step with names_.
  list_ = new wxListCtrl(gbox, kGroupList, wxDefaultPosition, FromDIP(wxSize(220, 170)),
                         wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_NO_SORT_HEADER | wxBORDER_SIMPLE);
  list_->EnableCheckBoxes(true);
  list_->AppendColumn(kColumn, wxLIST_FORMAT_LEFT, FromDIP(kColumnWidth));
  auto* note = new wxStaticText(gbox, wxID_ANY, kGroupsNote);
  note->Wrap(FromDIP(260));
  groupsRow->Add(list_, 0, wxEXPAND | wxRIGHT, FromDIP(10));
  groupsRow->Add(note, 1);
  groupsBox->Add(groupsRow, 1, wxEXPAND | wxALL, FromDIP(6));
  top->Add(groupsBox, 1, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(10));
  top->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, FromDIP(10));

  // Initial values: the record's, the default size, the token's groups by
  // name.
  shortName_->ChangeValue(Wide(record_.shortName));
  // ChangeValue sends no text event, so filling the fields does not look like typing.
  description_->ChangeValue(Wide(record_.description));
  alwaysUnlock_->SetValue(record_.alwaysUnlock);
  if (!record_.path.empty()) location_ = record_.path;
  const int32_t drive = record_.driveNumber;
  // A number outside D: to Z: leaves the list without a selection, and OnOk then keeps the
  // record's own numbers.
  if (drive >= kFirstLetter && drive < 26) letter_->SetSelection(drive - kFirstLetter);
  // The default of 52428800 bytes is 50 << 20, so the fields open as 50 and MB.
  const SizeEntry entry = SizeEntryOfBytes(sizeBytes_);
  size_->ChangeValue(wxString::Format("%llu", static_cast<unsigned long long>(entry.value)));
  unit_->SetSelection(entry.unit);
  // Indices are sorted instead of groups_, which stays in the order it was given. The comparison
  // is by bytes, so capitals come before small letters, and equal names keep their order.
  std::vector<size_t> order(groups_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [this](size_t a, size_t b) { return groups_[a].name < groups_[b].name; });
  for (size_t i : order) {
    names_.push_back(NarrowToWide(groups_[i].name));
    list_->InsertItem(list_->GetItemCount(), Wide(names_.back()));
  }
  // Comes after the short name and location_ are set, since the path to measure is made from them.
  UpdateAvailableSpace();

  SetSizerAndFit(top);
  CentreOnParent();

  // Bound on the control itself, so that typing in the description or size does not run the name
  // filter.
  shortName_->Bind(wxEVT_TEXT, &CCreateDriveDlg::OnShortNameChanged, this);
  Bind(wxEVT_BUTTON, &CCreateDriveDlg::OnSpecifyLocation, this, kSpecifyLocation);
  Bind(wxEVT_BUTTON, &CCreateDriveDlg::OnOk, this, wxID_OK);
  Bind(wxEVT_LIST_ITEM_ACTIVATED, &CCreateDriveDlg::OnActivated, this, kGroupList);
}

// Reads the field and not the record, so the path follows the name as it is typed.
std::string CCreateDriveDlg::DefaultPath() const {
  const std::string folder = NorvaneDataFolder();
  if (folder.empty()) return {};
  return folder + "/" + shortName_->GetValue().utf8_string() + ".nrv";
}

void CCreateDriveDlg::CheckRow(long row, bool checked) { list_->CheckItem(row, checked); }

// Activating a row, by double click or Enter, toggles its check, so the user need not hit the
// small box.
void CCreateDriveDlg::OnActivated(wxListEvent& event) {
  const long row = event.GetIndex();
  if (row >= 0) list_->CheckItem(row, !list_->IsItemChecked(row));
}

// Sets available_, the limit OnOk checks the size against, when the dialog opens and after each
// visit to the picker. A new short name changes just the file name within the data folder, so it
// needs no new measurement.
void CCreateDriveDlg::UpdateAvailableSpace() {
  const std::string target = location_.empty() ? DefaultPath() : location_;
  available_ = target.empty() ? 0 : freeSpace_(target);
  // FormatVolumeSize is given a signed number; without the clamp, a figure above INT64_MAX would
  // turn negative.
  const std::u16string amount = available_ == 0 ? u"Unknown" : FormatVolumeSize(int64_t(available_ > INT64_MAX ? INT64_MAX : available_));
  availableText_->SetLabel(wxString(kSpaceLabel) + (available_ == 0 ? wxString(kSpaceUnknown) : Wide(amount)));
  // The constructor calls this before the sizer is set, when there is nothing to lay out yet.
  if (GetSizer()) Layout();
}

// Typing and pasting both end up here, and the whole text is filtered again each time.
// FilterShortName also corrects from and to, so the caret stays beside the same character.
void CCreateDriveDlg::OnShortNameChanged(wxCommandEvent&) {
  if (filtering_) return;
  const wxString typed = shortName_->GetValue();
  long from = 0, to = 0;
  shortName_->GetSelection(&from, &to);
  const std::u32string filtered = FilterShortName(U32(typed), from, to);
  // Unchanged text is not written back, which leaves the caret and selection untouched.
  if (filtered == U32(typed)) return;
  filtering_ = true;
  shortName_->ChangeValue(FromU32(filtered));
  // Must follow ChangeValue, because replacing the text resets the caret.
  shortName_->SetSelection(from, to);
  filtering_ = false;
}

// Cancelling the picker keeps the earlier location. OnOk also calls this directly with a blank
// event, so the event must stay unused.
void CCreateDriveDlg::OnSpecifyLocation(wxCommandEvent&) {
  std::string chosen;
  if (PickSaveFile(this, kLocationTitle, kLocationFilter, chosen)) location_ = WithChosenExtension(chosen);
  UpdateAvailableSpace();
}

// The focus moves after the box has closed, so that the user lands in the field to correct; null
// leaves it where it is.
bool CCreateDriveDlg::Refuse(const char* text, const char* caption, wxWindow* focus) {
  (void)ShowMessageBox(this, text, caption, BoxButtons::Ok, BoxIcon::Warning);
  if (focus) focus->SetFocus();
  return false;
}

// The event is not skipped, so wxDialog's own OK handling does not close the window. Every early
// return therefore keeps the dialog open for another try.
void CCreateDriveDlg::OnOk(wxCommandEvent&) {
  // A size that is no number is refused before anything else is taken.
  uint64_t bytes = 0;
  // No selection is -1, which becomes 0 and so counts as KB.
  const SizeUnit unit = static_cast<SizeUnit>(std::max(0, unit_->GetSelection()));
  // The size is checked once, but the verdict is used in two places: a non-number is refused here,
  // while too big and too small wait until the name and letter are stored.
  const SizeCheck size = CheckDriveSize(size_->GetValue().utf8_string(), unit, available_, bytes);
  if (size == SizeCheck::kNotANumber) {
    Refuse(kNotANumber, kCaption, size_);
    return;
  }
  const wxString shortName = shortName_->GetValue();
  if (shortName.empty()) {
    Refuse(kMissingName, kMissingNameCaption, shortName_);
    return;
  }
  record_.shortName = U16(shortName);
  if (letter_->GetSelection() != wxNOT_FOUND)
    record_.driveNumber = record_.preferredDriveNumber = letter_->GetSelection() + kFirstLetter;
  if (size == SizeCheck::kTooBig) {
    Refuse(kTooBig, kTooBigCaption, size_);
    return;
  }
  if (size == SizeCheck::kTooSmall) {
    Refuse(kTooSmall, kTooSmallCaption, size_);
    return;
  }
  // Reached only with a size that passed, so SizeInBytes never reports a refused one.
  sizeBytes_ = bytes;

  record_.alwaysUnlock = alwaysUnlock_->GetValue();
  const std::string path = location_.empty() ? DefaultPath() : location_;
  if (path.empty()) {
    // No data folder: there is no default, so the user names the file.
    wxCommandEvent again;
    // Picking a file does not carry on with the checks; the user presses OK again and they restart
    // with the new location.
    OnSpecifyLocation(again);
    return;
  }
  // This rule is stricter than the picker's: a chosen "/d/a.nrv.bak" passed there unchanged and
  // becomes "/d/a.nrv.bak.nrv" here.
  record_.path = WithContainerExtension(path);
  struct stat st {};
  if (::stat(record_.path.c_str(), &st) == 0) {
    // On the default path even an empty file is refused, and another short name solves it. A
    // chosen location may be an existing regular file of zero bytes, which the drive can take
    // over.
    if (location_.empty()) {
      Refuse(kExistsDefault, kExistsCaption, shortName_);
      return;
    }
    if (!S_ISREG(st.st_mode) || st.st_size != 0) {
      Refuse(kExistsChosen, kExistsCaption, nullptr);
      wxCommandEvent again;
      OnSpecifyLocation(again);
      return;
    }
  }

  const wxString description = description_->GetValue();
  if (!description.empty()) {
    if (!DescriptionFitsLatin1(U32(description))) {
      Refuse(kInvalidDescription, kInvalidDescriptionCaption, description_);
      return;
    }
  } else if (ShowMessageBox(this, kNoDescription, kMissingNameCaption, BoxButtons::YesNo, BoxIcon::Warning) ==
             BoxAnswer::Yes) {
    // Yes means going back to type, so the dialog stays open; No goes on with an empty
    // description.
    shortName_->SetFocus();
    return;
  }
  record_.description = U16(description);
  // Comes last, as it may ask questions of its own; false keeps the dialog open. It gets both
  // names_ and groups_ because their orders differ.
  if (TakeCheckedGroups(this, *list_, names_, groups_, record_)) EndModal(wxID_OK);
}

// On cancel, size is left as the caller had it.
bool RunCreateDriveDialog(wxWindow* owner, SecureDriveRecord& record, uint64_t& size) {
  TokenInfo info;
  TheNorvaneGui().Token().GetTokenInfo(info, kInfoGroups);
  CCreateDriveDlg dialog(owner, record, info.groups);
  if (dialog.ShowModal() != wxID_OK) return false;
  size = dialog.SizeInBytes();
  return true;
}

}  // namespace Norvane
