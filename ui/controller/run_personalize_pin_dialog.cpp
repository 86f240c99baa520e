/*
 * Runs the PIN personalisation dialog from the expiry notice through to the policy event. The
 * token is read before the dialog opens, and that snapshot both feeds the dialog and decides
 * afterwards which event is reported.
 */
#include "ui/controller/norvane_gui.h"
#include "ui/frame/frame.h"
#include "ui/personalize_pin_dialog/personalize_pin_dialog.h"
#include "ui/policy/pin_expiry.h"
#include "ui/policy/policy_events.h"
#include "ui/texts/texts.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

constexpr uint32_t kTextTokenGone = 3101;
constexpr uint32_t kNoTokenAnswers = 2;

}  // namespace

uint32_t NorvaneGui::RunPersonalizePinDialog(SecretBuffer* pinOut, bool pinExpired, wxWindow* owner) {
  if (owner == nullptr) owner = ParentWindow();
  const wxString caption = ToWx(LoadText(kTextCaption));
  // The notice comes before the token is looked for.
  if (pinExpired) ShowMessageBox(owner, ToWx(ExpiredPinNotice()), caption, BoxButtons::Ok, BoxIcon::Warning);

  TokenInfo info;
  Token().GetTokenInfo(info, kInfoDescription | kInfoQuestions);
  if (!info.valid) {
    ShowMessageBox(owner, ToWx(LoadText(kTextTokenGone)), caption, BoxButtons::Ok, BoxIcon::Warning);
    return kNoTokenAnswers;
  }

  {
    CPersonalizePinDlg dialog(info, pinOut, pinExpired);
    if (dialog.RunModal(owner) != kResultOk) return kCancelledReportNothing;
  }

  // info still holds the state from before the dialog: a token personalised then has changed its
  // PIN, while any other is newly personalised and is read again for its present status text.
  if (info.personalized) {
    ReportPinChanged(info.tokenId);
  } else {
    TokenInfo now;
    Token().GetTokenInfo(now, kInfoDescription);
    ReportTokenPersonalized(info.tokenId, now.statusText);
  }
  return ERROR_SUCCESS;
}

}  // namespace Norvane
