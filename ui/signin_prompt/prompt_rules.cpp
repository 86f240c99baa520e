/*
 * Turns plain values into the prompt's decisions and texts. The functions keep no state and do not
 * call one another, so each can be changed and tested alone. Sentences that mention a USB token
 * pass through ApplyTokenWording, and SettingsProblemText also reads a setting.
 */
#include "ui/signin_prompt/prompt_rules.h"

#include <algorithm>

#include "core/token/card/token_result.h"
#include "core/token/codec/text.h"
#include "core/token/card/token_settings.h"
#include "core/token/codec/token_id.h"
#include "platform/settings.h"

namespace Norvane {

bool VerificationSupported(uint8_t flagsToVerify, int32_t offlineRestriction) {
  // The supported bits add up to 0x1D, so 0x21 leaves 0x20 over and is refused.
  if ((flagsToVerify & ~kVerifySupported) != 0) return false;
  // The restriction matters only with the offline bit: 0x10 with 1 fails, while 0x08 with 5
  // passes.
  return (flagsToVerify & kVerifyOffline) == 0 || offlineRestriction <= 0;
}

std::string NoTokenStatus(bool expectedTokenSet, int32_t typeFilter) {
  // An expected token takes precedence, whatever the type filter says.
  if (expectedTokenSet) return ApplyTokenWording("Reconnect the expected USB token in order to continue.");
  switch (typeFilter) {
    case kTokenTypeMasterOrGrandMaster:
      return "Connect a Master or GrandMaster to continue.";
    case kTokenTypeGrandMaster:
      return "Please connect a GrandMaster to continue.";
    case kTokenTypeMaster:
      return "Please connect a Master to continue.";
    case kTokenTypeUser:
      return ApplyTokenWording("Please connect a user USB token to continue.");
    default:
      return ApplyTokenWording("Please connect a USB security token to continue.");
  }
}

std::string SettingsProblemText() {
  // One setting serves as the probe; its value is dropped and only success or the error text
  // counts.
  SecretBuffer probe;
  std::string error;
  if (settings::ReadBytes(kDeviceSignatureSetting, probe, &error) == 0) return {};
  return ApplyTokenWording("The Norvane settings cannot be read, so no USB token can be recognised: ") + error +
         ".\n\nThey are looked for in the file that NORVANE_SETTINGS names, else in /etc/norvane/settings.conf.";
}

std::string TokenIdentityText(const std::string& typeName, const TokenId& id) {
  return typeName + " " + FormatTokenId(id);
}

std::string StepStatus(PromptStep step, std::string_view linkHost) {
  if (step == PromptStep::ConnectLink) return "Connecting to server " + std::string(linkHost) + " ...";
  return "Please wait ...";
}

// A block on either side outranks a wrong value on either side. Failing both, the PIN's code is
// reported unless it is 0, and then the answer's.
VerificationReport CombineVerification(int32_t pinResult, int32_t pinTries, int32_t answerResult,
                                       int32_t answerTries, uint8_t flagsToVerify) {
  VerificationReport report;
  if (pinResult == kTokenMethodBlocked || answerResult == kTokenMethodBlocked)
    report.code = kTokenMethodBlocked;
  else if (pinResult == kTokenVerifyFailed || answerResult == kTokenVerifyFailed)
    report.code = kTokenVerifyFailed;
  else
    report.code = pinResult != 0 ? pinResult : answerResult;
  // A check without a count brings 10, so the other one decides: 10 and 2 give 2.
  report.triesLeft = std::min(pinTries, answerTries);
  // With both bits set, as in 0x05, the word is "PIN" even when the answer failed.
  report.word = (flagsToVerify & kVerifyPin) != 0 ? "PIN" : "password";
  return report;
}

bool OkButtonEnabled(const OkButtonInputs& in) {
  // An empty PIN blocks OK only if a PIN is asked for; an approval alone (0x08) needs no typing.
  if (in.pinEmpty && (in.flagsToVerify & kVerifyPin) != 0) return false;
  if (in.answerShown) return in.inputsActive && !in.answerEmpty && in.questionSelected;
  return in.inputsActive;
}

std::optional<ServerAddress> ApprovalServer(std::string_view vaultServer) {
  ServerAddress address;
  // A failed parse discards the address, so callers get a complete one or nothing.
  if (!ParseServerAddress(vaultServer, address)) return std::nullopt;
  return address;
}

}  // namespace Norvane
