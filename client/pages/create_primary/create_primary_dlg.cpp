/*
 * Builds and runs the dialog that gathers the settings for a primary drive. The constructor fills
 * the controls, then starts one thread per user folder; each result is posted back to the window
 * thread, where it enables that folder's checkbox. Ticking a folder recalculates the space needed
 * and switches off folders nested inside it. OK validates letter, path, size and groups in that
 * order, and the first failure leaves the dialog open. The atomic stop_ is shared by the window
 * thread and the workers, which are joined before the dialog closes or is destroyed.
 */
#include "client/pages/create_primary/create_primary_dlg.h"

#include "client/secure_drive/container_search.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "client/pages/create_drive/create_dialog_texts.h"
#include "client/pages/right_click_enc/right_click_enc_dlg.h"
#include "client/program/process_objects.h"
#include "client/secure_drive/container_search.h"
#include "client/secure_drive/drive_engine.h"
#include "client/secure_drive/file_transfer.h"
#include "client/secure_drive/per_file_encryption.h"
#include "core/token/session/nr_usb_token.h"
#include "platform/utf8.h"
#include "ui/controller/norvane_gui.h"
#include "ui/frame/file_picker.h"
#include "ui/frame/message_box.h"

namespace Norvane {
namespace {

namespace fs = std::filesystem;

constexpr char kCaption[] = "Create Primary Secure Drive";
// Drive numbers count from A as 0, so entry n in the letter list stands for drive n + 3, and 23
// entries run from D to Z.
constexpr int kFirstLetter = 3;  // D:
constexpr int kLetterEntries = 23;
constexpr uint64_t kKiB = 1024, kMiB = kKiB << 10, kGiB = kMiB << 10;
constexpr char kCalculating[] = "Calculating...";
constexpr char kUnknown[] = "Unknown";
// Same order as the folder indexes in primary_drive_rules.cpp; the leading space lets " My" be put
// in front without further spacing.
constexpr const char* kFolderNames[kPrimaryFolderCount] = {" Documents", " Pictures", " Videos", " Music"};

constexpr char kUnsupportedCaption[] = "Unsupported Location";
constexpr char kUnsupported[] =
    "The primary Secure Drive must be saved on the local system drive. Please choose a different location.";
constexpr char kLetterInUseCaption[] = "Drive Letter in Use";
constexpr char kLetterInUse[] =
    "The selected Secure Drive letter is in use. Please choose an available drive letter to continue.";
constexpr char kExists[] = "The Secure Drive file already exists. Please choose a different file location.";
constexpr char kSmallCaption[] = "Small Secure Drive";
constexpr char kSmall[] =
    "The Secure Drive size is big enough for now, but may not be big enough in the future as you add files to "
    "it.\n\nWould you like to change the Secure Drive size before continuing?";

wxString Wide(std::u16string_view text) { return wxString(std::wstring(text.begin(), text.end())); }

// The application-data folder (owner-only, made when missing), where
// every drive the client makes is proposed.
std::string DefaultFolder() {
  // With no data folder the result is empty, not "/", so the proposed path becomes a bare file
  // name instead of one in the root directory.
  const std::string folder = NorvaneDataFolder();
  return folder.empty() ? std::string() : folder + "/";
}

bool EndsWithNrv(const std::string& path) {
  return path.size() >= 4 && (path.compare(path.size() - 4, 4, ".nrv") == 0 || path.compare(path.size() - 4, 4, ".NRV") == 0);
}

}  // namespace

PrimaryDriveSetup SystemPrimaryDriveSetup() {
  PrimaryDriveSetup setup;
  // The result of the token read is dropped, so after a failed read the dialog still opens, with
  // whatever groups info holds.
  TokenInfo info;
  (void)TheNorvaneGui().Token().GetTokenInfo(info, kInfoGroups);
  setup.groups = info.groups;
  setup.folders = ReadUserFolders();
  setup.freeSpace = [](const std::string& path) { return GetFreeSpaceOfVolume(path); };
  // Called from several worker threads at once, so a replacement for it must not touch unguarded
  // shared state.
  setup.measure = [](const std::string& folder, const std::atomic<bool>& stop) {
    return GetFolderSize(nullptr, folder, false, &stop);
  };
  return setup;
}

// record is kept by reference and changed from here on, even if the user later cancels, so it must
// outlive the dialog. Any path already in it is replaced by the proposed one.
CCreatePrimaryDrvDlg::CCreatePrimaryDrvDlg(wxWindow* parent, SecureDriveRecord& record, PrimaryDriveSetup setup)
    : wxDialog(parent, wxID_ANY, kCaption), record_(record), setup_(std::move(setup)) {
  record_.path = DefaultFolder() + WideToNarrow(record_.shortName) + ".nrv";
  record_.alwaysUnlock = true;
  record_.primaryDrive = true;
  record_.unlockReadOnly = false;
  const int gap = FromDIP(6);

  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* detailsSizer = new wxStaticBoxSizer(wxVERTICAL, this, "Choose Secure Drive details");
  wxWindow* details = detailsSizer->GetStaticBox();
  auto* grid = new wxFlexGridSizer(3, wxSize(gap * 2, gap));
  wxArrayString letters;
  for (int n = 0; n < kLetterEntries; ++n) letters.Add(wxString::Format(" %c:", char('A' + kFirstLetter + n)));
  letter_ = new wxChoice(details, kLetterBox, wxDefaultPosition, wxDefaultSize, letters);
  // Drive 18 gives entry 15, shown as S:. A number outside D to Z selects nothing, and OnOk then
  // falls back to the number in the record.
  const int entry = record_.driveNumber - kFirstLetter;
  letter_->SetSelection(entry >= 0 && entry < kLetterEntries ? entry : wxNOT_FOUND);
  grid->Add(new wxStaticText(details, wxID_ANY, "Secure Drive Letter:"), 0, wxALIGN_CENTER_VERTICAL);
  grid->Add(letter_);
  grid->AddSpacer(0);
  sizeValue_ = new wxTextCtrl(details, kSizeValue, wxEmptyString, wxDefaultPosition, FromDIP(wxSize(90, -1)));
  wxArrayString units;
  for (const char* u : {" KB", " MB", " GB"}) units.Add(u);
  unit_ = new wxChoice(details, kUnitBox, wxDefaultPosition, wxDefaultSize, units);
  grid->Add(new wxStaticText(details, 2031, "Max Size:"), 0, wxALIGN_CENTER_VERTICAL);
  grid->Add(sizeValue_);
  grid->Add(unit_);
  detailsSizer->Add(grid, 0, wxALL, gap);
  available_text_ = new wxStaticText(details, kAvailable, "Space Available:  Unknown");
  required_text_ = new wxStaticText(details, kRequired, "Space Required:  ");
  detailsSizer->Add(available_text_, 0, wxLEFT | wxRIGHT, gap);
  detailsSizer->Add(required_text_, 0, wxALL, gap);
  shortcutBox_ = new wxCheckBox(details, kShortcut, " Add drive shortcut to Desktop");
  shortcutBox_->SetValue(true);
  detailsSizer->Add(shortcutBox_, 0, wxALL, gap);
  detailsSizer->Add(new wxButton(details, kSpecifyLocation, "Specify Location"), 0, wxALL, gap);

  auto* foldersSizer = new wxStaticBoxSizer(wxVERTICAL, this, "Move folders into Secure Drive");
  wxWindow* folders = foldersSizer->GetStaticBox();
  foldersSizer->Add(new wxStaticText(folders, wxID_ANY, "Put a check by folders Norvane should automatically move:"),
                    0, wxALL, gap);
  auto* folderGrid = new wxFlexGridSizer(2, wxSize(gap * 2, gap));
  for (size_t n = 0; n < kPrimaryFolderCount; ++n) {
    wxString label = kFolderNames[n];
    // An older naming of the user folders.
    const auto& path = setup_.folders.folders[n];
    if (path && path->find("My ") != std::string::npos) label = " My" + label;
    boxes_[n] = new wxCheckBox(folders, kFirstFolderBox + int(n), label);
    // Stays off until OnFolderMeasured has a usable size, so a folder of unknown size cannot be
    // ticked and left out of the space calculation.
    boxes_[n]->Disable();
    sizeTexts_[n] = new wxStaticText(folders, kFirstSizeText + int(n), kCalculating);
    folderGrid->Add(boxes_[n]);
    folderGrid->Add(sizeTexts_[n]);
  }
  foldersSizer->Add(folderGrid, 0, wxALL, gap);
  auto* upper = new wxBoxSizer(wxHORIZONTAL);
  upper->Add(detailsSizer, 1, wxEXPAND | wxRIGHT, gap);
  upper->Add(foldersSizer, 1, wxEXPAND);
  top->Add(upper, 0, wxEXPAND | wxALL, FromDIP(10));

  auto* groupsSizer = new wxStaticBoxSizer(wxHORIZONTAL, this, "Select which Norvane groups may access the Secure Drive");
  wxWindow* groups = groupsSizer->GetStaticBox();
  list_ = new wxListCtrl(groups, kGroupList, wxDefaultPosition, FromDIP(wxSize(220, 130)),
                         wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_NO_SORT_HEADER | wxBORDER_SIMPLE);
  list_->EnableCheckBoxes(true);
  list_->AppendColumn("Norvane Groups", wxLIST_FORMAT_LEFT, FromDIP(180));
  for (size_t i = 0; i < setup_.groups.size(); ++i) {
    // names_, the list rows and setup_.groups share one index; sorting or filtering one alone
    // would attach checks to the wrong groups.
    names_.push_back(NarrowToWide(setup_.groups[i].name));
    list_->InsertItem(long(i), Wide(names_.back()));
  }
  groupsSizer->Add(list_, 0, wxALL, gap);
  auto* hint = new wxStaticText(groups, wxID_ANY,
                                "Add a check by every group that should have access to this Secure Drive.\n\n"
                                "These groups are assigned to Norvanes by a Master Token.");
  hint->Wrap(FromDIP(260));
  groupsSizer->Add(hint, 1, wxALL, gap);
  top->Add(groupsSizer, 0, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(10));
  top->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, FromDIP(10));
  SetSizerAndFit(top);
  CentreOnParent();

