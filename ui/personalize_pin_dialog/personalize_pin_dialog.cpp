/*
 * Takes a new PIN for a token, and after a first setup optionally the holder's contact data, and
 * writes them to the token. Every control is created once; each page hides them all and places its
 * own. OK validates the page into job_ and starts WorkerThread; OnWorkerDone then reports the
 * outcome, advances job_.step on success and chooses the next page or the end. Dialog and worker
 * share job_, so no second run is started while one is active, and results are read once it has
 * ended.
 */
#include "ui/personalize_pin_dialog/personalize_pin_dialog.h"

#include <wx/dcclient.h>
#include <wx/gauge.h>
#include <wx/settings.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <algorithm>
#include <cctype>

#include "core/token/codec/text.h"
#include "platform/web_link.h"
#include "ui/personalize_pin_dialog/registration_policy.h"
#include "ui/policy/pin_policy.h"
#include "ui/policy/policy_values.h"
#include "ui/portal/portal_fields.h"
#include "ui/portal/dialog_fields.h"
#include "ui/texts/texts.h"

namespace Norvane {
namespace {

constexpr int kPictureId = 3221;  // USB token logo
constexpr int kPictureSize = 48;
constexpr int kPictureLeft = 34;
constexpr int kColumn = 104;
constexpr int kFirstRow = 80;
constexpr int kBoxWidth = 236;
constexpr int kRowHeight = 21;
constexpr int kWideWidth = 304;
constexpr int kProgressRange = 1000;
constexpr int kProgressStep = 10;
constexpr int kComplexityLineHeight = 14;
// GTK's entries pad more than the Windows edit control: the country-code
// box is wider so that "+44" shows whole, and the phone box gives up the
// same width; the row ends where it did.
constexpr int kCodeWidth = 44;
// The country-code box ends at 104 + 44 = 148, which leaves a gap of 4 before the phone box.
constexpr int kPhoneLeft = 152;
constexpr int kPhoneWidth = 189;
constexpr int kNoticeHeight = 28;
constexpr int kRecoveryLinkRoom = 24;

// Texts of the string table.
constexpr uint32_t kTextTokenGone = 3101;
constexpr uint32_t kTextRegisterToMaster = 3102;
constexpr uint32_t kTextPolicyFailed = 3108;
constexpr uint32_t kTextPinsDiffer = 3112;
constexpr uint32_t kTextOneTryLeft = 3113;
constexpr uint32_t kTextTriesLeft = 3114;
constexpr uint32_t kTextPinNowBlocked = 3115;
constexpr uint32_t kTextPinBlocked = 3116;
constexpr uint32_t kTextTokenError = 3117;
constexpr uint32_t kTextRegisterToGrandMaster = 3120;
constexpr uint32_t kTextSetupPin = 3124;
constexpr uint32_t kTextConfirmPin = 3128;
constexpr uint32_t kTextNameCue = 3129;
constexpr uint32_t kTextOldPin = 3130;
constexpr uint32_t kTextCaptionFormat = 3132;
constexpr uint32_t kTextTitle = 3133;
constexpr uint32_t kTextShowComplexity = 3143;
constexpr uint32_t kTextHideComplexity = 3144;
constexpr uint32_t kTextChangePin = 3145;
constexpr uint32_t kTextSamePin = 3147;
constexpr uint32_t kTextRecoveryPage = 3148;
constexpr uint32_t kTextDefaultServer = 3150;
constexpr uint32_t kTextStandAlone = 3151;
constexpr uint32_t kTextJustAMoment = 3152;
constexpr uint32_t kTextMasterPolicy = 3159;
constexpr uint32_t kTextGrandMasterPolicy = 3160;
constexpr uint32_t kTextEnterEmail = 3161;
constexpr uint32_t kTextPhoneCue = 3162;
constexpr uint32_t kTextRecoveryLink = 3163;
constexpr uint32_t kTextAccountTitle = 3164;
constexpr uint32_t kTextAccountSubtitle = 3165;
constexpr uint32_t kTextPlusOne = 3215;
constexpr uint32_t kTextNewPinCue = 3240;
constexpr uint32_t kTextVerifyEmail = 3241;
constexpr uint32_t kTextEmailsDiffer = 3242;

// The pages hide their controls by looping over this id range. A new page control needs an id
// inside it, or it stays visible when the page changes.
constexpr int kFirstControl = CPersonalizePinDlg::kNameBox;
constexpr int kLastControl = CPersonalizePinDlg::kPinLimitNotice;

wxString Text(uint32_t id) { return ToWx(LoadText(id)); }

// Host names do not depend on case. The sizes are compared first because std::equal would
// otherwise read past a shorter b; the casts keep tolower defined for negative char values.
bool SameHost(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void Focus(wxWindow* dialog, int id) {
  if (wxWindow* control = FindChild(dialog, id)) control->SetFocus();
}

void Warn(wxWindow* dialog, const std::u16string& text) {
  ShowMessageBox(dialog, ToWx(text), Text(kTextCaption), BoxButtons::Ok, BoxIcon::Warning);
}

// Lines the text takes in the control: its own line breaks, and the lines
// GTK's font wraps to within the control's width.
int WrappedLines(wxWindow* control, const wxString& text) {
  wxClientDC dc(control);
  dc.SetFont(control->GetFont());
  const int width = std::max(1, control->GetSize().x);
  int lines = 0;
  wxString rest = text;
  // With the carriage returns gone, "\r\n" counts as one line break.
  rest.Replace("\r", "");
  // The '\0' turns off wxSplit's escape character, so a backslash in the text does not swallow a
  // separator.
  for (const wxString& paragraph : wxSplit(rest, '\n', '\0')) {
    int used = 0;
    int paragraphLines = 1;
    for (const wxString& word : wxSplit(paragraph, ' ', '\0')) {
      const int w = dc.GetTextExtent(used == 0 ? word : " " + word).x;
      // A word that does not fit starts a new line, measured again without its leading blank. At a
      // width of 100, a word of 60 followed by one of 50 with its blank makes two lines. A first
      // word wider than the control still counts as one line, since used is 0 there.
      if (used > 0 && used + w > width) {
        ++paragraphLines;
        used = dc.GetTextExtent(word).x;
      } else {
        used += w;
      }
    }
    lines += paragraphLines;
  }
  return std::max(lines, 1);
}

}  // namespace

CPersonalizePinDlg::CPersonalizePinDlg(const TokenInfo& info, SecretBuffer* pinOut, bool pinExpired)
    : pinOut_(pinOut), pinExpired_(pinExpired) {
  job_.tokenId = info.tokenId;
  job_.typeLabel = TokenTypeWording(info.typeName);
  tokenIdText_ = FormatTokenId(info.tokenId);
  description_ = Utf8ToWide(info.description);
  // Either a token marked as having no questions or one with at least one question text counts as
  // having holder data; CreateControls then makes the name read-only.
  holderDataSet_ = info.noQuestions || std::any_of(info.questions.begin(), info.questions.end(),
                                                   [](const std::string& q) { return !q.empty(); });
  // An expired PIN forces change mode even if the token does not report itself as personalised.
  // Change mode asks for the old PIN, leaves the name alone and skips both registration and the
  // account page.
  changeMode_ = info.personalized || pinExpired;
  job_.step = kStepPin;
  job_.result = kTokenPcscFailure;
  worker_ = std::make_unique<DialogWorker>(
      [this] { AdvanceProgress(this, kProgressBar, kProgressStep, kProgressRange); },
      [this] { OnWorkerDone(); });
}

CPersonalizePinDlg::~CPersonalizePinDlg() {
  // The worker goes first: its callbacks use this dialog and its thread works on job_, whose PINs
  // are cleared below. The boxes can still be cleared here because the base class destroys the
  // child windows later.
  worker_.reset();
  for (int id : {kOldPinBox, kNewPinBox, kConfirmPinBox}) ClearBox(this, id);
  job_.oldPin.Clear();
  job_.newPin.Clear();
}

void CPersonalizePinDlg::CreateControls() {
  auto make = [this](int id, int kind, const wxString& label, long style, int w, int h) {
    return CreateScaledControl(this, id, kind, label, style, w, h);
  };
  auto edit = [this](int id, const wxString& cue, int limit, long style = 0, int width = kBoxWidth) {
    return CreateEditBox(this, id, cue, limit, width, kRowHeight, style);
  };
  make(kLogo, kPicture, "", 0, kPictureSize, kPictureSize);
  auto* name = edit(kNameBox, Text(kTextNameCue), 64);
  name->ChangeValue(ToWx(description_));
  // A personalised token keeps its holder's name here: renaming takes a
  // security answer, which a token personalised without answers lacks.
  if (holderDataSet_ || changeMode_) {
    name->SetEditable(false);
    // GTK draws a read-only entry as an editable one.
    name->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE));
  }
  edit(kOldPinBox, Text(kTextOldPin), 64, kPasswordStyle);
  edit(kNewPinBox, Text(kTextNewPinCue), 0, kPasswordStyle);
  edit(kConfirmPinBox, Text(kTextConfirmPin), 0, kPasswordStyle);
  // As wide as the text under it: the "hide" wording takes one line so.
  make(kComplexityLink, kLink, Text(kTextShowComplexity), 0, kWideWidth, kRowHeight);
  make(kComplexityText, kStaticText, "", 0, kWideWidth, kRowHeight);
  EnlargeFont(make(kWaitText, kStaticText, Text(kTextJustAMoment), 0, kWideWidth, kRowHeight), 1.3);
  if (auto* gauge = static_cast<wxGauge*>(make(kProgressBar, kProgress, "", 0, kWideWidth, 10))) {
    gauge->SetRange(kProgressRange);
  }
  edit(kEmailBox, Text(kTextEnterEmail), 128);
  edit(kVerifyEmailBox, Text(kTextVerifyEmail), 128);
  edit(kCountryCodeBox, "", 8, 0, kCodeWidth)->ChangeValue(Text(kTextPlusOne));
  edit(kPhoneBox, Text(kTextPhoneCue), 64, 0, kPhoneWidth);
  make(kRecoveryLink, kLink, Text(kTextRecoveryLink), 0, kBoxWidth, kRowHeight);
  make(kPinLimitNotice, kStaticText, ToWx(UsbPinLimitNotice()), 0, kWideWidth, kNoticeHeight);
}

