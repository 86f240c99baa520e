/*
 * Runs the sign-in dialog as a cycle of worker passes. StartPass runs SignInThread on the worker,
 * and once it has ended CollectPass reads its results on the window thread, picks the next phase
 * and screen and starts another pass. Work from buttons and links that touches the fields of a
 * pass waits for its end through AfterPass, while OK and Cancel during a pass leave flags for
 * CollectPass. step_ is the screen whose input counts and shown_ the one on display; they differ
 * while the wait screen is up. RunWebAuthDialog checks the caller's texts first and reduces the
 * outcome to 0 or kCancelled.
 */
#include "ui/web_auth_dialog/web_auth_dialog.h"

#include <wx/cursor.h>
#include <wx/gauge.h>
#include <wx/textctrl.h>

#include <cctype>
#include <cstdio>

#include "core/token/codec/text.h"
#include "platform/web_link.h"
#include "ui/messages/show_message.h"
#include "ui/policy/pin_expiry.h"
#include "ui/soft_token_chooser/soft_token_chooser.h"
#include "ui/soft_token_dialog/soft_token_dialog.h"
#include "ui/texts/texts.h"
#include "ui/usb_token_dialog/usb_token_dialog.h"

namespace Norvane {
namespace {

constexpr uint32_t kCancelled = 0x8010006E;
constexpr int kProgressRange = 1000;
constexpr int kProgressStep = 10;
// The box accepts more than ReadTypedPin takes from it, which is kPinUsed.
constexpr size_t kPinLimit = 128;
constexpr size_t kPinUsed = 63;  // what reaches the token or server of a typed PIN

constexpr int kPictureSoftToken = 3219;
constexpr int kPictureSoftTokenSmall = 3220;
constexpr int kPictureUsbToken = 3221;
constexpr int kPictureUsbTokenSmall = 3222;

constexpr uint32_t kTextNoToken = 3101;
constexpr uint32_t kTextOneTry = 3113;
constexpr uint32_t kTextTries = 3114;
constexpr uint32_t kTextNowBlocked = 3115;
constexpr uint32_t kTextBlocked = 3116;
constexpr uint32_t kTextTokenError = 3117;
constexpr uint32_t kTextPinCue = 3127;
constexpr uint32_t kTextRecoveryPage = 3148;
constexpr uint32_t kTextJustAMoment = 3152;
constexpr uint32_t kTextNorvane = 3153;
constexpr uint32_t kTextInstalledNorvane = 3154;
constexpr uint32_t kTextNetworkTimeout = 3172;
constexpr uint32_t kTextAuthFailed = 3173;
constexpr uint32_t kTextSoftwareNeeded = 3174;
constexpr uint32_t kTextDownload = 3175;
constexpr uint32_t kTextSignInMethodPage = 3177;
constexpr uint32_t kTextForgotPin = 3180;
constexpr uint32_t kTextChangeUser = 3181;
constexpr uint32_t kTextConnectUsb = 3184;
constexpr uint32_t kTextAddNorvane = 3185;
constexpr uint32_t kTextAssistance = 3186;
constexpr uint32_t kTextTitle = 3194;
constexpr uint32_t kTextCreateNorvane = 3195;
constexpr uint32_t kTextApprovalFailed = 3208;
constexpr uint32_t kTextBlockedByServer = 3209;

constexpr const char* kVerificationStates[] = {"Verification Required", "Additional Verification Required",
                                               "Account Creation Required", "Phone Verification Required",
                                               "Recovery Required"};

wxString Text(uint32_t id) { return ToWx(LoadText(id)); }

std::string DashedId(const TokenId& id) {
  char text[16];
  // Five pairs and four dashes make 14 characters, so 16 bytes also hold the terminating null.
  std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X", id[0], id[1], id[2], id[3], id[4]);
  return text;
}

bool IsNull(const TokenId& id) { return id == TokenId{}; }

}  // namespace

// A reply without "Status" asks for nothing. "Token Not Found" counts for a soft token alone,
// since the enrolment dialog can handle it there.
bool PortalAsksForVerification(const PortalFields& reply, bool softToken) {
  const auto status = reply.Find("Status");
  if (!status) return false;
  for (const char* state : kVerificationStates) {
    if (*status == state) return true;
  }
  return softToken && *status == "Token Not Found";
}

bool SignInTextsWellFormed(std::string_view identityText, std::string_view sessionCode) {
  // The session code may be absent; otherwise it needs 12 characters starting with "02". The other
  // ten are not examined here.
  if (!sessionCode.empty() && (sessionCode.size() != 12 || !sessionCode.starts_with("02"))) return false;
  if (identityText.empty()) return true;
  // Five hexadecimal pairs, separated by '-' or not at all.
  std::string digits;
  for (size_t i = 0; i < identityText.size(); ++i) {
    const char c = identityText[i];
    // A dash is accepted after a whole number of pairs: "01-020A0B-FF" passes, while "0-1020A0BFF"
    // fails because one digit precedes the dash, which is then tested as a digit.
    if (c == '-' && digits.size() % 2 == 0 && !digits.empty()) continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits.push_back(c);
  }
  // The loop lets a dash after the last pair through, so it is refused here, together with an
  // identity of five zero bytes.
  return digits.size() == 10 && identityText.back() != '-' && !IsNullTokenId(ParseTokenId(digits));
}

// Puts the dialog's own cancel check and message sink into the shared connection and keeps the
// previous ones for the destructor. Both new hooks hold addresses of members, so the object must
// stay where it is while they are installed.
CWebAuthDlg::CWebAuthDlg(NorvaneGui& gui, const VaultUrl& url, std::string identityText, std::string sessionCode)
    : gui_(gui), url_(url), identityText_(std::move(identityText)), sessionCode_(std::move(sessionCode)) {
  softToken_.tokenId = TokenId{};
  // The flag travels as an integer and KeepWaiting casts it back to std::atomic<bool>, so the type
  // of cancelRequested_ and that cast have to change together.
  cancelCheck_ = {reinterpret_cast<uintptr_t>(&cancelRequested_), 0, &CWebAuthDlg::KeepWaiting};
  messageSink_ = {reinterpret_cast<uintptr_t>(&serverMessage_), &StoreServerMessage};
  savedCancelCheck_ = gui_.Connection().cancelCheck;
  savedMessageSink_ = gui_.Connection().messageSink;
  gui_.Connection().cancelCheck = &cancelCheck_;
  gui_.Connection().messageSink = &messageSink_;
  worker_ = std::make_unique<DialogWorker>(
      [this] {
        if (auto* gauge = dynamic_cast<wxGauge*>(FindChild(this, kProgress))) {
          // The bar wraps instead of stopping: from 1000 the next value is 1010 % 1001 = 9, and it
          // climbs again from there.
          gauge->SetValue((gauge->GetValue() + kProgressStep) % (kProgressRange + 1));
        }
      },
      [this] { CollectPass(); });
}

// The cancel flag goes up before the worker is destroyed, so a pass still in progress already gets
// false from KeepWaiting. The saved hooks are put back at the end, because the current ones point
// into this object.
CWebAuthDlg::~CWebAuthDlg() {
  cancelRequested_ = true;
  worker_.reset();
  if (auto* box = dynamic_cast<wxTextEntry*>(FindChild(this, kPinBox))) box->ChangeValue(wxString());
  pin_.Clear();
  pendingPin_.Clear();
  gui_.Connection().cancelCheck = savedCancelCheck_;
  gui_.Connection().messageSink = savedMessageSink_;
}

// The answer is the flag inverted: true means carry on, false means the user has cancelled.
bool CWebAuthDlg::KeepWaiting(uintptr_t flag) { return !reinterpret_cast<const std::atomic<bool>*>(flag)->load(); }

// Creates the controls of all screens once and without positions. ShowStep later hides them and
// places those that a screen needs.
void CWebAuthDlg::CreateControls() {
  auto make = [this](int id, int kind, const wxString& text, long style, int w, int h) {
    return CreateScaledControl(this, id, kind, text, style, w, h);
  };
  make(kStepPicture, kPicture, "", 0, 32, 32);
  make(kSecondPicture, kPicture, "", 0, 32, 32);
  EnlargeFont(make(kTitle, kStaticText, "", 0, 304, 16), 1.1);
  EnlargeFont(make(kWaitText, kStaticText, Text(kTextJustAMoment), 0, 304, 21), 1.3);
  if (auto* gauge = dynamic_cast<wxGauge*>(make(kProgress, ControlKind::kProgress, "", 0, 304, 10))) {
    gauge->SetRange(kProgressRange);
  }
  if (auto* box = dynamic_cast<wxTextCtrl*>(make(kPinBox, kEdit, "", kPasswordStyle, 236, 21))) {
    box->SetHint(Text(kTextPinCue));
    box->SetMaxLength(kPinLimit);
  }
  make(kDownloadLink, kLink, Text(kTextDownload), 0, 236, 21);
  make(kRecoveryLink, kLink, "", kRightAlignStyle, 236, 14);
  // An instruction, not a link: the dialog notices the token once it is in.
  EnlargeFont(make(kUsbChoice, kStaticText, Text(kTextConnectUsb), 0, 236, 21), 1.3);
  EnlargeFont(make(kSoftChoice, kLink, Text(kTextAddNorvane), 0, 236, 21), 1.3);
}

void CWebAuthDlg::Initialise() {
  SetTitle(Text(kTextTitle));
  CreateControls();
  header_.text = Text(kTextTitle);
  header_.Create(this);
  if (footer_.Create(this)) {
    if (wxWindow* changeUser = footer_.FindWindow(kFooterButton1)) changeUser->SetLabel(Text(kTextChangeUser));
  }
  Bind(wxEVT_BUTTON, &CWebAuthDlg::OnButton, this);
  Bind(EVT_NR_LINK, &CWebAuthDlg::OnLink, this);
  // Without a vault address there is nothing to sign in to, so the software screen is shown and no
  // pass starts.
  if (url_.type != VAULT_URL_NONE) {
    phase_ = kPhaseLook;
    // Laid out before the first pass starts: the PIN screen reads the token
    // and soft-token fields that a pass writes.
    ShowStep(kStepUsbPin);
    // The wait screen leaves step_ at the USB PIN screen laid out just before, and StartPass
    // copies that into passStep_.
    ShowStep(kStepWait);
    StartPass();
    Tick();
  } else {
    ShowStep(kStepSoftware);
  }
}

void CWebAuthDlg::Tick() {
  if (worker_) worker_->Tick();
}

// A hardware session rules soft tokens out. Otherwise one is offered when it is already chosen, or
// when the vault is on the default server.
bool CWebAuthDlg::SoftChoiceOffered() const {
  if (url_.hardwareSession) return false;
  return !IsNull(softToken_.tokenId) || IsDefaultVaultServer(url_.host);
}

// Lays a screen out from scratch: everything is hidden first, then the controls of this step are
// placed and shown. All steps but kStepWait are recorded in step_, so after a wait the code can
// return to ShowStep(step_).
void CWebAuthDlg::ShowStep(int step) {
  shown_ = step;
  if (wxWindow* link = FindChild(&footer_, kFooterLink)) link->Hide();
  if (wxWindow* changeUser = FindChild(&footer_, kFooterButton1)) changeUser->Hide();
  // This relies on the control ids running without gaps from kStepPicture to kSoftChoice; a
  // control numbered outside that range would stay visible on other screens.
  for (int id = kStepPicture; id <= kSoftChoice; ++id) {
    if (wxWindow* control = FindChild(this, id)) control->Hide();
  }
  wxWindow* ok = FindChild(&footer_, kFooterOk);
  auto* picture = dynamic_cast<PictureControl*>(FindChild(this, kStepPicture));
  auto* second = dynamic_cast<PictureControl*>(FindChild(this, kSecondPicture));
  const int top = ScaleY(this, 103);
  switch (step) {
    case kStepWait:
      // Neither image nor position is set, so the picture of the previous screen remains beside
      // the wait text.
      if (picture) picture->Show();
      ShowAt(this, kWaitText, ScaleX(this, 105), ScaleY(this, 110));
      {
        const wxRect row = PlaceBelow(this, kWaitText, 0);
        ShowAt(this, kProgress, row.x, row.y);
        if (auto* gauge = dynamic_cast<wxGauge*>(FindChild(this, kProgress))) gauge->SetValue(kProgressStep);
      }
      if (ok) ok->Disable();
      return;
    case kStepSoftware:
      if (picture) picture->ShowPicture(kPictureUsbToken, wxSize(48, 48));
      ShowAt(this, kStepPicture, ScaleX(this, 40), top);
      FindChild(this, kTitle)->SetLabel(Text(kTextSoftwareNeeded));
      ShowAt(this, kTitle, ScaleX(this, 105), ScaleY(this, 108));
      {
        const wxRect row = PlaceBelow(this, kTitle, 5);
        ShowAt(this, kDownloadLink, row.x, row.y);
      }
      FitDialogHeight(this, kStepPicture);
      if (ok) ok->Disable();
      step_ = kStepSoftware;
      return;
    case kStepChoose: {
      const bool offered = SoftChoiceOffered();
      // A soft session leaves out the USB row, so without a soft-token offer the screen would have
      // no choice on it.
      if (url_.softSession && !offered) {
        ShowStep(kStepSoftware);
        return;
      }
      if (!url_.softSession) {
        if (picture) picture->ShowPicture(kPictureUsbTokenSmall, wxSize(32, 32));
        ShowAt(this, kStepPicture, ScaleX(this, 50), top);
        ShowAt(this, kUsbChoice, ScaleX(this, 105), ScaleY(this, 110));
      }
      if (offered) {
        if (second) second->ShowPicture(kPictureSoftTokenSmall, wxSize(32, 32));
        // With the USB row left out, the soft-token row moves up into its place.
        const int y = url_.softSession ? top : ScaleY(this, 143);
        ShowAt(this, kSecondPicture, ScaleX(this, 50), y);
        ShowAt(this, kSoftChoice, ScaleX(this, 50 + 55), y + ScaleY(this, 7));
      }
      if (wxWindow* link = FindChild(&footer_, kFooterLink)) {
        if (auto* text = dynamic_cast<TextControl*>(link)) text->SetLabel(Text(kTextAssistance));
        link->Show();
      }
      FitDialogHeight(this, offered ? kSecondPicture : kStepPicture);
      if (ok) ok->Disable();
      if (wxWindow* cancel = FindChild(&footer_, kFooterCancel)) cancel->SetFocus();
      step_ = kStepChoose;
      footer_.Layout();
      // CallAfter lets the current event finish before the enrolment dialog opens. CollectPass may
      // have started another pass by then, in which case AddSoftToken waits for it through
      // AfterPass.
      if (url_.softSession && offered && IsNull(softToken_.tokenId)) CallAfter([this] { AddSoftToken(); });
      return;
    }
    case kStepSoftPin:
      if (wxWindow* changeUser = FindChild(&footer_, kFooterButton1)) changeUser->Show();
      PlacePinRows(kPictureSoftToken, Text(kTextNorvane) + " - " + wxString::FromUTF8(softToken_.account));
      // PlacePinRows has just shown the recovery link; for a soft token it stays on the default
      // server alone.
      if (!IsDefaultVaultServer(url_.host)) FindChild(this, kRecoveryLink)->Hide();
      step_ = kStepSoftPin;
      footer_.Layout();
      return;
    case kStepUsbPin:
      // The footer link here leads to the soft token, unlike on the choice screen, where it opens
      // a web page. OnLink tells the two apart by step_.
      if (SoftChoiceOffered()) {
        if (wxWindow* link = FindChild(&footer_, kFooterLink)) {
          if (auto* text = dynamic_cast<TextControl*>(link)) text->SetLabel(Text(kTextInstalledNorvane));
          link->Show();
        }
      }
      PlacePinRows(kPictureUsbToken, ToWx(TokenTypeWording(tokenInfo_.typeName)) + " - " +
                                         wxString::FromUTF8(tokenInfo_.description));
      step_ = kStepUsbPin;
      footer_.Layout();
      return;
    default:
      return;
  }
}

// Shared layout of both PIN screens. The rows are placed top down, each measured from the one
// above, so the title needs its text before the box is positioned.
void CWebAuthDlg::PlacePinRows(int pictureId, const wxString& title) {
  if (auto* picture = dynamic_cast<PictureControl*>(FindChild(this, kStepPicture))) {
    picture->ShowPicture(pictureId, wxSize(48, 48));
  }
  ShowAt(this, kStepPicture, ScaleX(this, 40), ScaleY(this, 103));
  FindChild(this, kTitle)->SetLabel(title);
  ShowAt(this, kTitle, ScaleX(this, 105), ScaleY(this, 103) + 3);
  auto* box = dynamic_cast<wxTextCtrl*>(FindChild(this, kPinBox));
  // ChangeValue empties the box without sending a text event.
  box->ChangeValue(wxString());
  wxRect row = PlaceBelow(this, kTitle, 3);
  ShowAt(this, kPinBox, row.x, row.y);
  const std::u16string recovery = LoadText(kTextForgotPin, LoadText(kTextRecoveryPage),
                                           Utf8ToWide(DashedId(tokenInfo_.tokenId)));
  FindChild(this, kRecoveryLink)->SetLabel(ToWx(recovery));
  row = PlaceBelow(this, kPinBox, 3);
  ShowAt(this, kRecoveryLink, row.x, row.y);
  if (wxWindow* ok = FindChild(&footer_, kFooterOk)) ok->Enable();
  FitDialogHeight(this, kRecoveryLink);
  box->SetFocus();
}

void CWebAuthDlg::FocusPin() {
  if (wxWindow* box = FindChild(this, kPinBox)) box->SetFocus();
}

// Keeps the step the pass began with, because a click can change step_ while it runs.
// EvaluateSignIn looks at both.
void CWebAuthDlg::StartPass() {
  passStep_ = step_;
  (void)worker_->Start([this] { SignInThread(); });
}

// Runs an action that must not overlap a pass: at once when none is running, otherwise from
// CollectPass when the pass ends. One action can wait; a second one arriving meanwhile is dropped.
void CWebAuthDlg::AfterPass(std::function<void()> action) {
  if (!PassRunning()) {
    // The action may open a modal dialog, whose event loop would go on delivering timer events.
    // The pause keeps this dialog's worker out of them until the action returns.
    worker_->PauseTimer();
    action();
    // A cancelled enrolment, for example, sets this flag. With no pass left to collect, the dialog
    // has to end here.
    if (cancelRequested_ && phase_ != kPhaseFinished) {
      phase_ = kPhaseFinished;
      EndDialog(kResultCancel);
      return;
    }
    ResumeTimer();
    return;
  }
  if (afterPass_) return;  // one at a time, as the buttons are off meanwhile
  afterPass_ = std::move(action);
  SetBusy(true);
}

void CWebAuthDlg::SetBusy(bool busy) {
  if (busy) {
    busyControls_.clear();
    for (wxWindow* control : {FindChild(&footer_, kFooterOk), FindChild(&footer_, kFooterButton1),
                              FindChild(&footer_, kFooterLink), FindChild(this, kPinBox), FindChild(this, kRecoveryLink),
                              FindChild(this, kSoftChoice), FindChild(this, kUsbChoice)}) {
      // Controls that were already off are not remembered, so releasing the busy state does not
      // switch on an OK button that the screen had disabled.
      if (control && control->IsEnabled()) {
        control->Disable();
        busyControls_.push_back(control);
      }
    }
    SetCursor(wxCursor(wxCURSOR_ARROWWAIT));
  } else {
    for (wxWindow* control : busyControls_) control->Enable();
    busyControls_.clear();
    SetCursor(wxNullCursor);
  }
}

// Leaves the output empty when the box is not there, which the callers treat like an empty PIN.
void CWebAuthDlg::ReadTypedPin(SecretBuffer& out) {
  out.Clear();
  if (auto* box = dynamic_cast<wxTextEntry*>(FindChild(this, kPinBox))) out = ReadSecretEntry(*box, kPinUsed);
}

void CWebAuthDlg::ResumeTimer() { worker_->ResumeTimer(); }

// On the window thread once the pass has ended (the timer is stopped).
void CWebAuthDlg::CollectPass() {
  // Cancel comes before everything else, so the results of a cancelled pass are dropped, even a
  // successful sign-in.
  if (cancelRequested_) {
    phase_ = kPhaseFinished;
    EndDialog(kResultCancel);
    return;
  }
  // A button's or link's work waited for this pass; it runs before the
  // pass is looked at, as if the pass had ended before the click.
  if (afterPass_) {
    // Controls are released before the action, not after it: its ShowStep may disable OK, and a
    // later release would undo that.
    SetBusy(false);
    const std::function<void()> action = std::move(afterPass_);
    // A moved-from std::function has an unspecified state, so it is emptied explicitly; otherwise
    // the test above could run the action twice.
    afterPass_ = nullptr;
    action();
    if (cancelRequested_) {
      phase_ = kPhaseFinished;
      EndDialog(kResultCancel);
      return;
    }
  }
  lastServerMessage_ = serverMessage_.Take();
  switch (phase_) {
    case kPhaseLook:
      // The first look decides where the dialog begins: a valid USB token wins, then a known soft
      // token, and without either the choice screen appears. Code that changes the soft token sets
      // firstPass_ again to repeat this decision.
      if (firstPass_) {
        firstPass_ = false;
        if (tokenInfo_.valid) {
          phase_ = kPhaseRefresh;
          // Set by hand, because the wait screen shown next does not change step_.
          step_ = kStepUsbPin;
          ShowStep(kStepWait);
        } else if (IsNull(softToken_.tokenId)) {
          ShowStep(kStepChoose);
        } else {
          phase_ = kPhaseRefresh;
          ShowStep(kStepSoftPin);
        }
      }
      break;
    case kPhaseRefresh:
      if (step_ == kStepUsbPin) {
        const uint8_t code = tokenInfo_.typeCode;
        // Type codes may use the bits 0x01, 0x08 and 0x10. Code 0x21 leaves 0x20 after the mask
        // and goes to the software screen; 0x11 passes the mask, but is turned away if
        // offlineDisabled is above zero.
        if ((code & ~0x19) != 0 || ((code & 0x10) && tokenInfo_.offlineDisabled > 0)) {
          ShowStep(kStepSoftware);
        } else if (tokenInfo_.personalized && !IsPinExpired(tokenInfo_)) {
          ShowStep(kStepUsbPin);
        } else {
          RunPersonalisation();
          if (phase_ == kPhaseFinished) return;
          // Leaves the switch before phase_ is set back to kPhaseLook, so the sign-in phase chosen
          // by RunPersonalisation holds for the next pass.
          break;
        }
      } else if (step_ == kStepSoftPin && PortalAsksForVerification(softPortalReply_, true)) {
        pin_.Clear();
        // The enrolment receives a pointer, so it gets a local copy that stays unchanged while its
        // dialog is open.
        const PortalFields reply = softPortalReply_;
        RunSoftTokenEnrolment(false, &reply);
      }
      phase_ = kPhaseLook;
      break;
    case kPhaseUsbSignIn:
    case kPhaseSoftSignIn:
      // Zero alone closes the dialog with success. After any other result the current screen is
      // laid out again, which on a PIN screen empties the box and enables OK.
      if (EvaluateSignIn() == 0) {
        phase_ = kPhaseFinished;
        EndDialog(kResultOk);
        return;
      }
      phase_ = kPhaseLook;
      if (!cancelRequested_) ShowStep(step_);
      break;
    default:
      phase_ = kPhaseLook;
      break;
  }
  if (phase_ == kPhaseFinished) return;
  if (submitRequested_) {
    submitRequested_ = false;
    // Taken when OK was pressed (or handed over by an enrolment), so that
    // a screen laid out again meanwhile cannot lose it.
    pin_ = std::move(pendingPin_);
    pendingPin_.Clear();
    // An empty PIN is not tried: the screen comes back and the phase stays as it was. Otherwise
    // step_ decides which kind of sign-in the next pass makes.
    if (pin_.empty()) {
      ShowStep(step_);
    } else {
      phase_ = step_ == kStepSoftPin ? kPhaseSoftSignIn : kPhaseUsbSignIn;
    }
  }
  // Paths that have not ended the dialog arrive here, which keeps the cycle going. A cancel set by
  // one of the dialogs above takes effect when this pass is collected.
  StartPass();
}

void CWebAuthDlg::RunPersonalisation() {
  // CollectPass comes here for a token that is not personalized or whose PIN has expired, so a
  // personalized one must be the expired case.
  const bool expired = tokenInfo_.personalized;
  std::printf("token needs to be personalized, pin_expired=%d\n", expired ? 1 : 0);
  std::fflush(stdout);
  if (gui_.RunPersonalizePinDialog(&pin_, expired, this) != 0) {
    phase_ = kPhaseFinished;
    EndDialog(kResultCancel);
    return;
  }
  lastTokenId_ = TokenId{};
  ShowStep(kStepWait);
  phase_ = kPhaseUsbSignIn;
}

// Turns the results of a sign-in pass into messages and follow-up dialogs. CollectPass compares
// the return value with zero and nothing else, so the different nonzero values all keep the dialog
// open. Checks run from the specific to the general: portal reply, server approval, PIN check,
// server message, and last the plain login result.
int CWebAuthDlg::EvaluateSignIn() {
  if (passStep_ == kStepSoftPin || step_ == kStepSoftPin) {
    if (const auto status = softPortalReply_.Find("Status")) {
      // The portal no longer knows this token and the login failed, so the choice is forgotten and
      // the start decision is repeated. With a login result of 0 the same status leads to the
      // enrolment below instead.
      if (*status == "Token Not Found" && loginResult_ != 0) {
        softToken_.tokenId = TokenId{};
        firstPass_ = true;
      } else if (PortalAsksForVerification(softPortalReply_, true)) {
        const PortalFields reply = softPortalReply_;
        RunSoftTokenEnrolment(false, &reply);
        ShowStep(kStepSoftPin);
        return 2;
      }
    }
    // The chosen token must still be in the connection's list; if it is not, the choice is
    // cleared.
    bool stored = false;
    if (!IsNull(softToken_.tokenId)) {
      for (const auto& entry : gui_.Connection().ListSoftTokens("", kSoftTokenDefaultPort)) {
        stored = stored || entry.tokenId == softToken_.tokenId;
      }
    }
    if (!stored) softToken_.tokenId = TokenId{};
  }
  if (step_ == kStepUsbPin) {
    // For type codes with 0x08 or 0x10 the server's answer is judged before the PIN result, so a
    // refusal there is reported first. Code 0x01 skips this test.
    if ((tokenInfo_.typeCode & 0x18) != 0 && serverAuthResult_ != 0) {
      lastTokenId_ = TokenId{};
      ShowMessageBox(this, Text(serverAuthResult_ == 5 ? kTextBlockedByServer : kTextApprovalFailed),
                     Text(kTextCaption), BoxButtons::Ok, BoxIcon::Warning);
      return 3;
    }
    if (verifyResult_ != 0) {
      ShowVerifyWarning();
      return verifyResult_;
    }
    if (PortalAsksForVerification(usbPortalReply_, false)) {
      int result = kResultFailed;
      {
        CAddUSBTokenDlg account(gui_, pin_);
        result = account.RunModal(this);
      }
      // OK continues to the login result below. Result 3 returns to the PIN screen without a
      // message, and other results cancel the whole sign-in.
      if (result == kResultOk || result == 3) {
        lastTokenId_ = TokenId{};
        FocusPin();
        if (result == 3) return static_cast<int>(kCancelled);
      } else {
        cancelRequested_ = true;
        return static_cast<int>(kCancelled);
      }
    }
  }
  // The server's own text replaces the general messages below. The login result is still returned,
  // so a message that comes with a successful login is shown and the dialog then closes.
  if (!lastServerMessage_.empty()) {
    ShowMessage(reinterpret_cast<uintptr_t>(static_cast<wxWindow*>(this)), lastServerMessage_, loginResult_);
    lastServerMessage_.clear();
    return static_cast<int>(loginResult_);
  }
  switch (loginResult_) {
    case 0:
      return 0;
    case 1460:
    case 2250:
      ShowMessageBox(this, Text(kTextNetworkTimeout), Text(kTextCaption), BoxButtons::Ok, BoxIcon::Warning);
      break;
    // The user ended this sign-in, so no box is shown.
    case kCancelled:
      break;
    default: {
      const std::u16string word =
          step_ == kStepUsbPin ? TokenTypeWording(tokenInfo_.typeName) : LoadText(kTextNorvane);
      ShowMessageBox(this, ToWx(LoadText(kTextAuthFailed, word)), Text(kTextCaption), BoxButtons::Ok,
                     BoxIcon::Warning);
      break;
    }
  }
  return static_cast<int>(loginResult_);
}

// Picks the text for a failed PIN check. For a wrong PIN it follows the tries left: 3 puts the
// number into the text, while 1 and 0 have wordings of their own.
void CWebAuthDlg::ShowVerifyWarning() {
  std::u16string text;
  switch (verifyResult_) {
    case kTokenPcscFailure:
      text = LoadText(kTextNoToken);
      break;
    case kTokenMethodBlocked:
      text = LoadText(kTextBlocked);
      break;
    case kTokenVerifyFailed:
      if (retriesLeft_ == 1) text = LoadText(kTextOneTry);
      else if (retriesLeft_ == 0) text = LoadText(kTextNowBlocked);
      else text = LoadText(kTextTries, retriesLeft_);
      break;
    default:
      text = LoadText(kTextTokenError);
      break;
  }
  ShowMessageBox(this, ToWx(text), Text(kTextCaption), BoxButtons::Ok, BoxIcon::Warning);
}

void CWebAuthDlg::OnButton(wxCommandEvent& event) {
  switch (event.GetId()) {
    case wxID_OK:
      if (wxWindow* ok = FindChild(&footer_, kFooterOk)) ok->Disable();
      // A PIN handed over by an enrolment may already be waiting and is not overwritten. The
      // sign-in itself starts when CollectPass finds submitRequested_.
      if (pendingPin_.empty()) ReadTypedPin(pendingPin_);
      ShowStep(kStepWait);
      submitRequested_ = true;
      return;
    case wxID_CANCEL:
      OnCancel();
      return;
    case kFooterButton1:
      ChooseSoftToken();
      return;
    default:
      event.Skip();
  }
}

// During a pass the dialog cannot simply close, so the buttons go off, the flag asks the pass to
// stop and CollectPass ends the dialog. Without a pass it closes at once.
void CWebAuthDlg::OnCancel() {
  if (!PassRunning()) {
    EndDialog(kResultCancel);
    return;
  }
  for (int id : {kFooterCancel, kFooterOk, kFooterButton1}) {
    if (wxWindow* button = FindChild(&footer_, id)) button->Disable();
  }
  if (wxWindow* link = FindChild(&footer_, kFooterLink)) link->Hide();
  cancelRequested_ = true;
}

void CWebAuthDlg::OnLink(LinkEvent& event) {
  switch (event.GetId()) {
    case kSoftChoice:
      AddSoftToken();
      return;
    case kRecoveryLink:
      // A soft token's PIN is reset in the enrolment dialog. For a USB token the link falls
      // through and opens its web address, like the download link.
      if (step_ == kStepSoftPin) {
        AfterPass([this] { RunSoftTokenEnrolment(true, nullptr); });
        return;
      }
      [[fallthrough]];
    case kDownloadLink:
      if (!event.Href().empty()) {
        (void)OpenWebAddress(WideToUtf8(event.Href()));
        // The user carries on in the browser, so the sign-in is given up; CollectPass ends the
        // dialog on this flag.
        cancelRequested_ = true;
      }
      return;
    case kFooterLink:
      if (step_ != kStepUsbPin) {
        (void)OpenWebAddress(WideToUtf8(LoadText(kTextSignInMethodPage)));
        cancelRequested_ = true;
      } else {
        // The soft-token fields belong to a running pass: decided after it.
        AfterPass([this] {
          if (!IsNull(softToken_.tokenId)) {
            ShowStep(kStepSoftPin);
          } else if (ShowMessageBox(this, Text(kTextCreateNorvane), Text(kTextCaption), BoxButtons::YesNo,
                                    BoxIcon::Question) == BoxAnswer::Yes) {
            AddSoftTokenNow();
          }
        });
      }
      return;
    default:
      event.Skip();
  }
}

void CWebAuthDlg::ChooseSoftToken() {
  AfterPass([this] { ChooseSoftTokenNow(); });
}

// Replaces softToken_, so it must run between passes. AfterPass sees to that for the button, and
// RunSoftTokenEnrolment calls it when no pass is running.
void CWebAuthDlg::ChooseSoftTokenNow() {
  SoftTokenChooserActions actions;
  actions.addSoftToken = [](wxWindow* owner, NrvConnection& connection, SecretBuffer& pin) {
    CAddSoftTokenDlg dialog(connection);
    const int result = dialog.RunModal(owner);
    // The dialog object ends with this lambda, so the PIN is cloned out of it first. The same is
    // done with the other enrolment and chooser dialogs.
    if (result == kResultOk) pin = dialog.ChosenPin().Clone();
    return result;
  };
  actions.changePin = [](wxWindow* owner, NrvConnection& connection, const SoftTokenSummary& token) {
    CAddSoftTokenDlg dialog(connection, token, false, nullptr);
    return dialog.RunModal(owner);
  };
  SoftTokenSummary current = softToken_;
  // Without a current token the chooser starts from the vault's host and port.
  if (IsNull(current.tokenId)) {
    current.serverHost = url_.host;
    current.serverPort = static_cast<uint32_t>(url_.port);
  }
  SecretBuffer handed;
  {
    CChooseSoftTokenDlg chooser(gui_.Connection(), current, std::move(actions));
    if (chooser.Run(this) == kResultOk) {
      softToken_ = chooser.Choice();
      handed = chooser.HandedPin().Clone();
    }
  }
  // Without a token the dialog returns to the USB PIN or to the choice. A PIN handed over by the
  // chooser is submitted without typing, and otherwise the soft PIN screen asks for it.
  if (IsNull(softToken_.tokenId)) {
    ShowStep(tokenInfo_.valid ? kStepUsbPin : kStepChoose);
  } else if (!handed.empty()) {
    UsePendingPin(handed);
  } else {
    lastTokenId_ = TokenId{};
    firstPass_ = true;
    ShowStep(kStepSoftPin);
  }
}

void CWebAuthDlg::AddSoftToken() {
  AfterPass([this] { AddSoftTokenNow(); });
}

void CWebAuthDlg::AddSoftTokenNow() {
  int result = kResultFailed;
  SecretBuffer chosen;
  {
    CAddSoftTokenDlg enrolment(gui_.Connection());
    result = enrolment.RunModal(this);
    if (result == kResultOk) chosen = enrolment.ChosenPin().Clone();
  }
  // After a successful enrolment the first token listed for this vault becomes the chosen one; an
  // empty list leaves softToken_ as it was. Change of user returns to the dialog unchanged, and
  // other results cancel the sign-in.
  if (result == kResultOk) {
    const auto stored = gui_.Connection().ListSoftTokens(url_.host, url_.port);
    if (!stored.empty()) {
      softToken_ = stored.front();
      lastTokenId_ = TokenId{};
      firstPass_ = true;
    }
    UsePendingPin(chosen);
  } else if (result != CAddSoftTokenDlg::kResultChangeUser) {
    cancelRequested_ = true;
  }
}

// Reopens the enrolment for the chosen token, either to reset its PIN, with no reply, or to finish
// what a portal reply asks for. The caller must have no pass running.
void CWebAuthDlg::RunSoftTokenEnrolment(bool resetPin, const PortalFields* reply) {
  int result = kResultFailed;
  SecretBuffer chosen;
  {
    CAddSoftTokenDlg enrolment(gui_.Connection(), softToken_, resetPin, reply);
    result = enrolment.RunModal(this);
    if (result == kResultOk) chosen = enrolment.ChosenPin().Clone();
  }
  if (result == kResultOk) {
    lastTokenId_ = TokenId{};
    UsePendingPin(chosen);
  } else if (result == CAddSoftTokenDlg::kResultChangeUser) {
    ChooseSoftTokenNow();
  } else {
    cancelRequested_ = true;
  }
}

// Acts as if the user had typed this PIN on the soft PIN screen and pressed OK. step_ is set by
// hand because the wait screen does not set it, and CollectPass needs it to choose the soft
// sign-in.
void CWebAuthDlg::UsePendingPin(const SecretBuffer& pin) {
  if (pin.empty()) {
    ShowStep(kStepSoftPin);
    FocusPin();
    return;
  }
  pendingPin_ = pin.Clone();
  step_ = kStepSoftPin;
  submitRequested_ = true;
  ShowStep(kStepWait);
}

uint32_t RunWebAuthDialog(NorvaneGui& gui, const VaultUrl& url, std::string_view identityText,
                          std::string_view sessionCode) {
  wxWindow* owner = gui.ParentWindow();
  // Malformed texts end here with a message, before the dialog touches the connection's hooks.
  if (!SignInTextsWellFormed(identityText, sessionCode)) {
    ShowMessageBox(owner, ToWx(LoadText(kTextAuthFailed, LoadText(kTextNorvane))), Text(kTextCaption),
                   BoxButtons::Ok, BoxIcon::Warning);
    return kCancelled;
  }
  CWebAuthDlg dialog(gui, url, std::string(identityText), std::string(sessionCode));
  // The caller cannot tell a failed sign-in from a cancelled one: whatever is not OK becomes
  // kCancelled.
  return dialog.RunModal(owner) == kResultOk ? 0 : kCancelled;
}

}  // namespace Norvane
