/*
 * Shows the stored security options as seven check boxes and three radio buttons, and writes them
 * back on request. The constructor builds the controls and then loads the record into them; a
 * click only reports a change through the callback, and nothing is stored until SaveOptions runs.
 * Two values have no usable control here, the refresh-icons choice and the swap digit, so they are
 * kept in members between loading and saving.
 */
#include "client/pages/options/options_page.h"

#include <wx/checkbox.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "client/secure_drive/options_texts.h"
#include "ui/frame/message_box.h"

namespace Norvane {
namespace {

// Check boxes 1100 to 1106 in the order of record bytes 0 to 6.
constexpr const char* kBoxLabels[7] = {
    " Screen saver is launched",
    " Entering power saving mode",
    " Norvane is removed",
    " Lock your session when Norvane is removed",
    " Disable hibernation",
    " Clear swap at shut-down",
    " Your session gets locked",
};
// Index into kBoxLabels and boxes_, which is also the record byte: box 5 has the id 1105.
constexpr int kSwapBox = 5;
constexpr const char* kSwapNote = "(not available on this system)";
constexpr const char* kModeLabels[3] = {" Create a new file (default)", " Replace the existing file",
                                        " Ask user every time"};

}  // namespace

COptionsDlg::COptionsDlg(wxWindow* parent, std::function<void()> pageChanged, ElevatedStarter startElevated)
    : wxPanel(parent, wxID_ANY), pageChanged_(std::move(pageChanged)), startElevated_(std::move(startElevated)) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* lockBox = new wxStaticBoxSizer(wxVERTICAL, this, "Lock all Secure Drives when:");
  auto* privacyBox = new wxStaticBoxSizer(wxVERTICAL, this, "Privacy");
  for (int i = 0; i < 7; ++i) {
    // The index fixes the id and the label, while the parent depends on the group: 4 and 5 belong
    // to the privacy box, the others to the lock box. Box 6, for example, is 1106 in the lock box.
    boxes_[i] = new wxCheckBox(i == 4 || i == kSwapBox ? privacyBox->GetStaticBox() : lockBox->GetStaticBox(),
                               kOptionScreenSaverId + i, kBoxLabels[i]);
    boxes_[i]->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) {
      if (pageChanged_) pageChanged_();
    });
  }
  // Display order only: box 6 is shown before box 3, but ids and record bytes keep their places.
  for (int i : {0, 1, 2, 6, 3}) lockBox->Add(boxes_[i], 0, wxALL, 4);
  privacyBox->Add(boxes_[4], 0, wxALL, 4);
  auto* swapRow = new wxBoxSizer(wxHORIZONTAL);
  swapRow->Add(boxes_[kSwapBox], 0, wxALIGN_CENTER_VERTICAL);
  swapRow->Add(new wxStaticText(privacyBox->GetStaticBox(), wxID_ANY, kSwapNote), 0,
               wxLEFT | wxALIGN_CENTER_VERTICAL, 8);
  privacyBox->Add(swapRow, 0, wxALL, 4);
  boxes_[kSwapBox]->Disable();

  auto* modeBox = new wxStaticBoxSizer(wxVERTICAL, this, "Right-click file encryption");
  for (int i = 0; i < 3; ++i) {
    // wxRB_GROUP on the first button starts the group that the next two join, so choosing one
    // clears the others. The ids run from 1019 to 1021 in the order of the modes.
    modes_[i] = new wxRadioButton(modeBox->GetStaticBox(), kOptionButtonNewFileId + i, kModeLabels[i],
                                  wxDefaultPosition, wxDefaultSize, i == 0 ? wxRB_GROUP : 0);
    modes_[i]->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) {
      if (pageChanged_) pageChanged_();
    });
    modeBox->Add(modes_[i], 0, wxALL, 4);
  }
  top->Add(lockBox, 0, wxEXPAND | wxALL, 8);
  top->Add(modeBox, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);
  top->Add(privacyBox, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);
  SetSizer(top);
  LoadOptions();
}

// Setting the controls from code sends no click events, so loading does not report a change to the
// main window.
void COptionsDlg::LoadOptions() {
  SecurityOptionsRecord r;
  (void)r.Load();
  const uint8_t bytes[7] = {r.screenSaver, r.powerSaving, r.tokenRemoved, r.lockSessionOnRemoval,
                            r.hibernationOff, r.swapCleared, r.sessionLocked};
  for (int i = 0; i < 7; ++i) boxes_[i]->SetValue(bytes[i] != 0);
  // A stored mode outside 0 to 2 would index past the array; a 5, for example, selects button 0,
  // the default.
  modes_[r.rightClickMode < 3 ? r.rightClickMode : 0]->SetValue(true);
  refreshIcons_ = r.refreshIcons;
  swapCleared_ = r.swapCleared;
}

// Starts from a new record, not from the stored one, so each of the nine fields has to be filled
// here. A field left out would be saved with its initial value.
int COptionsDlg::SaveOptions() {
  SecurityOptionsRecord r;
  r.screenSaver = boxes_[0]->GetValue();
  r.powerSaving = boxes_[1]->GetValue();
  r.tokenRemoved = boxes_[2]->GetValue();
  r.lockSessionOnRemoval = boxes_[3]->GetValue();
  r.hibernationOff = boxes_[4]->GetValue();
  // Taken from the member and not from the disabled box, so the digit goes back just as it was
  // read.
  r.swapCleared = swapCleared_;
  r.sessionLocked = boxes_[6]->GetValue();
  r.rightClickMode = modes_[0]->GetValue()   ? kRightClickNewFile
                     : modes_[1]->GetValue() ? kRightClickReplace
                     : modes_[2]->GetValue() ? kRightClickAsk
                                             : kRightClickNewFile;
  // The value last loaded, or the one set since through SetRefreshIcons.
  r.refreshIcons = refreshIcons_;
  // The page is passed as the owner window. Whatever the failure, the user gets one message and
  // the caller gets the exact result.
  const int result = r.Save(this, startElevated_);
  if (result != kSaveOptionsOk) {
    ShowMessageBox(this, wxString::FromUTF8(options_text::kChangeFailed),
                   wxString::FromUTF8(options_text::kChangeFailedCaption), BoxButtons::Ok, BoxIcon::Error);
  }
  return result;
}

}  // namespace Norvane