  // Must come before ShowSize, because the proposed size is worked out from available_.
  UpdateAvailable();
  ShowSize(InitialPrimarySize(available_));
  required_text_->SetLabel("Space Required:  " + Wide(FormatVolumeSize(int64_t(required_))));
  // Needed before any measurement is handled, since OnFolderMeasured looks up the enclosing folder
  // here. 0 means not nested; otherwise the value is the outer folder's index plus one.
  nesting_ = FolderNesting(setup_.folders.folders);

  Bind(wxEVT_BUTTON, &CCreatePrimaryDrvDlg::OnOk, this, wxID_OK);
  Bind(wxEVT_BUTTON, &CCreatePrimaryDrvDlg::OnSpecifyLocation, this, kSpecifyLocation);
  Bind(wxEVT_CHECKBOX, &CCreatePrimaryDrvDlg::OnFolderBox, this, kFirstFolderBox,
       kFirstFolderBox + int(kPrimaryFolderCount) - 1);
  Bind(wxEVT_LIST_ITEM_ACTIVATED, &CCreatePrimaryDrvDlg::OnActivated, this, kGroupList);
  // Last, so the controls and tables that the posted results use are already in place.
  StartWorkers();
}

// Covers a dialog destroyed without EndModal. Destroying a std::thread that is still joinable
// would terminate the program.
CCreatePrimaryDrvDlg::~CCreatePrimaryDrvDlg() { StopWorkers(); }