void CPersonalizePinDlg::Initialise() {
  SetTitle(ToWx(LoadText(kTextCaptionFormat, job_.typeLabel, tokenIdText_)));
  // Taken before any page resizes the window, since ResizeForPage computes each height from this
  // value.
  baseClientHeight_ = GetClientSize().y;
  CreateControls();
  if (auto* picture = dynamic_cast<PictureControl*>(FindChild(this, kLogo))) {
    picture->ShowPicture(kPictureId, wxSize(kPictureSize, kPictureSize));
  }
  ShowAt(this, kLogo, ScaleX(this, kPictureLeft), ScaleY(this, kFirstRow));
  header_.title = ToWx(LoadText(kTextTitle, job_.typeLabel));
  header_.subtitle = Text(changeMode_ ? kTextChangePin : kTextSetupPin);
  header_.Create(this);
  footer_.Create(this);
  Bind(wxEVT_BUTTON, &CPersonalizePinDlg::OnButton, this);
  Bind(EVT_NR_LINK, &CPersonalizePinDlg::OnLink, this);
  ShowPinPage();
}

void CPersonalizePinDlg::SetHeader(const std::u16string& title, const std::u16string& subtitle) {
  for (auto [id, text] : {std::pair{kHeaderTitle, &title}, std::pair{kHeaderText, &subtitle}}) {
    if (wxWindow* control = header_.FindWindow(id)) {
      control->Hide();
      control->SetLabel(ToWx(*text));
      control->Show();
    }
  }
}

