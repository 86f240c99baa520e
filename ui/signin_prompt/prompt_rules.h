// The rules of the token sign-in prompt that need no window: which
// verification methods this software can run, the status texts, how two
// verification results are reported, and when OK may be pressed.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/server_address.h"
#include "core/token/codec/token_id.h"

namespace Norvane {

// What the prompt verifies: the token session's authentication bits.
inline constexpr uint8_t kVerifyPin = 0x01;
inline constexpr uint8_t kVerifyAnswer = 0x04;
inline constexpr uint8_t kVerifyApproval = 0x08;
inline constexpr uint8_t kVerifyOffline = 0x10;
inline constexpr uint8_t kVerifySupported = kVerifyPin | kVerifyAnswer | kVerifyApproval | kVerifyOffline;

// How the prompt ends.
inline constexpr int kPromptVerified = 5100;
inline constexpr int kPromptCancelled = 5101;
inline constexpr int kPromptPersonalize = 1000;
inline constexpr int kPromptSoftTokenSignIn = 1001;

// The first firmware that answers the server's approval challenge (7.2).
inline constexpr uint8_t kApprovalFirmware = 0x72;

// Server results of the approval step beyond the server's own codes.
inline constexpr int32_t kApprovalNotPossible = 50;     // no approval applies
inline constexpr int32_t kApprovalUnreachable = 1460;   // the approval server could not be reached
inline constexpr int32_t kApprovalTokenRefused = 5;     // the server refused (blocked) the token

// The worker's steps, shared by the two threads.
enum class PromptStep : int32_t {
  Idle = 0,
  Start = 1,
  ConnectLink = 2,
  ReadToken = 3,
  PendingChanges = 4,
  RemoteApproval = 5,
};

// False for a method outside PIN, answer, approval and offline unlock, and
// for the offline unlock on a token whose offline use is restricted.
bool VerificationSupported(uint8_t flagsToVerify, int32_t offlineRestriction);

// What to connect, when no suitable token is present (product wording applied).
std::string NoTokenStatus(bool expectedTokenSet, int32_t typeFilter);

// Without the token library's settings no token is recognised: what to say
// instead of asking for one (the problem and where the settings are looked
// for). Empty when they can be read.
std::string SettingsProblemText();
inline constexpr char kSettingsProblemCaption[] = "Settings Cannot Be Read";

// The line that names the token the prompt asks for: its kind and id.
std::string TokenIdentityText(const std::string& typeName, const TokenId& id);

// The status while the worker is in `step` (not Idle or RemoteApproval).
std::string StepStatus(PromptStep step, std::string_view linkHost);

// One report for the PIN and answer checks of one OK.
struct VerificationReport {
  int32_t code = 0;
  int32_t triesLeft = 10;
  std::string word;
};
// triesLeft values are those the checks reported (10 when a check reported none).
VerificationReport CombineVerification(int32_t pinResult, int32_t pinTries, int32_t answerResult,
                                       int32_t answerTries, uint8_t flagsToVerify);

struct OkButtonInputs {
  bool pinEmpty = true;
  uint8_t flagsToVerify = 0;
  bool answerShown = false;
  bool inputsActive = false;
  bool answerEmpty = true;
  bool questionSelected = false;
};
bool OkButtonEnabled(const OkButtonInputs& in);

// The token's approval server: "host" or "host:port" (443 by default).
// Nothing for an address the client must not connect to.
std::optional<ServerAddress> ApprovalServer(std::string_view vaultServer);

}  // namespace Norvane
