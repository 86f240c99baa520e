#include "ui/soft_token_dialog/soft_token_dialog.h"

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/gauge.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <cctype>

#include "core/token/codec/text.h"
#include "platform/web_link.h"
#include "ui/portal/country_list.h"
#include "ui/portal/portal_client.h"
#include "ui/soft_token_dialog/soft_token_query.h"
#include "ui/texts/texts.h"

namespace Norvane {
namespace {

constexpr int kPictureSize = 48;
constexpr int kPictureLeft = 35;
constexpr int kColumnOffset = 65;
constexpr int kFirstRowTop = 103;
constexpr int kBusyTextOffset = 8;
// GTK's entries pad more than the Windows edit control: the dialling-code
// box is wider than the Windows one so that "+49" and its cue show whole,
// and the phone box gives up the same width; the row ends where it did.
constexpr int kCodeWidth = 56;
constexpr int kPhoneOffset = 62;
constexpr int kPhoneWidth = 213;
// Texts that wrap to one line more in this font than in the Windows one.
constexpr int kEmailNoticeHeight = 54;
constexpr int kTermsHeight = 28;
constexpr int kRowGap = 10;
constexpr int kRadioGap = 8;
constexpr int kProgressRange = 1000;
constexpr int kProgressStep = 10;
constexpr int kStepLogo = 3219;

// Texts of the string table.
constexpr uint32_t kTextPinsDiffer = 3112;
constexpr uint32_t kTextConfirmPin = 3128;
constexpr uint32_t kTextNameCue = 3129;
constexpr uint32_t kTextOldPin = 3130;
constexpr uint32_t kTextJustAMoment = 3152;
constexpr uint32_t kTextNorvane = 3153;
constexpr uint32_t kTextEnterEmail = 3161;
constexpr uint32_t kTextChangeUser = 3181;
constexpr uint32_t kTextVoiceCall = 3187;
constexpr uint32_t kTextTextMessage = 3188;
constexpr uint32_t kTextEmailSent = 3189;
constexpr uint32_t kTextEmailLink = 3190;
constexpr uint32_t kTextDevice = 3193;
constexpr uint32_t kTextSecureSignIn = 3194;
constexpr uint32_t kTextNewUser = 3196;
constexpr uint32_t kTextCompletePhone = 3197;
constexpr uint32_t kTextPhoneCue = 3198;
constexpr uint32_t kTextVisitWebsite = 3199;
constexpr uint32_t kTextCodeCue = 3201;
constexpr uint32_t kTextRetryLink = 3202;
constexpr uint32_t kTextActivateNow = 3203;
constexpr uint32_t kTextSendCode = 3204;
constexpr uint32_t kTextVerifyCode = 3205;
constexpr uint32_t kTextChangePin = 3211;
constexpr uint32_t kTextMoreVerification = 3212;
constexpr uint32_t kTextTitle = 3213;
constexpr uint32_t kTextPlusOne = 3215;
constexpr uint32_t kTextCodeSent = 3216;
constexpr uint32_t kTextPhoneVerification = 3217;
constexpr uint32_t kTextQuestionVerification = 3218;
constexpr uint32_t kTextVerifyOnThisPc = 3219;
constexpr uint32_t kTextAnswerCue = 3220;
constexpr uint32_t kTextResetPinHeading = 3221;
constexpr uint32_t kTextResetPinNote = 3222;
constexpr uint32_t kTextResetPin = 3223;
constexpr uint32_t kTextCreateId = 3224;
constexpr uint32_t kTextNoAccount = 3225;
constexpr uint32_t kTextEmailVerification = 3226;
constexpr uint32_t kTextCodeToAddress = 3227;
constexpr uint32_t kTextOk = 3229;
constexpr uint32_t kTextTerms = 3230;
constexpr uint32_t kTextQuestionLink = 3233;
constexpr uint32_t kTextPhoneLink = 3234;
constexpr uint32_t kTextNewPinCue = 3240;

bool SameHost(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

wxString Text(uint32_t id) { return ToWx(LoadText(id)); }

void ClearBox(wxWindow* dialog, int id) {
  if (auto* box = dynamic_cast<wxTextEntry*>(FindChild(dialog, id))) box->ChangeValue(wxString());
}

}  // namespace

CAddSoftTokenDlg::CAddSoftTokenDlg(NrvConnection& connection) : connection_(connection) {
  haveServer_ = DefaultVaultServer(server_);
  messageSink_ = {reinterpret_cast<uintptr_t>(&serverMessage_), &StoreServerMessage};
  previousSink_ = connection_.messageSink;
  connection_.messageSink = &messageSink_;
  worker_ = std::make_unique<DialogWorker>(
      [this] {
        if (auto* gauge = dynamic_cast<wxGauge*>(FindChild(this, kProgressBar))) {
          const int next = gauge->GetValue() + kProgressStep;
          gauge->SetValue(next > kProgressRange ? 0 : next);
        }
      },
      [this] {
        wxWindow* cancel = FindWindow(kFooterCancel);
        if (cancel && !cancel->IsEnabled()) {
          EndWith(kResultCancel);
          return;
        }
        if (wxWindow* ok = FindWindow(kFooterOk)) ok->Enable();
        OnWorkerDone();
      });
}

CAddSoftTokenDlg::CAddSoftTokenDlg(NrvConnection& connection, const SoftTokenSummary& token, bool resetPin,
                                   const PortalFields* status)
    : CAddSoftTokenDlg(connection) {
  tokenIdText_ = SoftTokenIdText(token.tokenId);
  accountEmail_ = token.account;
  // Without a configured portal server no stored soft token is the portal's.
  otherServer_ = !haveServer_ || !SameHost(token.serverHost, server_.host);
  currentStep_ = resetPin ? kStepResetPin : kStepChangePin;
  if (status && status->Contains("Status")) {
    exchangeFields_ = *status;
    if (auto encData = status->Find("EncData")) keptFields_.Set("EncData", *encData);
    statusGiven_ = true;
  }
}

CAddSoftTokenDlg::~CAddSoftTokenDlg() {
  worker_.reset();
  for (int id : {kAnswerBox, kOldPinBox, kNewPinBox, kConfirmPinBox}) ClearBox(this, id);
  connection_.messageSink = previousSink_;
}

void CAddSoftTokenDlg::CreateControls() {
  auto text = [this](int id, int kind, const wxString& label, long style, int w, int h) {
    return CreateScaledControl(this, id, kind, label, style, w, h);
  };
  auto edit = [&](int id, const wxString& cue, int limit, long style = 0) {
    auto* box = static_cast<wxTextCtrl*>(text(id, kEdit, "", style, 275, 21));
    if (!cue.empty()) box->SetHint(cue);
    if (limit > 0) box->SetMaxLength(limit);
  };
  if (auto* picture = static_cast<PictureControl*>(text(kStepPicture, kPicture, "", 0, kPictureSize, kPictureSize))) {
    picture->ShowPicture(kStepLogo, wxSize(kPictureSize, kPictureSize));
  }
  EnlargeFont(text(kBusyText, kStaticText, "", 0, 304, 21), 1.3);
  EnlargeFont(text(kExplanation, kStaticText, "", 0, 275, 36), 1.2);
  EnlargeFont(text(kEmailNotice, kStaticText, "", 0, 275, kEmailNoticeHeight), 1.2);
  EnlargeFont(text(kAccountNotice, kStaticText, "", 0, 275, 54), 1.2);
  edit(kNameBox, Text(kTextNameCue), 64);
  edit(kEmailBox, Text(kTextEnterEmail), 128);
  text(kCountryBox, kDropDownList, "", 0, 275, 21);
  auto* code = static_cast<wxTextCtrl*>(text(kCountryCodeBox, kEdit, "", 0, kCodeWidth, 21));
  code->SetHint("Code");
  auto* phone = static_cast<wxTextCtrl*>(text(kPhoneBox, kEdit, "", 0, kPhoneWidth, 21));
  phone->SetHint(Text(kTextPhoneCue));
  phone->SetMaxLength(64);
  text(kQuestionBox, kComboBox, "", 0, 275, 21);
  edit(kAnswerBox, Text(kTextAnswerCue), 256, kPasswordStyle);
  edit(kOldPinBox, Text(kTextOldPin), 64, kPasswordStyle);
  edit(kNewPinBox, Text(kTextNewPinCue), 0, kPasswordStyle);
  edit(kConfirmPinBox, Text(kTextConfirmPin), 0, kPasswordStyle);
  if (auto* gauge = static_cast<wxGauge*>(text(kProgressBar, kProgress, "", 0, 304, 10))) gauge->SetRange(kProgressRange);
  edit(kCodeBox, Text(kTextCodeCue), 0);
  const wxSize radioSize(ScaleX(this, 275), ScaleY(this, 21));
  for (auto [id, label, style] : {std::tuple{kVoiceRadio, kTextVoiceCall, long{wxRB_GROUP}},
                                  std::tuple{kSmsRadio, kTextTextMessage, 0L}}) {
    auto* radio = new wxRadioButton(this, id, Text(label), wxPoint(0, 0), radioSize, style);
    radio->SetFont(GetFont());
    radio->Hide();
  }
  static_cast<wxRadioButton*>(FindChild(this, kVoiceRadio))->SetValue(true);
  text(kRetryLink, kLink, Text(kTextRetryLink), 0, 275, 14);
  text(kPhoneLink, kLink, Text(kTextPhoneLink), 0, 275, 14);
  text(kQuestionLink, kLink, Text(kTextQuestionLink), 0, 275, 14);
  text(kEmailLink, kLink, Text(kTextEmailLink), 0, 275, 14);
  text(kTermsLink, kLink, Text(kTextTerms), 0, 275, kTermsHeight);
  ClearBox(this, kNameBox);
  ClearBox(this, kCountryCodeBox);
  static_cast<wxTextCtrl*>(FindChild(this, kEmailBox))->ChangeValue(wxString::FromUTF8(accountEmail_));
}

void CAddSoftTokenDlg::Initialise() {
  CreateControls();
  header_.Create(this);
  if (footer_.Create(this)) {
    wxWindow* changeUser = footer_.FindWindow(kFooterButton1);
    changeUser->SetLabel(Text(kTextChangeUser));
    changeUser->Show();
  }
  Bind(wxEVT_BUTTON, &CAddSoftTokenDlg::OnButton, this);
  Bind(EVT_NR_LINK, &CAddSoftTokenDlg::OnLink, this);
  Bind(wxEVT_COMBOBOX, [this](wxCommandEvent&) { OnQuestionChanged(); }, kQuestionBox);
  Bind(wxEVT_TEXT, [this](wxCommandEvent&) { OnQuestionChanged(); }, kQuestionBox);
  Bind(wxEVT_COMBOBOX, [this](wxCommandEvent&) { FillCountryCode(this, kCountryBox, kCountryCodeBox); },
       kCountryBox);

  if (tokenIdText_.empty()) {
    ShowStep(kStepNewToken);
  } else if (statusGiven_) {
    const PortalFields status = exchangeFields_;
    HandleTokenStatus(status);
    // A status that ends the dialog still leaves a view to show until then.
    if (!viewShown_) ShowStep(currentStep_);
  } else {
    ShowStep(currentStep_);
  }
}

void CAddSoftTokenDlg::SetText(int id, const std::u16string& text) {
  if (wxWindow* control = FindChild(this, id)) control->SetLabel(ToWx(text));
}

bool CAddSoftTokenDlg::AnswerBoxWanted() const {
  auto* questions = dynamic_cast<wxComboBox*>(FindChild(this, kQuestionBox));
  return questions && questions->GetSelection() != 0;
}

void CAddSoftTokenDlg::ShowStep(int step) {
  for (int id = kBusyText; id <= kTermsLink; ++id) {
    if (wxWindow* control = FindChild(this, id)) control->Hide();
  }
  ShowAt(this, kStepPicture, ScaleX(this, kPictureLeft), ScaleY(this, kFirstRowTop));
  SetTitle(ToWx(LoadText(kTextTitle, accountEmail_)));
  wxWindow* headerText = header_.FindWindow(kHeaderText);
  if (headerText) headerText->Hide();
  wxWindow* ok = FindWindow(kFooterOk);
  wxWindow* changeUser = FindWindow(kFooterButton1);
  if (ok) ok->Enable();
  if (changeUser) changeUser->Enable();

  const int left = ScaleX(this, kPictureLeft) + ScaleX(this, kColumnOffset);
  const int top = ScaleY(this, kFirstRowTop);
  int last = 0;
  // Under the previous control (or first at the column's top).
  auto place = [&](int id, int gap = kRowGap) {
    if (last == 0) {
      ShowAt(this, id, left, top);
    } else {
      const wxRect row = PlaceBelow(this, last, gap);
      ShowAt(this, id, row.x, row.y);
    }
    last = id;
  };
  // The row under `above` at the column's left edge.
  auto placeAtLeft = [&](int id, int above, int gap = kRowGap) {
    ShowAt(this, id, left, PlaceBelow(this, above, gap).y);
    last = id;
  };
  // The country code and the phone number side by side.
  auto phoneRow = [&] {
    place(kCountryCodeBox);
    const wxRect code = FindChild(this, kCountryCodeBox)->GetRect();
    ShowAt(this, kPhoneBox, code.x + ScaleX(this, kPhoneOffset), code.y);
    last = kPhoneBox;
  };
  auto setHeader = [&](uint32_t id) {
    if (headerText) headerText->SetLabel(Text(id));
  };
  auto textOf = [&](int id) { return dynamic_cast<wxTextEntry*>(FindChild(this, id)); };
  auto focus = [&](int id) {
    if (wxWindow* control = FindChild(this, id)) control->SetFocus();
  };
  const bool phoneTest = keptFields_.Get("PhoneTest") == "1";
  const bool emailTest = keptFields_.Get("EmailTest") == "1";
  const std::string questionText(keptFields_.Get("QuestionText"));
  uint32_t okText = kTextOk;
  int focusId = 0;

  switch (step) {
    case kStepBusy: {
      SetText(kBusyText, LoadText(kTextJustAMoment));
      ShowAt(this, kBusyText, left, top + ScaleY(this, kBusyTextOffset));
      last = kBusyText;
      if (auto* gauge = dynamic_cast<wxGauge*>(FindChild(this, kProgressBar))) {
        gauge->SetRange(kProgressRange);
        gauge->SetValue(0);
      }
      place(kProgressBar, 0);
      if (ok) ok->Disable();
      if (changeUser) changeUser->Disable();
      okText = 0;
      break;
    }
    case kStepChangePin:
      setHeader(kTextChangePin);
      textOf(kEmailBox)->ChangeValue(wxString::FromUTF8(accountEmail_));
      static_cast<wxTextCtrl*>(FindChild(this, kEmailBox))->SetEditable(false);
      place(kEmailBox);
      ClearBox(this, kOldPinBox);
      place(kOldPinBox);
      place(kNewPinBox);
      place(kConfirmPinBox);
      focusId = kOldPinBox;
      break;
    case kStepNewToken:
      setHeader(kTextNewUser);
      SetTitle(Text(kTextSecureSignIn));
      place(kEmailBox);
      place(kNewPinBox);
      place(kConfirmPinBox);
      focusId = kEmailBox;
      break;
    case kStepResetPin:
      setHeader(kTextResetPinHeading);
      SetText(kExplanation, LoadText(kTextResetPinNote));
      place(kExplanation);
      place(kNewPinBox);
      place(kConfirmPinBox);
      okText = kTextResetPin;
      focusId = kNewPinBox;
      break;
    case kStepCreateAccount: {
      setHeader(kTextCreateId);
      SetText(kAccountNotice, LoadText(kTextNoAccount));
      place(kAccountNotice);
      place(kNameBox);
      place(kEmailBox);
      place(kCountryBox);
      phoneRow();
      placeAtLeft(kQuestionBox, kPhoneBox);
      const bool answer = AnswerBoxWanted();
      if (answer) {
        ClearBox(this, kAnswerBox);
        place(kAnswerBox);
      }
      place(kTermsLink);
      if (!answer) focusId = kNameBox;
      break;
    }
    case kStepPhone:
      setHeader(kTextPhoneVerification);
      SetText(kExplanation, LoadText(kTextCompletePhone));
      place(kExplanation);
      textOf(kCountryCodeBox)->ChangeValue(Text(kTextPlusOne));
      phoneRow();
      placeAtLeft(kVoiceRadio, kPhoneBox);
      place(kSmsRadio, kRadioGap);
      if (!questionText.empty()) place(kQuestionLink);
      if (emailTest) place(kEmailLink);
      okText = kTextSendCode;
      focusId = kPhoneBox;
      break;
    case kStepPhoneCode:
    case kStepEmailCode:
      setHeader(step == kStepPhoneCode ? kTextPhoneVerification : kTextEmailVerification);
      SetText(kExplanation, LoadText(step == kStepPhoneCode ? kTextCodeSent : kTextEmailSent));
      place(kExplanation);
      ClearBox(this, kCodeBox);
      place(kCodeBox);
      place(kRetryLink);
      okText = kTextVerifyCode;
      focusId = kCodeBox;
      break;
    case kStepQuestion:
      setHeader(kTextQuestionVerification);
      SetText(kExplanation, LoadText(kTextVerifyOnThisPc));
      place(kExplanation);
      SetText(kBusyText, Utf8ToWide(questionText));
      place(kBusyText);
      ClearBox(this, kAnswerBox);
      place(kAnswerBox);
      if (phoneTest) place(kPhoneLink);
      if (emailTest) place(kEmailLink);
      focusId = kAnswerBox;
      break;
    case kStepEmail:
      setHeader(kTextEmailVerification);
      SetText(kExplanation, LoadText(kTextVerifyOnThisPc));
      place(kExplanation);
      SetText(kEmailNotice, LoadText(kTextCodeToAddress, accountEmail_));
      place(kEmailNotice);
      if (phoneTest) place(kPhoneLink);
      if (!questionText.empty()) place(kQuestionLink);
      okText = kTextSendCode;
      break;
    case kStepRecovery:
      setHeader(kTextMoreVerification);
      SetText(kBusyText, LoadText(kTextNorvane) + u" - " + Utf8ToWide(accountEmail_));
      place(kBusyText);
      SetText(kEmailNotice, LoadText(kTextVisitWebsite));
      place(kEmailNotice);
      okText = kTextActivateNow;
      break;
    default:
      break;
  }

  if (okText != 0 && ok) ok->SetLabel(Text(okText));
  if (focusId != 0) focus(focusId);
  if (step != kStepBusy && last != 0) FitDialogHeight(this, last);
  if (headerText) headerText->Show();
  if (step != kStepBusy) currentStep_ = step;
  viewShown_ = true;
  Refresh();
}

bool CAddSoftTokenDlg::ReadNewPins(SecretBuffer& pin) {
  SecretBuffer confirmation;
  if (!ReadSecretField(this, kNewPinBox, pin)) return false;
  if (!ReadSecretField(this, kConfirmPinBox, confirmation)) return false;
  if (pin.view() == confirmation.view()) return true;
  pin.Clear();
  ShowMessageBox(this, Text(kTextPinsDiffer), Text(kTextCaption), BoxButtons::Ok, BoxIcon::Warning);
  ClearBox(this, kNewPinBox);
  ClearBox(this, kConfirmPinBox);
  if (wxWindow* box = FindChild(this, kNewPinBox)) box->SetFocus();
  return false;
}

void CAddSoftTokenDlg::SubmitStep(int step) {
  if (WorkerRunning()) return;
  exchangeFields_.Clear();
  for (std::string_view key : {"EncData", "Trigger"}) {
    if (auto value = keptFields_.Find(key)) exchangeFields_.Set(key, *value);
  }
  keptFields_.Set("softtoken", tokenIdText_);
  keptFields_.Set("email", accountEmail_);
  PortalFields& fields = exchangeFields_;
  // A required input that is empty stops here; ReadField put the focus on it.
  auto require = [&](int id, std::string_view key) {
    std::string value = ReadField(this, id);
    if (value.empty()) return false;
    fields.Set(key, value);
    WipeText(value);
    return true;
  };
  const std::string device = WideToUtf8(LoadText(kTextDevice));

  switch (step) {
    case kStepQuery:
      if (otherServer_) {
        EndWith(kResultOk);
        return;
      }
      break;
    case kStepChangePin:
    case kStepNewToken: {
      if (step == kStepChangePin && !ReadSecretField(this, kOldPinBox, oldPin_)) return;
      const std::string email = ReadField(this, kEmailBox);
      if (email.empty()) return;
      accountEmail_ = email;
      keptFields_.Set("email", email);
      if (!ReadNewPins(newPin_)) return;
      chosenPin_.Assign(newPin_.data(), newPin_.size());
      if (step == kStepNewToken) {
        fields.Set("email", email);
        fields.Set("PINHint", std::to_string(PinHintCode(newPin_.view())));
        fields.Set("device", device);
        fields.Set("device_name", LocalHostName());
        // "ExistingEmails" is added by the worker: listing the store takes
        // the session lock, which the window thread never waits for.
      }
      break;
    }
    case kStepResetPin: {
      SecretBuffer pin;
      if (!ReadNewPins(pin)) return;
      resetPin_.Assign(pin.data(), pin.size());
      chosenPin_.Assign(pin.data(), pin.size());
      fields.Set("email", keptFields_.Get("email"));
      fields.Set("softtoken", keptFields_.Get("softtoken"));
      fields.Set("PINHint", std::to_string(PinHintCode(pin.view())));
      fields.Set("device", device);
      fields.Set("device_name", LocalHostName());
      fields.Set("v", "2");
      // "cnt" is added by the worker (it reads the store under the lock).
      break;
    }
    case kStepCreateAccount:
      if (!require(kNameBox, "name") || !require(kEmailBox, "email") || !require(kCountryCodeBox, "country_code") ||
          !require(kPhoneBox, "phone")) {
        return;
      }
      if (AnswerBoxWanted() && (!require(kQuestionBox, "question") || !require(kAnswerBox, "answer"))) return;
      fields.Set("softtoken", keptFields_.Get("softtoken"));
      break;
    case kStepPhone: {
      if (!require(kCountryCodeBox, "country_code") || !require(kPhoneBox, "Phone")) return;
      const bool voice = static_cast<wxRadioButton*>(FindChild(this, kVoiceRadio))->GetValue();
      fields.Set("VerifyMethod", voice ? "1" : "2");
      fields.Set("softtoken", keptFields_.Get("softtoken"));
      fields.Set("v", "1");
      break;
    }
    case kStepPhoneCode:
      if (!require(kCodeBox, "UserCode")) return;
      fields.Set("softtoken", keptFields_.Get("softtoken"));
      break;
    case kStepQuestion:
      if (!require(kAnswerBox, "Answer")) return;
      fields.Set("softtoken", keptFields_.Get("softtoken"));
      fields.Set("email", accountEmail_);
      break;
    case kStepEmail:
      fields.Set("softtoken", keptFields_.Get("softtoken"));
      fields.Set("email", accountEmail_);
      break;
    case kStepEmailCode:
      fields.Set("email", accountEmail_);
      if (!require(kCodeBox, "UserCode")) return;
      fields.Set("softtoken", keptFields_.Get("softtoken"));
      break;
    case kStepRecovery:
      (void)OpenWebAddress(WideToUtf8(LoadText(kRecoveryPageEntry)) + "?" + tokenIdText_);
      EndWith(kResultCancel);
      return;
    default:
      break;
  }

  ShowStep(kStepBusy);
  runningStep_ = step;
  worker_->Start([this] { WorkerThread(); });
}

void CAddSoftTokenDlg::OnButton(wxCommandEvent& event) {
  switch (event.GetId()) {
    case kFooterOk:
      SubmitStep(currentStep_);
      break;
    case kFooterCancel:
      if (WorkerRunning()) {
        // The run ends first; the timer then ends the dialog.
        if (wxWindow* cancel = FindWindow(kFooterCancel)) cancel->Disable();
      } else {
        EndWith(kResultCancel);
      }
      break;
    case kFooterButton1:
      EndWith(kResultChangeUser);
      break;
    default:
      event.Skip();
  }
}

void CAddSoftTokenDlg::OnLink(LinkEvent& event) {
  switch (event.GetId()) {
    case kRetryLink:
      if (currentStep_ == kStepPhoneCode) ShowStep(kStepPhone);
      else if (currentStep_ == kStepEmailCode) ShowStep(kStepEmail);
      break;
    case kPhoneLink:
      ShowStep(kStepPhone);
      break;
    case kQuestionLink:
      ShowStep(kStepQuestion);
      break;
    case kEmailLink:
      ShowStep(kStepEmail);
      break;
    case kTermsLink:
      if (!event.Href().empty()) (void)OpenWebAddress(WideToUtf8(event.Href()));
      break;
    default:
      event.Skip();
  }
}

void CAddSoftTokenDlg::OnQuestionChanged() {
  if (fillingQuestions_) return;
  wxWindow* answer = FindChild(this, kAnswerBox);
  if (!answer) return;
  if (AnswerBoxWanted() != answer->IsShown()) ShowStep(kStepCreateAccount);
}

void CAddSoftTokenDlg::EndWith(int result) {
  if (IsModal()) {
    EndDialog(result);
  } else {
    // Before the modal loop runs (a status handled while the dialog is
    // made): end as soon as it does.
    CallAfter([this, result] { EndDialog(result); });
  }
}

}  // namespace Norvane