// The height is set from the base, not added to the current one, so going back to a page does not
// make the window grow again. growth is in 96 dpi units and gets scaled; extraPixels is added as
// it is.
void CPersonalizePinDlg::ResizeForPage(int growth, int extraPixels) {
  SetClientSize(GetClientSize().x, baseClientHeight_ + ScaleY(this, growth) + extraPixels);
  footer_.Dock();
  Refresh();
}

// Also shown again after a failed run, so it rebuilds the whole layout. For a first setup without
// notice or complexity text, the boxes sit at 80, 108 and 136, and growth is 136 + 28 - 50 = 114.
void CPersonalizePinDlg::ShowPinPage() {
  for (int id = kFirstControl; id <= kLastControl; ++id) {
    if (wxWindow* control = FindChild(this, id)) control->Hide();
  }
  const int x = kColumn;
  int y = kFirstRow;
  const int pitch = changeMode_ ? 26 : 28;
  auto at = [this](int id, int left, int top) { ShowAt(this, id, ScaleX(this, left), ScaleY(this, top)); };
  at(kNameBox, x, y);
  if (changeMode_) {
    y += 26;
    at(kOldPinBox, x, y);
  }
  y += pitch;
  at(kNewPinBox, x, y);
  y += pitch;
  at(kConfirmPinBox, x, y);
  // Where the policy allows longer PINs than the token takes, say so here.
  if (!FindChild(this, kPinLimitNotice)->GetLabel().empty()) {
    at(kPinLimitNotice, x, y + pitch);
    // Moves y down by 32, so that the complexity rows and the growth below make room for the
    // notice.
    y += kNoticeHeight + 4;
  }
  int growth;
  const std::u16string complexity = ReadPolicyTextW(kPolicyPinComplexityMessage);
  if (!complexity.empty()) {
    wxWindow* link = FindChild(this, kComplexityLink);
    link->SetLabel(Text(kTextShowComplexity));
    at(kComplexityLink, x, y + pitch);
    wxWindow* text = FindChild(this, kComplexityText);
    text->SetLabel(ToWx(complexity));
    // The text is placed but stays hidden, and growth leaves its height out; OnComplexityLink adds
    // that height when it shows the text. In change mode without the notice, y is 158 here, the
    // text goes to 202 and growth is 152.
    text->Move(ScaleX(this, x), ScaleY(this, y + 2 * pitch - 8));
    growth = y + 2 * pitch - 58;
  } else {
    growth = y + pitch - 50;
  }
  SetHeader(LoadText(kTextTitle, job_.typeLabel), LoadText(changeMode_ ? kTextChangePin : kTextSetupPin));
  // Focus goes to the first box the holder has to fill: the old PIN for a change, the new PIN if
  // the token already has a name, otherwise the name.
  const int first = changeMode_ ? kOldPinBox : !description_.empty() ? kNewPinBox : kNameBox;
  ResizeForPage(growth, FocusWithLabel(this, first));
}

