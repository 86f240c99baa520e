/*
 * Turns button clicks and list choices shared by several dialogs into end codes, control states
 * and security levels. FillSecurityLevelChoice stores a level with each entry and
 * SelectedSecurityLevel reads it back, so callers need not know an entry's position, which shifts
 * with firmware and disabled features.
 */
#include "ui/admin_frame/shared_handlers.h"

#include <wx/checklst.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/radiobox.h>

#include <string>

#include "ui/admin_frame/admin_layout.h"
#include "ui/controller/error_reports.h"

namespace Norvane {
namespace {

// The level is the pointer's own value; nothing is allocated, so clearing the choice has nothing
// to free.
void* LevelData(int level) { return reinterpret_cast<void*>(static_cast<intptr_t>(level)); }

}  // namespace

void OnBackButton(wxDialog& dialog) { dialog.EndModal(kEndBackward); }
void OnNextButton(wxDialog& dialog) { dialog.EndModal(kEndForward); }
void OnMenuButton(wxDialog& dialog) { dialog.EndModal(kEndToMenu); }

void OnCheckAllGroups(wxCheckListBox& groups) {
  for (unsigned int i = 0; i < groups.GetCount(); ++i) groups.Check(i);
}

void OnPersonalizationChoice(const wxRadioBox& options, PersonalizationControls controls) {
  const bool enable = options.GetSelection() == kSetPersonalization;
  for (wxWindow* control : controls) control->Enable(enable);
}

bool FillSecurityLevelChoice(wxChoice& choice, uint8_t firmwareVersion, std::string_view typeName,
                             int32_t disabledFeatures) {
  // Must be read before Clear, which drops the selection.
  const int remembered = choice.GetSelection();
  choice.Clear();
  const bool pinOnly = (disabledFeatures & kFeaturePinOnly) == 0;
  const bool serverLevels =
      firmwareVersion >= kServerLevelsFirmware && (disabledFeatures & kFeatureServerApproval) == 0;
  // Also added when neither kind is allowed, so the list is not empty and index 0 exists. Firmware
  // 113 with PIN-only disabled still lists level 1; firmware 114 with only PIN-only disabled lists
  // 9, 17 and 8.
  if (pinOnly || !serverLevels)
    choice.Append(wxString::FromUTF8("Require a PIN when using this " + std::string(typeName)), LevelData(kLevelPin));
  if (serverLevels) {
    choice.Append("Require a PIN and get approval from server online", LevelData(kLevelPinAndApproval));
    choice.Append("Require a PIN and occasional approval from server online",
                  LevelData(kLevelPinAndOccasionalApproval));
    choice.Append("Require approval from server online (PIN not required)", LevelData(kLevelApprovalOnly));
  }
  const int count = static_cast<int>(choice.GetCount());
  choice.SetSelection(remembered >= 0 && remembered < count ? remembered : 0);
  return serverLevels;
}

int SelectedSecurityLevel(const wxChoice& choice) {
  const int selection = choice.GetSelection();
  if (selection == wxNOT_FOUND) return 0;
  return static_cast<int>(reinterpret_cast<intptr_t>(choice.GetClientData(static_cast<unsigned int>(selection))));
}

}  // namespace Norvane
