/*
 * Runs a modal sign-in dialog on two threads: a worker connects, reads the token, fetches pending
 * changes and asks for server approval, while a timer on the window thread shows the results.
 * Control passes through step_: the window thread sets Start, and the worker sets Idle once its
 * results are ready. Token data crosses under infoMutex_, flags and results through atomics, and
 * refreshNeeded_ asks the timer to redraw. OnOK waits for Idle, then verifies the entries and
 * weighs the approval result. The destructor joins the worker before it gives the connection its
 * previous cancel check back.
 */
#include "ui/signin_prompt/usb_portal_prompt.h"

#include <wx/utils.h>

#include <memory>

#include "core/token/card/token_result.h"
#include "core/token/codec/text.h"
#include "platform/busy_lock.h"
#include "platform/secret_buffer.h"
#include "ui/frame/dialog_module.h"
#include "ui/frame/message_box.h"
#include "ui/frame/secret_entry.h"
#include "ui/signin_prompt/verification_failure.h"

namespace Norvane {
namespace {

using namespace std::chrono_literals;

// Limits a single attempt: on failure RunSteps returns with the step still ConnectLink, so Entry
// starts the next attempt.
constexpr uint32_t kLinkConnectTimeoutMs = 30000;
constexpr uint32_t kApprovalConnectTimeoutMs = 300000;
// In device-independent pixels. FromDIP scales it, so at 150% the text wraps at 375 pixels.
constexpr int kStatusWrapWidth = 250;
constexpr int kTokenStateTickMs = 500;
// Notify ticks this fast while the worker is in a step other than Idle or RemoteApproval, so a
// finished step shows after about 10 ms instead of 500.
constexpr int kBusyTickMs = 10;
// Roughly the longest an idle worker takes to notice a new Start or closing_.
constexpr auto kIdleSleep = 50ms;
constexpr int kWaitStepsBeforeCut = 100;
constexpr auto kSelectPinAfter = 2s;

const wxString kInformationCaption = "Information:";
const wxString kDescriptionCaption = " Description:";
const wxString kFailedCaption = "Verification Failed";

wxString Wx(const std::string& text) { return wxString::FromUTF8(text); }

// ORs the flags of named and unnamed groups, so one group is enough to demand a method: 0x01 and
// 0x08 give 0x09, and a token without groups gives 0.
uint8_t GroupFlagsOf(const TokenInfo& info) {
  uint8_t flags = 0;
  for (const GroupEntry& group : info.groups) flags |= group.flag;
  for (const GroupEntry& group : info.unnamedGroups) flags |= group.flag;
  return flags;
}

}  // namespace

wxUsbPortalPrompt::wxUsbPortalPrompt(wxWindow* parent, const VaultUrl& link, NrvConnection& connection,
                                     NrUsbToken& token, uint8_t requestedFlags, int32_t typeFilter, bool anyToken)
    : PortalPinPrompt(parent, Wx(ApplyTokenWording("Enter USB token PIN"))),
      connection_(connection),
      token_(token),
      link_(link),
      requestedFlags_(requestedFlags),
      typeFilter_(typeFilter),
      flagsToVerify_(requestedFlags),
      timer_(*this) {
  if (!anyToken) {
    TokenInfo current;
    token_.GetTokenInfo(current, 0);
    expectedToken_ = current.tokenId;  // null (any token) when none is bound
  }
  // Decided once here; the offer does not change while the prompt is open.
  offerSoftToken_ = !link_.hardwareSession && !connection_.ListSoftTokens(link_.host, link_.port).empty();

  previousCancelCheck_ = connection_.cancelCheck;
  cancelCheck_ = CancelCheck{reinterpret_cast<uintptr_t>(this), 0, &wxUsbPortalPrompt::KeepWaiting};
  // Installed before the worker starts, so that its first connection attempt can already be
  // stopped. The connection keeps a pointer to the member, which is why the destructor must put
  // the previous one back.
  connection_.cancelCheck = &cancelCheck_;

  captionLabel_->Hide();
  iconBitmap_->Hide();  // the host registers no banner picture
  // Inactive inputs show a disabled PIN box whatever the mask says, so the window has its usual
  // shape before a token is read.
  ShowInputs(false, offerSoftToken_, true, requestedFlags_);
  SetStatus("Please wait ...", kInformationCaption);
  inputsActive_ = false;
  okButton_->Disable();

  (void)token_.WaitForChange(changeCounter_, 0);
  // Must precede the thread: on the initial Idle the worker would just sleep. The thread itself
  // starts after the members it reads have been set.
  step_ = PromptStep::Start;
  worker_ = std::thread([this] { Entry(); });
  // Fires once to show the first status quickly; Notify then switches to periodic ticks.
  timer_.StartOnce(1);

  Layout();
  Fit();
  Centre(wxBOTH);
}

wxUsbPortalPrompt::~wxUsbPortalPrompt() {
  // Ends the worker's loop after its current pass and, through KeepWaiting, the network wait it
  // may be in.
  closing_ = true;
  timer_.Stop();
  // The worker may be waiting for a box on this thread: serve it meanwhile.
  CNrDialogModule::WaitServing([this] { return WorkerEnded(); });
  // After the join nothing on the worker uses this object or the installed cancel check, so both
  // can go.
  if (worker_.joinable()) worker_.join();
  connection_.cancelCheck = previousCancelCheck_;
}

bool wxUsbPortalPrompt::KeepWaiting(uintptr_t prompt) {
  const auto* self = reinterpret_cast<const wxUsbPortalPrompt*>(prompt);
  // Called from network waits. False means stop: either the prompt is closing or the window thread
  // needs the worker idle now.
  return !self->closing_.load() && !self->uiWaiting_.load();
}

// --- worker ------------------------------------------------------------------

void wxUsbPortalPrompt::Entry() {
  while (!closing_) {
    // Idle belongs to the window thread: the worker touches nothing until step_ is changed to
    // another value. Each other value leads to a full pass from the start, not to a resumed step.
    if (step_ == PromptStep::Idle) {
      std::this_thread::sleep_for(kIdleSleep);
      continue;
    }
    RunSteps();
  }
  // Set last, because a worker that leaves on closing_ may have stopped in a step other than Idle.
  // Waits on the window thread therefore test both.
  workerEnded_ = true;
}

void wxUsbPortalPrompt::RunSteps() {
  refreshNeeded_ = true;
  if (!link_.host.empty()) {
    const SessionLoginState& login = connection_.session->login;
    // A connection to another host or port does not count: the session must be with the link's own
    // server. A link without a host skips connecting altogether.
    if (!login.connected || login.homeHost != link_.host || login.homePort != link_.port) {
      step_ = PromptStep::ConnectLink;
      BusyLockGuard hold(*connection_.sessionLock);
      if (connection_.Connect(link_.host, link_.port, kLinkConnectTimeoutMs) != 0) return;  // tried again at once
    }
  }

  step_ = PromptStep::ReadToken;
  const TokenResult bound =
      IsNullTokenId(expectedToken_) ? token_.Connect(typeFilter_) : token_.SelectToken(expectedToken_);
  TokenInfo info;
  if (bound == kTokenOk) token_.GetTokenInfo(info, kInfoDescription);
  if (bound != kTokenOk || IsNullTokenId(info.tokenId)) {
    std::lock_guard lock(infoMutex_);
    info_ = std::move(info);
    tokenPresent_ = false;
    // Falls back to what the caller asked for, so that demands of a token removed earlier do not
    // linger.
    flagsToVerify_ = requestedFlags_;
    step_ = PromptStep::Idle;
    return;
  }

  // Changes applied: the token is read and asked again until the server
  // has nothing more for it.
  step_ = PromptStep::PendingChanges;
  // A result of 0 leaves step_ at PendingChanges. Since that is not Idle, Entry runs the whole
  // pass again and the token is read afresh.
  if (connection_.session->login.connected && connection_.ReceiveManagementChanges(token_) == 0) return;

  // Demands add up and none is dropped: 0x01 requested with 0x08 from the token gives 0x09.
  uint8_t flags = static_cast<uint8_t>(info.typeCode | requestedFlags_);
  step_ = PromptStep::ReadToken;
  // Questions are read just when an answer will be asked for.
  const int read = kInfoDescription | kInfoGroups | kInfoOffline | ((flags & kVerifyAnswer) ? kInfoQuestions : 0);
  token_.GetTokenInfo(info, read);
  const uint8_t groupFlags = GroupFlagsOf(info);
  if (groupFlags & kVerifyPin) flags |= kVerifyPin;
  // Tested again, because the token may have been pulled since the first read.
  const bool present = !IsNullTokenId(info.tokenId);
  const bool approval = present && ((flags | groupFlags) & (kVerifyApproval | kVerifyOffline)) != 0 &&
                        info.firmwareVersion >= kApprovalFirmware;
  {
    // Published before the approval starts, since Notify already shows the token during
    // RemoteApproval.
    std::lock_guard lock(infoMutex_);
    info_ = info;
    tokenPresent_ = present;
    groupFlags_ = groupFlags;
    flagsToVerify_ = flags;
  }
  if (approval) {
    step_ = PromptStep::RemoteApproval;
    RunRemoteApproval(info);
  } else {
    // Replaces the result of an earlier pass, which may have been for a different token.
    serverResult_ = kApprovalNotPossible;
  }
  // The window may have shown the token while the approval ran: show its
  // outcome (a refusal blocks the inputs). Idle first, so the refresh this
  // asks for already sees the result.
  step_ = PromptStep::Idle;
  refreshNeeded_ = true;
}

void wxUsbPortalPrompt::RunRemoteApproval(const TokenInfo& info) {
  const std::optional<ServerAddress> server = ApprovalServer(info.vaultServer);
  if (!server) {
    serverResult_ = kApprovalUnreachable;
    return;
  }
  NrvConnection* connection = &connection_;
  std::unique_ptr<NrvConnection> temporary;
  // The approval server may differ from the link's. It then gets a connection of its own, so the
  // link's session stays as it is; the same cancel check lets closing stop this wait too.
  if (server->host != link_.host || server->port != link_.port) {
    temporary = std::make_unique<NrvConnection>();
    temporary->cancelCheck = &cancelCheck_;
    connection = temporary.get();
  }
  if (!connection->session->login.connected) {
    BusyLockGuard hold(*connection->sessionLock);
    if (connection->Connect(server->host, server->port, kApprovalConnectTimeoutMs) != 0) {
      serverResult_ = kApprovalUnreachable;
      return;
    }
  }
  const uint32_t result = connection->ServerAuthenticateToken(token_);
  if (result == 0) {
    std::lock_guard lock(infoMutex_);
    // Changes the shared copy, not the parameter, which is the worker's own.
    info_.authFlags |= kVerifyApproval;
  }
  serverResult_ = static_cast<int32_t>(result);
}

// --- window thread -----------------------------------------------------------

void wxUsbPortalPrompt::WaitForIdleWorker() {
  // Makes KeepWaiting return false, so a network wait in progress gives up. It must be reset
  // afterwards or later connections would stop at once.
  uiWaiting_ = true;
  CNrDialogModule::WaitServing([this] { return step_ == PromptStep::Idle || WorkerEnded(); });
  uiWaiting_ = false;
}

void wxUsbPortalPrompt::Notify() {
  // Set again before the early returns, so that polling goes on even while the window is hidden.
  timer_.Start(kTokenStateTickMs);
  if (!IsShownOnScreen()) return;
  const PromptStep step = step_;
  if (closing_) {
    // OnCancel leaves the modal loop through here, once the worker has come to rest.
    if (step == PromptStep::Idle || WorkerEnded()) {
      timer_.Stop();
      EndModal(kPromptCancelled);
    }
    return;
  }
  // RemoteApproval is treated like Idle because the token data is already published and the user
  // can type the PIN while the server is asked.
  if (step != PromptStep::Idle && step != PromptStep::RemoteApproval) {
    SetStatus(Wx(StepStatus(step, link_.host)), kInformationCaption);
    timer_.Start(kBusyTickMs);
    return;
  }
  if (token_.WaitForChange(changeCounter_, 0)) {
    // The approval concerns a token that has just changed. Without this wait the worker's closing
    // step_ = Idle could overwrite the Start set below, and the change would be lost.
    if (step == PromptStep::RemoteApproval) WaitForIdleWorker();
    inputsActive_ = false;
    okButton_->Disable();
    step_ = PromptStep::Start;
  } else if (refreshNeeded_.exchange(false)) {
    // Taken before the refresh: a request the worker makes meanwhile is
    // served on the next tick instead of being cleared unseen.
    RefreshTokenState();
  }
}

void wxUsbPortalPrompt::SetStatus(const wxString& message, const wxString& caption) {
  if (statusText_->GetLabel() != message) {
    statusText_->SetLabel(message);
    statusText_->Wrap(FromDIP(kStatusWrapWidth));
  }
  if (captionLabel_->GetLabel() != caption) captionLabel_->SetLabel(caption);
}

void wxUsbPortalPrompt::ShowInputs(bool active, bool offerSoftToken, bool personalised, uint8_t mask) {
  softTokenBitmap_->Show(offerSoftToken);
  signInButton_->Show(offerSoftToken);
  const bool question = (mask & kVerifyAnswer) != 0;
  for (wxWindow* control : {static_cast<wxWindow*>(questionLabel_), static_cast<wxWindow*>(questionChoice_),
                            static_cast<wxWindow*>(answerLabel_), static_cast<wxWindow*>(answerText_)})
    control->Show(question);
  // While personalization is offered the PIN entry is hidden and the button takes the focus.
  const bool personalize = !personalised && personalizeOffer_;
  personalizeButton_->Show(personalize);
  if (personalize) personalizeButton_->SetFocus();
  const bool pin = !active || ((mask & kVerifyPin) != 0 && !personalize);
  pinLabel_->Show(pin);
  pinText_->Show(pin);
  for (wxWindow* control : {static_cast<wxWindow*>(pinLabel_), static_cast<wxWindow*>(questionLabel_),
                            static_cast<wxWindow*>(answerLabel_), static_cast<wxWindow*>(answerText_),
                            static_cast<wxWindow*>(questionChoice_)})
    control->Enable(active);
  pinText_->Enable(active && pin);
}

void wxUsbPortalPrompt::RefreshTokenState() {
  questionChoice_->Clear();
  noQuestionsAvailable_ = false;
  TokenInfo info;
  bool present = false;
  {
    // Copied out under the lock, so the controls below are filled without holding up the worker.
    std::lock_guard lock(infoMutex_);
    info = info_;
    present = tokenPresent_;
  }
  const uint8_t flags = flagsToVerify_;

  if (!VerificationSupported(flags, present ? info.offlineDisabled : 0)) {
    SetStatus("The required user verification method is not supported by this software.", kInformationCaption);
    ShowInputs(false, offerSoftToken_, true, flags);
    pinText_->Disable();
    answerText_->Disable();
    questionChoice_->Disable();
    inputsActive_ = false;
  } else if (!present) {
    const std::string settingsProblem = SettingsProblemText();
    SetStatus(Wx(settingsProblem.empty() ? NoTokenStatus(!IsNullTokenId(expectedToken_), typeFilter_)
                                         : settingsProblem),
              kInformationCaption);
    ShowTokenIdentity(info.typeName, expectedToken_);
    inputsActive_ = false;
    ShowInputs(false, offerSoftToken_, true, flags);
  } else {
    // All bits pass at first; the answer bit is cleared below when there is no question to choose.
    uint8_t mask = 0xFF;
    if (flags & kVerifyAnswer) {
      int entries = 0;
      for (int n = 1; n <= 3; ++n) {
        if (info.questions[n - 1].empty()) continue;
        questionChoice_->Append(Wx(info.questions[n - 1]));
        // Maps the list row to the token's question number, since blanks are skipped. With
        // questions 1 and 3 set, row 0 maps to 1 and row 1 to 3.
        questionMap_[entries++] = static_cast<uint8_t>(n);
      }
      if (entries == 0) {
        if (info.noQuestions) {
          questionChoice_->Append("Personalization is locked by the registered Master.");
        } else {
          questionChoice_->Append("No security questions are available.");
          mask = static_cast<uint8_t>(mask & ~kVerifyAnswer);
          // Tells OnOK to skip the answer although flagsToVerify_ still demands it. In the locked
          // case above the answer stays demanded.
          noQuestionsAvailable_ = true;
        }
      }
      questionChoice_->SetSelection(0);
      questionChoice_->InvalidateBestSize();
    }
    ShowInputs(true, offerSoftToken_, info.personalized, flags & mask);
    ShowTokenIdentity(info.typeName, info.tokenId);
    // While the approval still runs, serverResult_ may hold the outcome of an earlier pass and
    // must not block this token.
    const int32_t code = step_ != PromptStep::Idle ? kApprovalNotPossible : serverResult_.load();
    if (!info.personalized && personalizeOffer_) {
      SetStatus(Wx("This " + info.typeName + " must be personalized in order to continue."), kInformationCaption);
      inputsActive_ = false;
    } else if (code == kApprovalTokenRefused) {
      SetStatus(Wx("This " + info.typeName + " has been blocked and cannot be used."), kInformationCaption);
      inputsActive_ = false;
    } else {
      SetStatus(Wx(info.description), kDescriptionCaption);
      inputsActive_ = true;
      pinText_->SetFocus();
      // Selected text is replaced by the next keystroke. A refresh 1 s after the last input must
      // therefore leave a half-typed PIN unselected; after more than 2 s it is selected.
      if (!answerText_->IsShown() && std::chrono::steady_clock::now() - lastInput_ > kSelectPinAfter)
        pinText_->SelectAll();
    }
    // ShowInputs enabled the controls before the status was known; a blocked token or a pending
    // personalization turns them off again here.
    pinText_->Enable(inputsActive_);
    pinLabel_->Enable(inputsActive_);
    const bool questionsUsable = inputsActive_ && !info.noQuestions;
    questionLabel_->Enable(questionsUsable);
    questionChoice_->Enable(questionsUsable);
    answerLabel_->Enable(questionsUsable);
    answerText_->Enable(questionsUsable);
  }
  UpdateOkButton();

  const wxString status = statusText_->GetLabel();
  statusText_->SetLabel(status);
  Layout();
  // Wrapping changes the height of the text, so the controls are laid out once more before Fit
  // sizes the window.
  statusText_->Wrap(FromDIP(kStatusWrapWidth));
  Layout();
  Refresh();
  Fit();
}

void wxUsbPortalPrompt::ShowTokenIdentity(const std::string& typeName, const TokenId& id) {
  // With several tokens connected the description alone may not tell them apart.
  const bool known = !IsNullTokenId(id);
  if (known) tokenText_->SetLabel(Wx(TokenIdentityText(typeName, id)));
  tokenText_->Show(known);
}

void wxUsbPortalPrompt::UpdateOkButton() {
  OkButtonInputs in;
  in.pinEmpty = pinText_->IsEmpty();
  in.flagsToVerify = flagsToVerify_;
  in.answerShown = answerText_->IsShown();
  in.inputsActive = inputsActive_;
  in.answerEmpty = answerText_->IsEmpty();
  in.questionSelected = questionChoice_->GetSelection() != wxNOT_FOUND;
  okButton_->Enable(OkButtonEnabled(in));
}

void wxUsbPortalPrompt::OnInputText(wxCommandEvent&) {
  UpdateOkButton();
  lastInput_ = std::chrono::steady_clock::now();
}

void wxUsbPortalPrompt::OnPersonalizeNow(wxCommandEvent&) { EndModal(kPromptPersonalize); }

void wxUsbPortalPrompt::OnSignInInstalled(wxCommandEvent&) { EndModal(kPromptSoftTokenSignIn); }

void wxUsbPortalPrompt::OnOK(wxCommandEvent&) {
  wxBusyCursor busy;
  if (step_ != PromptStep::Idle) {
    int steps = 0;
    // Gives the worker time to finish by itself: the wait ends at Idle or on the 101st check.
    // WaitForIdleWorker then cuts a network wait still in progress.
    CNrDialogModule::WaitServing([&] { return step_ == PromptStep::Idle || ++steps > kWaitStepsBeforeCut; });
    WaitForIdleWorker();
  }

  // Taken after the wait, so that these values come from a finished pass.
  const uint8_t flags = flagsToVerify_;
  const uint8_t groupFlags = groupFlags_;
  const int32_t serverResult = serverResult_;
  TokenResult pinResult = kTokenOk, answerResult = kTokenOk;
  // The counts change just when the token reports a failed verification; other errors leave them
  // at 10.
  int pinTries = 10, answerTries = 10;
  int32_t approval = 0;
  std::string typeName;
  {
    std::lock_guard lock(infoMutex_);
    typeName = info_.typeName;
  }

  (void)token_.BeginSession(0);  // opened or not, the checks below report the card's answer
  if (flags & kVerifyPin) {
    const SecretBuffer pin = ReadSecretEntry(*pinText_);
    int tries = 10;
    pinResult = token_.VerifyPin(pin, &tries);
    if (pinResult == kTokenVerifyFailed) pinTries = tries;
  }
  // Runs even when the PIN failed, so one press can use up a try of each and CombineVerification
  // can report both.
  if ((flags & kVerifyAnswer) && !noQuestionsAvailable_) {
    const SecretBuffer answer = ReadSecretEntry(*answerText_);
    const int selected = questionChoice_->GetSelection();
    // Turns the row into the token's question number through questionMap_; without a selection it
    // is 0.
    const int question = selected >= 0 && selected < 3 ? questionMap_[static_cast<size_t>(selected)] : 0;
    int tries = 10;
    answerResult = token_.VerifySecurityAnswer(answer, question, &tries);
    if (answerResult == kTokenVerifyFailed) answerTries = tries;
  }
  if (pinResult == kTokenOk && answerResult == kTokenOk) {
    if ((groupFlags | flags) & kVerifyOffline) approval = token_.UseOfflineAccess(serverResult);
    // A granted offline use does not replace a demanded approval: the server's result must be 0 as
    // well.
    if (approval == 0 && ((groupFlags | flags) & kVerifyApproval) && serverResult != 0)
      approval = kTokenSecurityStatus;
  }
  // ChangeValue sends no text event, so OnInputText does not run and the OK button is updated by
  // hand below.
  pinText_->ChangeValue(wxEmptyString);
  answerText_->ChangeValue(wxEmptyString);
  (void)token_.EndSession();
  UpdateOkButton();

  if (pinResult != kTokenOk || answerResult != kTokenOk) {
    const VerificationReport report = CombineVerification(pinResult, pinTries, answerResult, answerTries, flags);
    ShowVerificationFailure(this, report.code, report.triesLeft, report.word);
    pinText_->SetFocus();
    return;
  }
  if (approval == 0) {
    EndModal(kPromptVerified);
    return;
  }
  const wxString connectivity =
      "There was an error while requesting remote approval from the server. Please check your Internet "
      "connectivity and try again.";
  if (serverResult == kApprovalTokenRefused) {
    (void)ShowMessageBox(this, Wx("This " + typeName + " has been blocked and cannot be used."), kFailedCaption,
                         BoxButtons::Ok, BoxIcon::Error);
    // serverResult_ still holds the refusal, so the refresh shows the blocked text and disables
    // the inputs.
    RefreshTokenState();
  } else if (serverResult == kApprovalUnreachable) {
    // Set before the box opens, so the worker retries the approval while the user reads. The other
    // failures start no new attempt.
    step_ = PromptStep::Start;
    (void)ShowMessageBox(this, connectivity, kFailedCaption, BoxButtons::Ok, BoxIcon::Warning);
  } else if (serverResult == kApprovalNotPossible) {
    (void)ShowMessageBox(this,
                         Wx(ApplyTokenWording("There was an error while requesting remote approval from the server. "
                                              "The USB token does not appear to support this feature.")),
                         kFailedCaption, BoxButtons::Ok, BoxIcon::Warning);
  } else {
    (void)ShowMessageBox(this, connectivity, kFailedCaption, BoxButtons::Ok, BoxIcon::Warning);
  }
}

void wxUsbPortalPrompt::OnCancel(wxCommandEvent&) {
  if (step_ == PromptStep::Idle) {
    EndModal(kPromptCancelled);
    return;
  }
  SetStatus("Closing, please wait ...", kInformationCaption);
  // The dialog stays open until Notify sees the worker idle or ended. Buttons are disabled
  // meanwhile, so the user cannot press OK or Cancel again.
  closing_ = true;
  inputsActive_ = false;
  okButton_->Disable();
  cancelButton_->Disable();
}

}  // namespace Norvane