void CPersonalizePinDlg::ShowProgressPage() {
  for (int id = kFirstControl; id <= kLastControl; ++id) {
    if (wxWindow* control = FindChild(this, id)) control->Hide();
  }
  // The focus label is not reached by the id loop above and has to be hidden separately.
  if (wxWindow* label = FocusLabel(this)) label->Hide();
  ShowAt(this, kWaitText, ScaleX(this, kColumn), ScaleY(this, 84));
  if (auto* gauge = dynamic_cast<wxGauge*>(FindChild(this, kProgressBar))) {
    gauge->SetRange(kProgressRange);
    gauge->SetValue(0);
  }
  ShowAt(this, kProgressBar, ScaleX(this, kColumn), ScaleY(this, 112));
  ResizeForPage(90);
  // OK is disabled while the run lasts and enabled again by OnWorkerDone or ShowAccountPage.
  // Cancel stays enabled, because its disabled state is what marks a cancelled run.
  if (wxWindow* ok = FindWindow(kFooterOk)) ok->Disable();
}

void CPersonalizePinDlg::ShowAccountPage() {
  for (int id = kFirstControl; id <= kLastControl; ++id) {
    if (wxWindow* control = FindChild(this, id)) control->Hide();
  }
  auto at = [this](int id, int left, int top) { ShowAt(this, id, ScaleX(this, left), ScaleY(this, top)); };
  at(kEmailBox, kColumn, 80);
  at(kVerifyEmailBox, kColumn, 108);
  at(kCountryCodeBox, kColumn, 136);
  at(kPhoneBox, kPhoneLeft, 136);
  // Why the holder is asked: the page on credential recovery.
  at(kRecoveryLink, kColumn, 166);
  SetHeader(LoadText(kTextAccountTitle), LoadText(kTextAccountSubtitle));
  if (wxWindow* ok = FindWindow(kFooterOk)) ok->Enable();
  // The growth is 104 + 24 = 128, the second part being the room for the recovery link under the
  // phone row.
  ResizeForPage(104 + kRecoveryLinkRoom, FocusWithLabel(this, kEmailBox));
}

