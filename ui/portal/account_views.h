// The views the portal's account dialogs (the soft token's and the USB
// token's) share: the same controls under the same ids, laid out the same
// way in one column beside the step picture. Each dialog keeps its own
// steps and says which of these views a step shows.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ui/frame/step_views.h"
#include "ui/portal/portal_fields.h"

class wxWindow;

namespace Norvane {

class FrameDialog;

// The ids of the shared controls, which the dialogs take as their own;
// 211 to 213 are left to the soft token's PIN boxes.
struct AccountControls {
  static constexpr int kStepPicture = 201;
  static constexpr int kBusyText = 202;     // also the question and the recovery heading
  static constexpr int kExplanation = 203;
  static constexpr int kEmailNotice = 205;  // e-mail verification and recovery text
  static constexpr int kAccountNotice = 206;
  static constexpr int kNameBox = 207;
  static constexpr int kEmailBox = 208;
  static constexpr int kQuestionBox = 209;
  static constexpr int kAnswerBox = 210;
  static constexpr int kPhoneBox = 214;
  static constexpr int kCountryBox = 215;
  static constexpr int kCountryCodeBox = 216;
  static constexpr int kCodeBox = 217;
  static constexpr int kProgressBar = 218;
  static constexpr int kVoiceRadio = 219;
  static constexpr int kSmsRadio = 220;
  static constexpr int kRetryLink = 221;
  static constexpr int kPhoneLink = 222;
  static constexpr int kQuestionLink = 223;
  static constexpr int kEmailLink = 224;
  static constexpr int kTermsLink = 225;
};

// The size of the column's boxes, unscaled.
inline constexpr int kAccountBoxWidth = 275;
inline constexpr int kAccountRowHeight = 21;

// The shared controls, made hidden in tab order; `logo` is the step
// picture. `afterAnswerBox` makes a dialog's own boxes where they come in
// the tab order (may be null).
void CreateAccountControls(wxWindow* dialog, uint32_t logo, void (*afterAnswerBox)(wxWindow*) = nullptr);

// One worker tick of the busy view's bar.
void AdvanceAccountProgress(wxWindow* dialog);

// A view begun: every shared control hidden, the step picture shown, and
// the column under the banner's heading (`heading`, may be null).
StepColumn BeginAccountView(FrameDialog* dialog, wxWindow* heading);

// The OK button's usual text.
inline constexpr uint32_t kAccountTextOk = 3229;

// What a view asks of the footer: the OK button's text (0: as it is) and
// the control to give the focus (0: none).
struct AccountViewEnd {
  uint32_t okText = 0;
  int focusId = 0;
};

// "Just a moment" over a bar started afresh.
void ShowBusyView(wxWindow* dialog, StepColumn& column);
// The new account's form; the answer box only when a question is chosen
// (`answerWanted`), else the focus goes to `focusWithoutAnswer`.
AccountViewEnd ShowCreateAccountView(wxWindow* dialog, StepColumn& column, bool answerWanted,
                                     int focusWithoutAnswer);
// The phone number and the way the code comes; links to the other tests
// `kept` names.
AccountViewEnd ShowPhoneView(wxWindow* dialog, StepColumn& column, const PortalFields& kept);
// The code that came by phone (`byPhone`) or by e-mail.
AccountViewEnd ShowCodeView(wxWindow* dialog, StepColumn& column, bool byPhone);
// The security question of `kept` and its answer box.
AccountViewEnd ShowQuestionView(wxWindow* dialog, StepColumn& column, const PortalFields& kept);
// The offer to send a code to `email`.
AccountViewEnd ShowEmailView(wxWindow* dialog, StepColumn& column, const PortalFields& kept, const std::string& email);
// The portal's web site for the rest, under the heading line `who`.
AccountViewEnd ShowRecoveryView(wxWindow* dialog, StepColumn& column, const std::u16string& who);

// After a run, what went wrong reported, if anything; true when it was: the
// portal's "Error" text; else a text the server client gave meanwhile
// (`takeServerMessage`, asked only then) with the run's code; else, when
// the run failed ("err" not 0), the communication error.
bool ReportRunFailure(wxWindow* dialog, const PortalFields& exchange,
                      const std::function<std::string()>& takeServerMessage);

// The dialog's own numbers of the verification steps, which the shared
// views and links lead to.
struct AccountLinkSteps {
  int phone = 0;
  int phoneCode = 0;
  int question = 0;
  int email = 0;
  int emailCode = 0;
};
inline constexpr int kNoAccountStep = -1;

// The view of a verification step that `steps` names (phone, either code,
// question, e-mail offer to `email`); nullopt for any other step.
std::optional<AccountViewEnd> ShowVerificationView(wxWindow* dialog, StepColumn& column, int step,
                                                   const AccountLinkSteps& steps, const PortalFields& kept,
                                                   const std::string& email);

// A view ended as `end` asks: the OK button's text and the focus; the
// column fitted unless the view is the busy one.
void EndAccountView(wxWindow* dialog, StepColumn& column, const AccountViewEnd& end, bool busy);

// Where link `linkId` of the shared views leads from step `current`: the
// retry link back from a code to where the code was asked for, the others
// to their tests; the terms link opens `href` (a web address) and leads to
// kNoAccountStep, as does a retry outside the code steps. nullopt for a
// link that is none of these.
std::optional<int> FollowAccountLink(int linkId, int current, const AccountLinkSteps& steps,
                                     const std::u16string& href);

// Control `id`'s text (a label) replaced.
void SetControlText(wxWindow* dialog, int id, const std::u16string& text);
// Whether a security question other than the request to choose one is chosen.
bool AnswerBoxWanted(const wxWindow* dialog);

}  // namespace Norvane
