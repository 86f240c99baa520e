/*
 * Asks the session for its token type once, during construction, so IsGrandMaster keeps that
 * answer for the dialog's life; the session pointer must not be null.
 */
#include "ui/admin_frame/master_dialog.h"

#include "core/token/session/token_info.h"

namespace Norvane {
namespace {

bool IsGrandMasterSession(NrUsbToken* session) {
  TokenInfo info;
  return session->GetTokenInfo(info, 0).type == static_cast<int32_t>(kTokenTypeGrandMaster);
}

}  // namespace

MasterDlg::MasterDlg(NrUsbToken* masterSession)
    : grandMaster_(IsGrandMasterSession(masterSession)),
      masterSession_(masterSession),
      target_(std::make_unique<NorvaneGui>()) {}

}  // namespace Norvane