void CPersonalizePinDlg::OnComplexityLink() {
  wxWindow* text = FindChild(this, kComplexityText);
  wxWindow* link = FindChild(this, kComplexityLink);
  if (!text || !link) return;
  // Computed the same way for showing and hiding, from the same text and width, so hiding takes
  // off exactly what showing added. Three lines give 14 * 3 = 42 before scaling.
  const int h = ScaleY(this, kComplexityLineHeight * WrappedLines(text, text->GetLabel()));
  text->SetSize(text->GetSize().x, h);
  const wxSize client = GetClientSize();
  if (text->IsShown()) {
    text->Hide();
    SetClientSize(client.x, client.y - h);
    link->SetLabel(Text(kTextShowComplexity));
  } else {
    text->Show();
    SetClientSize(client.x, client.y + h);
    link->SetLabel(Text(kTextHideComplexity));
  }
  link->Hide();
  link->Show();
  footer_.Dock();
  Refresh();
}

void CPersonalizePinDlg::OnRecoveryInfoLink() {
  (void)OpenWebAddress(WideToUtf8(LoadText(kTextRecoveryPage)) + "?id=" + tokenIdText_);
}

void CPersonalizePinDlg::OnLink(LinkEvent& event) {
  if (event.GetId() == kComplexityLink) OnComplexityLink();
  else if (event.GetId() == kRecoveryLink) OnRecoveryInfoLink();
  else event.Skip();
}

void CPersonalizePinDlg::OnButton(wxCommandEvent& event) {
  switch (event.GetId()) {
    case kFooterOk:
      // A second start would overwrite job_ while the thread is using it.
      if (WorkerRunning()) return;
      // OnNext returns true only after it has started the worker; on false the page stays as it is
      // for the holder to correct.
      if (OnNext()) ShowProgressPage();
      break;
    case kFooterCancel:
      if (WorkerRunning()) {
        // The run ends first; the timer then ends the dialog.
        if (wxWindow* cancel = FindWindow(kFooterCancel)) cancel->Disable();
      } else {
        // Once the PIN is set the holder keeps it: leaving the account page
        // is not a cancelled personalisation.
        EndWith(personalised_ ? kResultOk : kResultCancel);
      }
      break;
    default:
      event.Skip();
  }
}

bool CPersonalizePinDlg::OnNext() {
  return job_.step == kStepPin ? OnNextPinPage() : OnNextAccountPage();
}

