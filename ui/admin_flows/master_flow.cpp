/*
 * Runs a loop in which an action number picks an entry of the dialog table, and that dialog's end
 * code decides whether the menu, the same action or the end comes next. The dialogs and the
 * credential step arrive as callables, so the loop itself does not depend on which dialogs it
 * opens. The ways out of the loop are breaks, which all lead to the single logout behind it.
 */
#include "ui/admin_flows/master_flow.h"

#include "core/token/session/nr_usb_token.h"
#include "ui/admin_frame/admin_layout.h"
#include "ui/controller/norvane_gui.h"
#include "ui/master_dialogs/clear_token.h"
#include "ui/master_dialogs/create_groups.h"
#include "ui/master_dialogs/duplicate_token.h"
#include "ui/master_dialogs/modify_certificates.h"
#include "ui/master_dialogs/modify_token.h"
#include "ui/master_dialogs/register_token.h"

namespace Norvane {
namespace {

constexpr uint8_t kAskPin = kSessionPin;
constexpr uint8_t kAskPinAndAnswers = kSessionPin | kSessionAnswer;

template <typename Dialog>
int ShowDialog(wxWindow* parent, NrUsbToken* masterSession) {
  Dialog dialog(parent, masterSession);
  return dialog.ShowModal();
}

}  // namespace

MasterFlowParts ProductMasterFlowParts() {
  MasterFlowParts parts;
  parts.dialogs[kActionRegister] = &ShowDialog<wxRegisterToken>;
  parts.dialogs[kActionDuplicate] = &ShowDialog<wxDuplicateToken>;
  parts.dialogs[kActionModify] = &ShowDialog<wxModifyToken>;
  parts.dialogs[kActionClear] = &ShowDialog<wxClearToken>;
  parts.dialogs[kActionCreateGroups] = &ShowDialog<wxCreateGroups>;
  parts.dialogs[kActionCertificates] = &ShowDialog<wxModifyCertificates>;
  parts.ensureTokenAndPin = [](NorvaneGui& gui, uint8_t authFlags, int32_t typeFilter, bool anyToken) {
    return gui.EnsureTokenAndPin(authFlags, typeFilter, anyToken);
  };
  return parts;
}

void RunMasterFlow(NorvaneGui& gui, int32_t action, const MasterFlowParts& parts) {
  NrUsbToken& token = gui.Token();
  for (;;) {
    // Built on every pass, shown only when no action is chosen yet.
    wxMasterMenu menu(gui.ParentWindow());
    if (action < 0) {
      if (menu.ShowModal() != kEndOk) break;
      action = menu.ChosenAction();
    }
    const uint8_t authFlags = action == kActionCreateGroups ? kAskPinAndAnswers : kAskPin;
    // Stands before the range check, so action 6 still asks for the token and PIN and only then
    // ends, without indexing the table.
    if (parts.ensureTokenAndPin(gui, authFlags, kTokenTypeMasterOrGrandMaster, true) != 0) break;
    if (action < 0 || action >= kMasterActions || !parts.dialogs[action]) break;

    const int result = parts.dialogs[action](gui.ParentWindow(), &token);
    if (result == kEndToMenu) {
      action = kActionNone;
      continue;
    }
    // The action is kept, so a duplicate dialog that ends with this code has its credentials
    // ensured again and is then built anew.
    if (result == kEndReopen) continue;
    // Also after the group list's OK: its PIN and answers are not left
    // cached once the list is closed.
    break;
  }
  token.Logout();
}

}  // namespace Norvane