void CCreatePrimaryDrvDlg::EndModal(int code) {
  // Joining first means no worker is still running when ShowModal returns. The window thread waits
  // here, so closing is as quick as measure's reaction to stop_.
  StopWorkers();
  wxDialog::EndModal(code);
}

void CCreatePrimaryDrvDlg::StartWorkers() {
  for (size_t n = 0; n < kPrimaryFolderCount; ++n) {
    // Copied so that each thread owns its path.
    const std::optional<std::string> path = setup_.folders.folders[n];
    workers_.emplace_back([this, n, path] {
      // A folder that isn't configured reports "not measured" at once and ends up labelled
      // Unknown.
      const uint64_t size = path && setup_.measure ? setup_.measure(*path, stop_) : kSizeNotMeasured;
      // Sizes reach the controls on the window thread, and only while the
      // dialog is open: closing sets stop_ and joins before it goes.
      if (!stop_.load()) CallAfter([this, n, size] { OnFolderMeasured(n, size); });
      // Set after the result has been posted, so WorkersDone can be true while OnFolderMeasured
      // calls are still waiting in the event queue.
      ended_[n].store(true);
    });
  }
}

void CCreatePrimaryDrvDlg::StopWorkers() {
  // Set before joining, otherwise the wait would last until the folders were fully measured. The
  // flag is not cleared again, so a closed dialog cannot measure a second time. Calling this twice
  // is harmless because joined threads are skipped.
  stop_.store(true);
  for (std::thread& t : workers_)
    if (t.joinable()) t.join();
}