// Reads the boxes into job_, checks the new PIN, settles registration and then starts the run.
// False means nothing was started and the page remains.
bool CPersonalizePinDlg::OnNextPinPage() {
  // In change mode the name stays empty, and the personalisation request is sent without one.
  job_.holderName.clear();
  if (!changeMode_) {
    job_.holderName = ReadField(this, kNameBox);
    if (job_.holderName.empty()) return false;
  }
  job_.oldPin.Clear();
  if (changeMode_ && !ReadSecretField(this, kOldPinBox, job_.oldPin)) return false;
  if (!ReadSecretField(this, kNewPinBox, job_.newPin)) return false;
  SecretBuffer confirmation;
  if (!ReadSecretField(this, kConfirmPinBox, confirmation)) return false;

  std::u16string message;
  // The two further checks apply only to a PIN that passes the policy. Reusing the old PIN is
  // refused only when it had expired; a voluntary change may keep it.
  if (CheckPinPolicy(job_.newPin.view(), &message)) {
    if (pinExpired_ && job_.newPin.view() == job_.oldPin.view()) message = LoadText(kTextSamePin);
    else if (job_.newPin.view() != confirmation.view()) message = LoadText(kTextPinsDiffer);
  }
  confirmation.Clear();
  if (!message.empty()) {
    job_.newPin.Clear();
    Warn(this, message);
    // Only the new PIN and its confirmation are emptied, so the old PIN need not be typed again.
    ClearBox(this, kNewPinBox);
    ClearBox(this, kConfirmPinBox);
    Focus(this, kNewPinBox);
    return false;
  }

  const std::string policyServer = ReadPolicyText(kPolicyManagementServer);
  // A server set by policy takes precedence over the default one. DecideRegistration later
  // compares this host with the default to decide whether to offer registration.
  job_.serverHost = policyServer.empty() ? WideToUtf8(LoadText(kTextDefaultServer)) : policyServer;
  job_.serverPort = static_cast<int>(ReadPolicyNumber(kPolicyManagementServerPort, kDefaultManagementServerPort));
  job_.registrationPolicy.clear();
  // A PIN change never registers; nor does a machine whose policy turns
  // management by a Master off.
  const std::optional<uint32_t> management = FindPolicyNumber(kPolicyMasterTokenManagement);
  if (!changeMode_ && !(management && *management == 0) && !DecideRegistration()) {
    job_.newPin.Clear();
    return false;
  }
  StartWorker();
  return true;
}

// True means go on, either with job_.registrationPolicy filled, which makes the worker register
// the token, or with it empty, which leaves the token unregistered. False keeps the holder on the
// PIN page, after an error or a declined question.
bool CPersonalizePinDlg::DecideRegistration() {
  TokenInfo probe;
  {
    wxBusyCursor wait;
    // A token object of its own, limited to this block, so that it is gone before a question is
    // shown and before the worker selects the token through job_.token.
    NrUsbToken temporary;
    job_.result = temporary.SelectToken(job_.tokenId);
    if (job_.result == kTokenOk) temporary.GetTokenInfo(probe, kInfoDescription | kInfoRegistration);
  }
  if (job_.result != kTokenOk) {
    job_.registrationResult = 0;
    (void)ReportWorkerResult();
    return false;
  }
  // These tokens go on without a question and without registration: unreadable info, already
  // personalised or registered, or a GrandMaster.
  if (!probe.valid || probe.personalized || probe.registered || probe.type == kTokenTypeGrandMaster) return true;

  const bool master = probe.type == kTokenTypeMaster;
  job_.registrationPolicy = ReadPolicyText(master ? kPolicyMasterRegistrationPolicy : kPolicyRegistrationPolicy);
  // A policy value answers the question in advance, so the holder is not asked.
  if (!job_.registrationPolicy.empty()) return true;

  const wxString caption = Text(kTextCaption);
  // The built-in registration policy is offered only with the default server. With any other host
  // the holder goes straight to the stand-alone question.
  if (SameHost(job_.serverHost, WideToUtf8(LoadText(kTextDefaultServer)))) {
    const wxString offer =
        ToWx(LoadText(master ? kTextRegisterToGrandMaster : kTextRegisterToMaster, job_.typeLabel));
    switch (ShowMessageBox(this, offer, caption, BoxButtons::YesNoCancel, BoxIcon::Information)) {
      case BoxAnswer::Yes:
        job_.registrationPolicy = WideToUtf8(LoadText(master ? kTextGrandMasterPolicy : kTextMasterPolicy));
        return true;
      // No leads on to the stand-alone question below, while Cancel or closing the box returns to
      // the page.
      case BoxAnswer::No:
        break;
      default:
        return false;
    }
  }
  const wxString standAlone = ToWx(LoadText(kTextStandAlone, job_.typeLabel));
  return ShowMessageBox(this, standAlone, caption, BoxButtons::YesNo, BoxIcon::Warning) == BoxAnswer::Yes;
}

