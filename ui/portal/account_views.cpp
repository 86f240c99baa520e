/*
 * Builds one set of controls for the portal's account dialogs and lays out a selection of them for
 * each step. CreateAccountControls comes first, as the views only look the controls up by id.
 * BeginAccountView then hides what the last view showed and returns the column, a Show function
 * fills it and returns an AccountViewEnd, and EndAccountView applies that to the footer and the
 * focus. FollowAccountLink turns a clicked link into the dialog's next step. The controls outlive
 * the views, so a text set or typed in one remains until something replaces it.
 */
#include "ui/portal/account_views.h"

#include <wx/combobox.h>
#include <wx/gauge.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>

#include <tuple>

#include "core/token/codec/text.h"
#include "platform/web_link.h"
#include "ui/frame/frame.h"
#include "ui/messages/show_message.h"
#include "ui/portal/account_form.h"
#include "ui/texts/texts.h"

namespace Norvane {
namespace {

using C = AccountControls;

constexpr int kPictureSize = 48;
constexpr int kPictureLeft = 35;
// Counted from the picture's left edge: the column starts at 35 + 65 = 100 unscaled, 17 to the
// right of the 48 wide picture.
constexpr int kColumnOffset = 65;
constexpr int kFirstRowTop = 103;
constexpr int kBusyTextOffset = 8;
// GTK's entries pad more than the Windows edit control: the dialling-code
// box is wider than the Windows one so that "+49" and its cue show whole,
// and the phone box gives up the same width; the row ends where it did.
constexpr int kCodeWidth = 56;
// Counted from the left of the code box, which leaves 62 - 56 = 6 between the boxes. With the
// phone box the row is 62 + 213 = 275 wide, the same as kAccountBoxWidth, so the three numbers
// have to change together.
constexpr int kPhoneOffset = 62;
constexpr int kPhoneWidth = 213;
// Texts that wrap to one line more in this font than in the Windows one.
constexpr int kEmailNoticeHeight = 54;
constexpr int kTermsHeight = 28;
constexpr int kRowGap = 10;
constexpr int kRadioGap = 8;
constexpr int kProgressRange = 1000;
// One tick is a hundredth of the bar's range.
constexpr int kProgressStep = 10;

// Texts of the string table.
constexpr uint32_t kTextNameCue = 3129;
constexpr uint32_t kTextJustAMoment = 3152;
constexpr uint32_t kTextEnterEmail = 3161;
constexpr uint32_t kTextVoiceCall = 3187;
constexpr uint32_t kTextTextMessage = 3188;
constexpr uint32_t kTextEmailSent = 3189;
constexpr uint32_t kTextEmailLink = 3190;
constexpr uint32_t kTextCompletePhone = 3197;
constexpr uint32_t kTextCommunicationError = 3214;
constexpr uint32_t kTextPhoneCue = 3198;
constexpr uint32_t kTextVisitWebsite = 3199;
constexpr uint32_t kTextCodeCue = 3201;
constexpr uint32_t kTextRetryLink = 3202;
constexpr uint32_t kTextActivateNow = 3203;
constexpr uint32_t kTextSendCode = 3204;
constexpr uint32_t kTextVerifyCode = 3205;
constexpr uint32_t kTextMoreVerification = 3212;
constexpr uint32_t kTextCodeSent = 3216;
constexpr uint32_t kTextPhoneVerification = 3217;
constexpr uint32_t kTextQuestionVerification = 3218;
constexpr uint32_t kTextVerifyOnThisPc = 3219;
constexpr uint32_t kTextAnswerCue = 3220;
constexpr uint32_t kTextCreateId = 3224;
constexpr uint32_t kTextNoAccount = 3225;
constexpr uint32_t kTextEmailVerification = 3226;
constexpr uint32_t kTextCodeToAddress = 3227;
constexpr uint32_t kTextTerms = 3230;
constexpr uint32_t kTextQuestionLink = 3233;
constexpr uint32_t kTextPhoneLink = 3234;

wxString Text(uint32_t id) { return ToWx(LoadText(id)); }

// Explanation `text` first in the column, under the heading `heading`.
void Explain(wxWindow* dialog, StepColumn& column, uint32_t heading, const std::u16string& text) {
  column.SetHeading(Text(heading));
  SetControlText(dialog, C::kExplanation, text);
  column.Place(C::kExplanation);
}

// The country code and the phone number side by side.
void PlacePhoneRow(StepColumn& column) {
  column.Place(C::kCountryCodeBox);
  column.PlaceBeside(C::kPhoneBox, C::kCountryCodeBox, kPhoneOffset);
}

}  // namespace

// The order of the calls below is the tab order, so a new control belongs where the user should
// reach it, not at the end. Positions do not matter here, since each view places what it shows.
void CreateAccountControls(wxWindow* dialog, uint32_t logo, void (*afterAnswerBox)(wxWindow*)) {
  auto make = [dialog](int id, int kind, const wxString& label, long style, int w, int h) {
    return CreateScaledControl(dialog, id, kind, label, style, w, h);
  };
  auto edit = [dialog](int id, const wxString& cue, int limit, int width = kAccountBoxWidth, long style = 0) {
    return CreateEditBox(dialog, id, cue, limit, width, kAccountRowHeight, style);
  };
  // The cast is unchecked: it relies on kPicture making a PictureControl, and the test only
  // catches null.
  if (auto* picture = static_cast<PictureControl*>(make(C::kStepPicture, kPicture, "", 0, kPictureSize, kPictureSize))) {
    picture->ShowPicture(logo, wxSize(kPictureSize, kPictureSize));
  }
  EnlargeFont(make(C::kBusyText, kStaticText, "", 0, 304, 21), 1.3);
  EnlargeFont(make(C::kExplanation, kStaticText, "", 0, 275, 36), 1.2);
  EnlargeFont(make(C::kEmailNotice, kStaticText, "", 0, 275, kEmailNoticeHeight), 1.2);
  EnlargeFont(make(C::kAccountNotice, kStaticText, "", 0, 275, 54), 1.2);
  edit(C::kNameBox, Text(kTextNameCue), 64);
  edit(C::kEmailBox, Text(kTextEnterEmail), 128);
  make(C::kCountryBox, kDropDownList, "", 0, 275, 21);
  edit(C::kCountryCodeBox, "Code", 0, kCodeWidth);
  edit(C::kPhoneBox, Text(kTextPhoneCue), 64, kPhoneWidth);
  make(C::kQuestionBox, kComboBox, "", 0, 275, 21);
  edit(C::kAnswerBox, Text(kTextAnswerCue), 256, kAccountBoxWidth, kPasswordStyle);
  if (afterAnswerBox) afterAnswerBox(dialog);
  if (auto* gauge = static_cast<wxGauge*>(make(C::kProgressBar, kProgress, "", 0, 304, 10))) {
    gauge->SetRange(kProgressRange);
  }
  edit(C::kCodeBox, Text(kTextCodeCue), 0);
  const wxSize radioSize(ScaleX(dialog, 275), ScaleY(dialog, 21));
  // wxRB_GROUP on the first button opens the group and the second, without it, joins in, so
  // choosing one clears the other. Swapping the entries without moving the style would break the
  // pair.
  for (auto [id, label, style] : {std::tuple{C::kVoiceRadio, kTextVoiceCall, long{wxRB_GROUP}},
                                  std::tuple{C::kSmsRadio, kTextTextMessage, 0L}}) {
    auto* radio = new wxRadioButton(dialog, id, Text(label), wxPoint(0, 0), radioSize, style);
    // These two do not go through CreateScaledControl, so the size, the font and the hidden state
    // are set by hand.
    radio->SetFont(dialog->GetFont());
    radio->Hide();
  }
  // The lookup needs no null test, because the loop above has just made the button. Voice is the
  // choice until the user changes it.
  static_cast<wxRadioButton*>(FindChild(dialog, C::kVoiceRadio))->SetValue(true);
  make(C::kRetryLink, kLink, Text(kTextRetryLink), 0, 275, 14);
  make(C::kPhoneLink, kLink, Text(kTextPhoneLink), 0, 275, 14);
  make(C::kQuestionLink, kLink, Text(kTextQuestionLink), 0, 275, 14);
  make(C::kEmailLink, kLink, Text(kTextEmailLink), 0, 275, 14);
  make(C::kTermsLink, kLink, Text(kTextTerms), 0, 275, kTermsHeight);
}

void AdvanceAccountProgress(wxWindow* dialog) {
  AdvanceProgress(dialog, C::kProgressBar, kProgressStep, kProgressRange);
}

StepColumn BeginAccountView(FrameDialog* dialog, wxWindow* heading) {
  // The two ids are the ends of a range, so a new shared control needs an id between them to be
  // hidden when the view changes. The step picture's id lies before the range, and it is shown
  // again on the next line.
  HideChildren(dialog, C::kBusyText, C::kTermsLink);
  ShowAt(dialog, C::kStepPicture, ScaleX(dialog, kPictureLeft), ScaleY(dialog, kFirstRowTop));
  return StepColumn(dialog, heading, ScaleX(dialog, kPictureLeft) + ScaleX(dialog, kColumnOffset),
                    ScaleY(dialog, kFirstRowTop), kRowGap);
}

void ShowBusyView(wxWindow* dialog, StepColumn& column) {
  SetControlText(dialog, C::kBusyText, LoadText(kTextJustAMoment));
  column.PlaceAt(C::kBusyText, column.left(), column.top() + ScaleY(dialog, kBusyTextOffset));
  // The gauge is kept from one run to the next, so it would otherwise start where the last run
  // left it.
  if (auto* gauge = dynamic_cast<wxGauge*>(FindChild(dialog, C::kProgressBar))) {
    gauge->SetRange(kProgressRange);
    gauge->SetValue(0);
  }
  // No gap, so that the bar follows directly under the text.
  column.Place(C::kProgressBar, 0);
}

AccountViewEnd ShowCreateAccountView(wxWindow* dialog, StepColumn& column, bool answerWanted,
                                     int focusWithoutAnswer) {
  column.SetHeading(Text(kTextCreateId));
  SetControlText(dialog, C::kAccountNotice, LoadText(kTextNoAccount));
  column.Place(C::kAccountNotice);
  column.Place(C::kNameBox);
  column.Place(C::kEmailBox);
  column.Place(C::kCountryBox);
  PlacePhoneRow(column);
  // The last control placed is the phone box, which stands to the right of the code box. This
  // brings the column back to its left edge, under that row.
  column.PlaceAtLeft(C::kQuestionBox, C::kPhoneBox);
  AccountViewEnd end{.okText = kAccountTextOk};
  if (answerWanted) {
    // The box is shared with the question view, and an answer typed for another question must not
    // remain in it. The focus id stays 0 on this path, so the view does not move the focus.
    ClearBox(dialog, C::kAnswerBox);
    column.Place(C::kAnswerBox);
  } else {
    end.focusId = focusWithoutAnswer;
  }
  column.Place(C::kTermsLink);
  return end;
}

// The two links are chosen by different rules: the question link by a text being there, the e-mail
// link by the flag being exactly "1". With an empty "QuestionText" and "EmailTest" at "1", only
// the e-mail link appears.
AccountViewEnd ShowPhoneView(wxWindow* dialog, StepColumn& column, const PortalFields& kept) {
  Explain(dialog, column, kTextPhoneVerification, LoadText(kTextCompletePhone));
  PlacePhoneRow(column);
  // Back to the left edge, as the phone box ends its row at the right.
  column.PlaceAtLeft(C::kVoiceRadio, C::kPhoneBox);
  column.Place(C::kSmsRadio, kRadioGap);
  if (!kept.Get("QuestionText").empty()) column.Place(C::kQuestionLink);
  if (kept.Get("EmailTest") == "1") column.Place(C::kEmailLink);
  return {.okText = kTextSendCode, .focusId = C::kPhoneBox};
}

AccountViewEnd ShowCodeView(wxWindow* dialog, StepColumn& column, bool byPhone) {
  Explain(dialog, column, byPhone ? kTextPhoneVerification : kTextEmailVerification,
          LoadText(byPhone ? kTextCodeSent : kTextEmailSent));
  // Phone and e-mail codes are typed into the same box, so a code from an earlier attempt is
  // removed first.
  ClearBox(dialog, C::kCodeBox);
  column.Place(C::kCodeBox);
  column.Place(C::kRetryLink);
  return {.okText = kTextVerifyCode, .focusId = C::kCodeBox};
}

AccountViewEnd ShowQuestionView(wxWindow* dialog, StepColumn& column, const PortalFields& kept) {
  Explain(dialog, column, kTextQuestionVerification, LoadText(kTextVerifyOnThisPc));
  // The question borrows the busy text's control. ShowBusyView and ShowRecoveryView write their
  // own text into it, so each view has to set it before placing it.
  SetControlText(dialog, C::kBusyText, Utf8ToWide(kept.Get("QuestionText")));
  column.Place(C::kBusyText);
  ClearBox(dialog, C::kAnswerBox);
  column.Place(C::kAnswerBox);
  if (kept.Get("PhoneTest") == "1") column.Place(C::kPhoneLink);
  if (kept.Get("EmailTest") == "1") column.Place(C::kEmailLink);
  return {.okText = kAccountTextOk, .focusId = C::kAnswerBox};
}

AccountViewEnd ShowEmailView(wxWindow* dialog, StepColumn& column, const PortalFields& kept,
                             const std::string& email) {
  Explain(dialog, column, kTextEmailVerification, LoadText(kTextVerifyOnThisPc));
  SetControlText(dialog, C::kEmailNotice, LoadText(kTextCodeToAddress, email));
  column.Place(C::kEmailNotice);
  if (kept.Get("PhoneTest") == "1") column.Place(C::kPhoneLink);
  if (!kept.Get("QuestionText").empty()) column.Place(C::kQuestionLink);
  // No focus id is given, because this view has no box to type in.
  return {.okText = kTextSendCode};
}

AccountViewEnd ShowRecoveryView(wxWindow* dialog, StepColumn& column, const std::u16string& who) {
  column.SetHeading(Text(kTextMoreVerification));
  SetControlText(dialog, C::kBusyText, who);
  column.Place(C::kBusyText);
  // The e-mail notice is borrowed for the web site text; ShowEmailView sets its own again.
  SetControlText(dialog, C::kEmailNotice, LoadText(kTextVisitWebsite));
  column.Place(C::kEmailNotice);
  return {.okText = kTextActivateNow};
}

// The sources are tried from the most specific to the most general, and the first one found is the
// only one shown. With "err" at "12" and no other text, the communication error appears; with "0"
// nothing is shown and the result is false.
bool ReportRunFailure(wxWindow* dialog, const PortalFields& exchange,
                      const std::function<std::string()>& takeServerMessage) {
  const wxString caption = Text(kTextCaption);
  // The field's presence decides, not its content, so an empty "Error" also counts as a failure.
  if (auto error = exchange.Find("Error")) {
    ShowMessageBox(dialog, wxString::FromUTF8(error->data(), error->size()), caption, BoxButtons::Ok,
                   BoxIcon::Warning);
    return true;
  }
  const uint32_t code = ExchangeErrorCode(exchange);
  // A server message is reported even when the code is 0. It is taken into a local because the
  // call is made once and the text is used after the test.
  if (std::string message = takeServerMessage(); !message.empty()) {
    ShowMessage(reinterpret_cast<uintptr_t>(dialog), message, code);
    return true;
  }
  if (code != 0) {
    ShowMessageBox(dialog, Text(kTextCommunicationError), caption, BoxButtons::Ok, BoxIcon::Warning);
    return true;
  }
  return false;
}

void SetControlText(wxWindow* dialog, int id, const std::u16string& text) {
  if (wxWindow* control = FindChild(dialog, id)) control->SetLabel(ToWx(text));
}

bool AnswerBoxWanted(const wxWindow* dialog) {
  auto* questions = dynamic_cast<wxComboBox*>(FindChild(dialog, C::kQuestionBox));
  return questions && questions->GetSelection() != 0;
}

// The first match wins, so the five numbers in `steps` must differ from each other and from the
// dialog's other steps. A member left at its default 0 would claim step 0. On nullopt nothing has
// been placed, and the caller can still show a view of its own in the column.
std::optional<AccountViewEnd> ShowVerificationView(wxWindow* dialog, StepColumn& column, int step,
                                                   const AccountLinkSteps& steps, const PortalFields& kept,
                                                   const std::string& email) {
  if (step == steps.phone) return ShowPhoneView(dialog, column, kept);
  // Both code steps share one view; the second comparison tells it which of them this is.
  if (step == steps.phoneCode || step == steps.emailCode) return ShowCodeView(dialog, column, step == steps.phoneCode);
  if (step == steps.question) return ShowQuestionView(dialog, column, kept);
  if (step == steps.email) return ShowEmailView(dialog, column, kept, email);
  return std::nullopt;
}

void EndAccountView(wxWindow* dialog, StepColumn& column, const AccountViewEnd& end, bool busy) {
  wxWindow* ok = dialog->FindWindow(kFooterOk);
  // A zero text id leaves the label of the previous view on the button.
  if (end.okText != 0 && ok) ok->SetLabel(Text(end.okText));
  FocusWithLabel(dialog, end.focusId);
  column.Finish(!busy);
}

// The two empty results differ: kNoAccountStep means the link was dealt with and the dialog stays
// where it is, nullopt that the link belongs to someone else. Callers must test for both before
// using the number as a step.
std::optional<int> FollowAccountLink(int linkId, int current, const AccountLinkSteps& steps,
                                     const std::u16string& href) {
  switch (linkId) {
    case AccountControls::kRetryLink:
      // A new code is asked for in the step before: with phone = 3 and phoneCode = 4, a retry in
      // step 4 leads to 3.
      if (current == steps.phoneCode) return steps.phone;
      if (current == steps.emailCode) return steps.email;
      return kNoAccountStep;
    case AccountControls::kPhoneLink:
      return steps.phone;
    case AccountControls::kQuestionLink:
      return steps.question;
    case AccountControls::kEmailLink:
      return steps.email;
    case AccountControls::kTermsLink:
      // An empty address opens nothing, and the outcome of opening is ignored; either way the link
      // counts as handled.
      if (!href.empty()) (void)OpenWebAddress(WideToUtf8(href));
      return kNoAccountStep;
    default:
      return std::nullopt;
  }
}

}  // namespace Norvane