bool CCreatePrimaryDrvDlg::WorkersDone() const {
  for (const auto& e : ended_)
    if (!e.load()) return false;
  return true;
}

void CCreatePrimaryDrvDlg::OnFolderMeasured(size_t n, uint64_t size) {
  // A result posted just before closing may still be delivered; it is dropped here.
  if (stop_.load()) return;
  measured_[n] = true;
  const bool unknown = size == kSizeNotMeasured || size == kSizeFileInUse;
  // Both failure answers are stored as one value, so RecomputeRequired has a single case to test.
  sizes_[n] = unknown ? kSizeNotMeasured : size;
  if (unknown) {
    sizeTexts_[n]->SetLabel(kUnknown);
    boxes_[n]->Disable();
    return;
  }
  sizeTexts_[n]->SetLabel(Wide(FormatVolumeSize(int64_t(size))));
  // A folder inside a chosen one stays off.
  const int outer = nesting_[n];
  boxes_[n]->Enable(!(outer != 0 && boxes_[size_t(outer - 1)]->GetValue()));
}

void CCreatePrimaryDrvDlg::OnFolderBox(wxCommandEvent&) { RecomputeRequired(); }

// Brings choices_, the space label and the checkboxes into agreement. If Pictures lies in
// Documents and both are ticked, the first pass adds both sizes and then unticks Pictures; the
// second pass reads the boxes again and counts Documents alone. Two passes are enough, because the
// second starts with fewer ticks and so finds nothing new to untick.
void CCreatePrimaryDrvDlg::RecomputeRequired() {
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t n = 0; n < kPrimaryFolderCount; ++n) choices_[n] = boxes_[n]->GetValue();
    required_ = PrimarySpaceRequired(sizes_, choices_);
    required_text_->SetLabel("Space Required:  " + Wide(FormatVolumeSize(int64_t(required_))));
    bool unchecked = false;
    for (size_t n = 0; n < kPrimaryFolderCount; ++n) {
      const int outer = nesting_[n];
      if (outer != 0 && choices_[size_t(outer - 1)]) {
        unchecked |= boxes_[n]->GetValue();
        boxes_[n]->SetValue(false);
        boxes_[n]->Disable();
      } else {
        // Unticking the outer folder makes the inner one available again, but not before its own
        // size is known.
        boxes_[n]->Enable(measured_[n] && sizes_[n] != kSizeNotMeasured);
      }
    }
    if (!unchecked) break;
  }
}

// Shows the largest unit that divides the size evenly: 3 GiB appears as 3 GB, while 1.5 GiB
// appears as 1536 MB. Anything that isn't a whole number of KiB is rounded down, and zero appears
// as 0 KB.
void CCreatePrimaryDrvDlg::ShowSize(uint64_t bytes) {
  int unit = 0;
  uint64_t value = bytes / kKiB;
  if (bytes != 0 && bytes % kGiB == 0) {
    unit = 2;
    value = bytes / kGiB;
  } else if (bytes != 0 && bytes % kMiB == 0) {
    unit = 1;
    value = bytes / kMiB;
  }
  sizeValue_->ChangeValue(wxString::Format("%llu", static_cast<unsigned long long>(value)));
  unit_->SetSelection(unit);
}

void CCreatePrimaryDrvDlg::UpdateAvailable() {
  // Zero doubles as "unknown". OnOk compares against this value, so while it is zero no size above
  // zero is accepted.
  available_ = setup_.freeSpace ? setup_.freeSpace(record_.path) : 0;
  available_text_->SetLabel(available_ == 0 ? wxString("Space Available:  Unknown")
                                            : "Space Available:  " + Wide(FormatVolumeSize(int64_t(available_))));
}

void CCreatePrimaryDrvDlg::OnSpecifyLocation(wxCommandEvent&) { (void)SpecifyLocation(); }