bool CPersonalizePinDlg::OnNextAccountPage() {
  std::string email = ReadField(this, kEmailBox);
  if (email.empty()) return false;
  std::string verify = ReadField(this, kVerifyEmailBox);
  if (verify.empty()) return false;
  if (verify != email) {
    Warn(this, LoadText(kTextEmailsDiffer));
    ClearBox(this, kEmailBox);
    ClearBox(this, kVerifyEmailBox);
    Focus(this, kEmailBox);
    return false;
  }
  std::string phone = ReadField(this, kPhoneBox);
  if (phone.empty()) return false;
  // Read directly from the control because an empty country code is allowed here, unlike the other
  // boxes, where an empty value stops the page.
  std::string code = static_cast<wxTextCtrl*>(FindChild(this, kCountryCodeBox))->GetValue().utf8_string();
  // An empty code or "+1" leaves the number as typed. With code "44" and number "20 1234", the
  // stored phone becomes "+44 20 1234".
  if (!code.empty() && code != "+1") {
    if (code[0] != '+') code.insert(code.begin(), '+');
    phone = code + " " + phone;
  }
  job_.email = std::move(email);
  job_.phone = std::move(phone);
  StartWorker();
  return true;
}

void CPersonalizePinDlg::StartWorker() {
  worker_->Start([this] { WorkerThread(); });
}

// Runs on the worker's thread, so it works on job_ alone and touches no control;
// ReportWorkerResult turns the results into messages afterwards. The step decides between setting
// the PIN and writing the contact data.
void CPersonalizePinDlg::WorkerThread() {
  PinDialogJob& job = job_;
  job.registrationResult = 0;
  NrUsbToken& token = job.token;
  if (job.step == kStepPin) {
    job.result = token.SelectToken(job.tokenId);
    // Returning here and after a failed registration comes before BeginSession, so there is no
    // session to end.
    if (job.result != kTokenOk) return;
    if (!job.registrationPolicy.empty()) {
      job.registrationResult =
          RequestRegistrationPolicy(token, job.registrationPolicy, job.serverHost, job.serverPort);
      // result stays kTokenOk here, and the non-zero registrationResult alone marks the failure.
      // Registration comes before personalisation, so the PIN has not been changed yet and the
      // holder can try again.
      if (job.registrationResult != 0) return;
    }
    (void)token.BeginSession(0);
    job.retriesLeft = 10;
    job.result = kTokenOk;
    // Without an old PIN, as in a first setup, verification is skipped and the kTokenOk set above
    // lets personalisation proceed.
    if (!job.oldPin.empty()) job.result = token.VerifyPin(job.oldPin, &job.retriesLeft);
    if (job.result == kTokenOk) {
      PersonalizeRequest request;
      // A copy, because job_.newPin is needed again: the account step verifies with it and
      // OnWorkerDone hands it to the caller.
      request.pin = job.newPin.Clone();
      request.name = job.holderName;
      job.result = token.Personalize(request);
      WipeText(request.name);
    }
    (void)token.EndSession();
  } else if (job.step == kStepAccount) {
    (void)token.BeginSession(0);
    // The PIN step closed its session, so this new one has to verify the PIN again before anything
    // is written.
    job.result = token.VerifyPin(job.newPin, &job.retriesLeft);
    if (job.result == kTokenOk) {
      // Name and PIN are on the token since the PIN page. A full
      // personalisation would need a security answer, which a token
      // personalised without answers does not have: the contact texts take
      // the PIN only.
      job.result = token.WriteContactTexts(job.email, job.phone);
      if (job.result == kTokenOk) job.result = token.VerifyPin(job.newPin);
    }
    (void)token.EndSession();
  }
}

