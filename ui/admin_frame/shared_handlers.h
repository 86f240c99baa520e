// What several administration dialogs do alike: the bodies of their shared
// handlers (a logic class's override calls them), the security-level
// choice, and the report of a failed verification (verification_failure.h).
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "ui/signin_prompt/verification_failure.h"

class wxCheckListBox;
class wxChoice;
class wxDialog;
class wxRadioBox;
class wxWindow;

namespace Norvane {

// The shared handlers. A logic class's override of the same name calls
// them qualified, Norvane::OnBackButton(*this), since its own name hides
// them.

// End the dialog with kEndBackward, kEndForward and kEndToMenu.
void OnBackButton(wxDialog& dialog);
void OnNextButton(wxDialog& dialog);
void OnMenuButton(wxDialog& dialog);
// Checks every group of the list ("Select All").
void OnCheckAllGroups(wxCheckListBox& groups);

// The personalisation option that enables what follows it.
inline constexpr int kSetPersonalization = 1;
// The seven controls after the "Personalization Options" box: description
// label and field, "New PIN:" label and field, "Verify PIN:" label and
// field, and the explanation.
using PersonalizationControls = std::span<wxWindow* const, 7>;
// Enables them for kSetPersonalization, disables them otherwise.
void OnPersonalizationChoice(const wxRadioBox& options, PersonalizationControls controls);

// Security levels, as the flags of a token session and a token's
// configuration.
inline constexpr int kLevelPin = 1;
inline constexpr int kLevelPinAndApproval = 9;
inline constexpr int kLevelPinAndOccasionalApproval = 17;
inline constexpr int kLevelApprovalOnly = 8;
// The first firmware that offers the server-approval levels.
inline constexpr uint8_t kServerLevelsFirmware = 114;

// Fills the choice with the levels the target token supports (each
// entry's client data is its level), keeps the selected index where it
// still exists (else 0), and tells whether the server-approval levels are
// offered. disabledFeatures: the token's hardware mask.
bool FillSecurityLevelChoice(wxChoice& choice, uint8_t firmwareVersion, std::string_view typeName,
                             int32_t disabledFeatures);
// The level of the chosen entry; 0 when none is chosen.
int SelectedSecurityLevel(const wxChoice& choice);

}  // namespace Norvane