// Asks again until a supported location is picked or the picker is cancelled. Cancelling keeps the
// earlier path and returns false.
bool CCreatePrimaryDrvDlg::SpecifyLocation() {
  bool accepted = false;
  for (;;) {
    std::string path;
    if (!PickSaveFile(this, kLocationTitle, kLocationFilter, path)) break;
    if (path.find(".nrv") == std::string::npos) path += ".nrv";
    if (IsUnsupportedPrimaryLocation(path)) {
      (void)ShowMessageBox(this, kUnsupported, kUnsupportedCaption, BoxButtons::Ok, BoxIcon::Warning);
      continue;
    }
    record_.path = path;
    accepted = true;
    break;
  }
  // Runs after a cancel as well, which refreshes the free space of the unchanged location.
  UpdateAvailable();
  return accepted;
}

// Returns false so that a caller can report and refuse in one statement; focus may be null when no
// control is to blame.
bool CCreatePrimaryDrvDlg::Refuse(const char* text, const char* caption, wxWindow* focus) {
  (void)ShowMessageBox(this, text, caption, BoxButtons::Ok, BoxIcon::Warning);
  if (focus) focus->SetFocus();
  return false;
}

void CCreatePrimaryDrvDlg::OnOk(wxCommandEvent&) {
  // Read now because the caller asks for it after the dialog has closed. The folder choices need
  // no such step, as each click already stores them.
  shortcut_ = shortcutBox_->GetValue();
  const int entry = letter_->GetSelection();
  int32_t chosen = entry == wxNOT_FOUND ? record_.driveNumber : entry + kFirstLetter;
  record_.driveNumber = record_.preferredDriveNumber = chosen;
  int32_t free = chosen;
  // The check works on a copy: if it comes back with another letter, the chosen one was taken, and
  // the user is asked to choose instead of being switched silently.
  if (!ChooseDriveLetter(this, free, true, false) || free != chosen) {
    Refuse(kLetterInUse, kLetterInUseCaption, letter_);
    return;
  }
  std::error_code ec;
  // Catches names that SpecifyLocation lets through because ".nrv" occurs somewhere before the
  // end, such as "a.nrv.bak".
  if (!EndsWithNrv(record_.path)) record_.path += ".nrv";
  // Looks at the link itself, so a symbolic link whose target is missing still counts as an
  // existing file.
  if (fs::exists(fs::symlink_status(record_.path, ec))) {
    Refuse(kExists, kExistsCaption, nullptr);
    (void)SpecifyLocation();
    // Returns even when a new location was picked; the user presses OK again and the whole check
    // starts over.
    return;
  }
  unsigned long long value = 0;
  const wxString text = sizeValue_->GetValue();
  // The minus sign is tested separately because the unsigned conversion can accept "-1" and wrap
  // it to a huge number.
  if (!text.ToULongLong(&value) || text.empty() || text[0] == '-') {
    (void)ShowMessageBox(this, "Enter a positive integer.", kCaption, BoxButtons::Ok, BoxIcon::Warning);
    sizeValue_->SetFocus();
    return;
  }
  const int shift = unit_->GetSelection() == 2 ? 30 : unit_->GetSelection() == 1 ? 20 : 10;
  // Caps the size where the shift would lose bits: 17179869183 GB still fits in 64 bits, one more
  // does not. The capped value then normally fails the free-space test below.
  sizeBytes_ = value > (UINT64_MAX >> shift) ? UINT64_MAX : uint64_t(value) << shift;
  if (sizeBytes_ > available_) {
    Refuse(kTooBig, kTooBigCaption, sizeValue_);
    return;
  }
  if (sizeBytes_ < required_) {
    Refuse(kTooSmall, kTooSmallCaption, sizeValue_);
    return;
  }
  if (IsSmallPrimarySize(sizeBytes_, required_, available_) &&
      ShowMessageBox(this, kSmall, kSmallCaption, BoxButtons::YesNo, BoxIcon::Warning) == BoxAnswer::Yes) {
    sizeValue_->SetFocus();
    return;
  }
  // The dialog closes only if the group step succeeds; otherwise it stays open with its entries
  // intact.
  if (TakeCheckedGroups(this, *list_, names_, setup_.groups, record_)) EndModal(wxID_OK);
}

void CCreatePrimaryDrvDlg::CheckRow(long row, bool checked) { list_->CheckItem(row, checked); }

// Double-clicking a row, or pressing Enter on it, toggles its check.
void CCreatePrimaryDrvDlg::OnActivated(wxListEvent& event) {
  const long row = event.GetIndex();
  if (row >= 0) list_->CheckItem(row, !list_->IsItemChecked(row));
}

}  // namespace Norvane
