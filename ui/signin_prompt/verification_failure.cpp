/*
 * Turns the result code of a check and the tries left into one sentence for the user and puts it
 * in an error box; with result 0 there is neither text nor box.
 */
#include "ui/signin_prompt/verification_failure.h"

#include "core/token/card/token_result.h"
#include "core/token/codec/text.h"
#include "ui/frame/message_box.h"

namespace Norvane {

std::string VerificationFailureText(int32_t result, int32_t triesLeft, const std::string& what) {
  if (result == 0) return {};
  // The tries count only for a wrong value. With "PIN" and 3 left the text is "The PIN you
  // specified was incorrect. There are 3 tries remaining."; 1 has its own branch for the singular.
  if (result == kTokenVerifyFailed) {
    const std::string lead = "The " + what + " you specified was incorrect. ";
    if (triesLeft == 1) return lead + "There is 1 try remaining.";
    if (triesLeft == 0)
      return lead + "The " + what + " is now blocked because it was entered wrong too many times.";
    return lead + "There are " + std::to_string(triesLeft) + " tries remaining.";
  }
  if (result == kTokenMethodBlocked) return "The " + what + " could not be verified because it is blocked.";
  return ApplyTokenWording("There was an error while communicating with the USB token. Please try again.");
}

void ShowVerificationFailure(wxWindow* parent, int32_t result, int32_t triesLeft, const std::string& what) {
  if (result == 0) return;
  (void)ShowMessageBox(parent, wxString::FromUTF8(VerificationFailureText(result, triesLeft, what)),
                       "Verification Failed", BoxButtons::Ok, BoxIcon::Error);
}

}  // namespace Norvane
