// The Master operations flow: the Master menu, a Master or GrandMaster
// with its PIN (and answers for the group list), the dialog of the chosen
// action on that token, and back to the menu or the same dialog when the
// dialog asks for it.
#pragma once
#include <array>
#include <cstdint>
#include <functional>

#include "ui/token_dialogs/master_menu.h"

class wxWindow;

namespace Norvane {

class NorvaneGui;
class NrUsbToken;

// Shows the dialog of one action modally over `parent`, on the operator's
// session (not owned), and gives its end code.
using MasterDialogMaker = std::function<int(wxWindow* parent, NrUsbToken* masterSession)>;
using MasterDialogTable = std::array<MasterDialogMaker, kMasterActions>;

// What the flow runs: the dialogs by action and the step that makes sure
// of the operator's token and credentials (NorvaneGui::EnsureTokenAndPin).
struct MasterFlowParts {
  MasterDialogTable dialogs;
  std::function<int32_t(NorvaneGui&, uint8_t authFlags, int32_t typeFilter, bool anyToken)> ensureTokenAndPin;
};

// The Master dialogs of the system and the controller's own step.
MasterFlowParts ProductMasterFlowParts();

// action: kActionNone (or any negative) shows the menu first, else 0-5;
// a higher one ends after the token and PIN were ensured. Always leaves
// the operator's session logged out, so no PIN or answer stays cached.
void RunMasterFlow(NorvaneGui& gui, int32_t action, const MasterFlowParts& parts);

}  // namespace Norvane
