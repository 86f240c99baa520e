// CPersonalizePinDlg: the holder sets the token's PIN. Three modes: the
// first personalisation of a new token (holder's name and first PIN), a
// PIN change on a personalised token, and the forced change of a PIN that
// has expired under the machine's PIN policy. After a first
// personalisation an account page takes the holder's e-mail address and
// phone number for credential recovery, unless the policy skips it.
//
// Before the first personalisation of a token registered to no Master the
// dialog has it registered through a management policy
// (registration_policy.h), or lets the holder go on stand-alone.
//
// Token and server work runs on a worker thread that touches only the
// PinDialogJob and the dialog's own token session; the window thread polls
// it every 100 ms. PINs are held in locked buffers and wiped; the PIN
// boxes are emptied when the dialog goes.
#pragma once
#include <memory>
#include <string>

#include "core/token/session/nr_usb_token.h"
#include "core/token/session/token_info.h"
#include "platform/secret_buffer.h"
#include "ui/frame/frame.h"

namespace Norvane {

// What the worker reads and writes; nothing else is shared with it.
struct PinDialogJob {
  int step = 0;  // 0 PIN page, 1 account page; raised after each successful run
  TokenId tokenId{};
  std::u16string typeLabel;
  std::string holderName;
  SecretBuffer oldPin;
  SecretBuffer newPin;
  std::string email;
  std::string phone;
  std::string registrationPolicy;  // empty: no registration
  std::string serverHost;
  int serverPort = 0;
  TokenResult result = kTokenPcscFailure;  // of the last run; -2 before the first
  uint32_t registrationResult = 0;        // Win32 result of the last run's registration
  int retriesLeft = 10;
  NrUsbToken token;  // the dialog's own token session
};

class CPersonalizePinDlg : public FrameDialog {
 public:
  // Controls.
  static constexpr int kLogo = 201;
  static constexpr int kNameBox = 202;
  static constexpr int kOldPinBox = 203;
  static constexpr int kNewPinBox = 204;
  static constexpr int kConfirmPinBox = 205;
  static constexpr int kComplexityLink = 206;
  static constexpr int kComplexityText = 207;
  static constexpr int kWaitText = 208;
  static constexpr int kProgressBar = 209;
  static constexpr int kEmailBox = 210;
  static constexpr int kVerifyEmailBox = 211;
  static constexpr int kCountryCodeBox = 212;
  static constexpr int kPhoneBox = 213;
  static constexpr int kRecoveryLink = 214;
  static constexpr int kPinLimitNotice = 215;  // the USB token's PIN length limit

  static constexpr int kStepPin = 0;
  static constexpr int kStepAccount = 1;

  // info: read with description and security questions. pinOut (may be
  // null, not owned) receives the new PIN when the dialog ends with OK.
  CPersonalizePinDlg(const TokenInfo& info, SecretBuffer* pinOut, bool pinExpired);
  ~CPersonalizePinDlg() override;

  int Step() const { return job_.step; }
  bool WorkerRunning() const { return worker_ && worker_->Running(); }
  bool ChangeMode() const { return changeMode_; }
  // The registration policy id of the last PIN-page run ("" for none).
  const std::string& RegistrationPolicy() const { return job_.registrationPolicy; }

  void ShowPinPage();
  void ShowProgressPage();
  void ShowAccountPage();

 protected:
  void Initialise() override;

 private:
  void CreateControls();
  void OnButton(wxCommandEvent& event);
  void OnLink(LinkEvent& event);
  void OnComplexityLink();
  void OnRecoveryInfoLink();
  // OK: starts the worker (true) or stays on the page.
  bool OnNext();
  bool OnNextPinPage();
  bool OnNextAccountPage();
  // Decides the registration before a first personalisation; false when
  // the dialog stays on the page.
  bool DecideRegistration();
  void StartWorker();
  void WorkerThread();
  void OnWorkerDone();
  // Shows the message of the last run's outcome; 0 for success.
  int64_t ReportWorkerResult();
  // growth unscaled, extraPixels (a focus label's room) scaled already.
  void ResizeForPage(int growth, int extraPixels = 0);
  void SetHeader(const std::u16string& title, const std::u16string& subtitle);
  void EndWith(int result);

  CGenericHeader header_;
  CGenericFooter footer_;
  std::u16string description_;
  std::string tokenIdText_;
  SecretBuffer* pinOut_;
  bool holderDataSet_ = false;
  bool pinExpired_ = false;
  bool changeMode_ = false;
  bool personalised_ = false;  // a PIN-page run succeeded: the PIN is set
  int baseClientHeight_ = 0;

  PinDialogJob job_;
  // Last, so it goes first: a run still going is waited for.
  std::unique_ptr<DialogWorker> worker_;
};

}  // namespace Norvane