// Returns 0 without a message when both results are good. Otherwise it warns the holder and
// returns the token result, or the registration result if the token itself reported no error.
int64_t CPersonalizePinDlg::ReportWorkerResult() {
  const TokenResult result = job_.result;
  if (result == kTokenOk && job_.registrationResult == 0) return 0;
  std::u16string text;
  int64_t outcome = result;
  if (result == kTokenOk) {
    text = LoadText(kTextPolicyFailed, job_.typeLabel);
    outcome = job_.registrationResult;
  } else if (result == kTokenPcscFailure) {
    text = LoadText(kTextTokenGone);
  } else if (result == kTokenMethodBlocked) {
    text = LoadText(kTextPinBlocked);
  } else if (result == kTokenVerifyFailed) {
    ClearBox(this, kOldPinBox);
    Focus(this, kOldPinBox);
    // Exactly 1 and 0 tries have texts of their own; any other count, 5 for example, is put into
    // the general wording.
    if (job_.retriesLeft == 1) text = LoadText(kTextOneTryLeft);
    else if (job_.retriesLeft == 0) text = LoadText(kTextPinNowBlocked);
    else text = LoadText(kTextTriesLeft, job_.retriesLeft);
  } else {
    text = LoadText(kTextTokenError);
  }
  Warn(this, text);
  return outcome;
}

void CPersonalizePinDlg::OnWorkerDone() {
  wxWindow* cancel = FindWindow(kFooterCancel);
  const bool cancelled = cancel && !cancel->IsEnabled();
  const bool succeeded = job_.result == kTokenOk && job_.registrationResult == 0;
  // Set before the cancel check, because a PIN written during a cancelled run has still replaced
  // the old one, and the dialog must then end with OK.
  if (job_.step == kStepPin && succeeded) personalised_ = true;
  // A cancelled run ends without a message, even if it failed.
  if (cancelled) {
    // A PIN that was set is handed out even when the holder cancelled
    // during the run: the token no longer takes the old one.
    if (personalised_ && pinOut_) *pinOut_ = job_.newPin.Clone();
    EndWith(personalised_ ? kResultOk : kResultCancel);
    return;
  }
  // The step moves on only after success, so a failed run brings its own page back.
  if (ReportWorkerResult() == 0) ++job_.step;
  if (job_.step == kStepPin) {
    ShowPinPage();
  } else if (job_.step == kStepAccount) {
    if (pinOut_) *pinOut_ = job_.newPin.Clone();
    const std::optional<uint32_t> skip = FindPolicyNumber(kPolicySkipRecoverySetup);
    // The account page belongs to a first setup only, and a non-zero policy value skips it there
    // as well.
    if (changeMode_ || (skip && *skip != 0)) {
      EndWith(kResultOk);
    } else {
      ShowAccountPage();
    }
  } else {
    EndWith(kResultOk);
  }
  // The progress page disabled OK, so it is enabled again here for a PIN page that is shown once
  // more.
  if (wxWindow* ok = FindWindow(kFooterOk)) ok->Enable();
}

// When the dialog is not modal, the end is queued with CallAfter and happens in a later pass of
// the event loop.
void CPersonalizePinDlg::EndWith(int result) {
  if (IsModal()) EndDialog(result);
  else CallAfter([this, result] { EndDialog(result); });
}

}  // namespace Norvane
