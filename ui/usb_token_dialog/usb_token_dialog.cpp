#include "ui/usb_token_dialog/usb_token_dialog.h"

#include <wx/combobox.h>
#include <wx/gauge.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>

#include <cstdlib>
#include <tuple>

#include "platform/web_link.h"
#include "ui/dialog_fields/dialog_fields.h"
#include "ui/messages/show_message.h"
#include "ui/portal/country_list.h"
#include "ui/portal/portal_client.h"
#include "ui/texts/texts.h"
#include "ui/usb_token_dialog/usb_token_query.h"

namespace Norvane {
namespace {

constexpr int kTokenInfoFlags = 0x43;  // description, status, configuration, groups

constexpr int kPictureSize = 48;
constexpr int kPictureLeft = 35;
constexpr int kColumnOffset = 65;
constexpr int kFirstRowTop = 103;
constexpr int kBusyTextOffset = 8;
// GTK's entries pad more than the Windows edit control: the dialling-code
// box is wider so that "+44" and its cue show whole, and the phone box
// gives up the same width; the row still ends where it did.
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
constexpr int kStepLogo = 3221;

// Texts of the string table.
constexpr uint32_t kTextNameCue = 3129;
constexpr uint32_t kTextRecoveryPage = 3148;
constexpr uint32_t kTextJustAMoment = 3152;
constexpr uint32_t kTextEnterEmail = 3161;
constexpr uint32_t kTextEnableId = 3164;
constexpr uint32_t kTextVoiceCall = 3187;
constexpr uint32_t kTextTextMessage = 3188;
constexpr uint32_t kTextEmailSent = 3189;
constexpr uint32_t kTextEmailLink = 3190;
constexpr uint32_t kTextSecureSignIn = 3194;
constexpr uint32_t kTextCompletePhone = 3197;
constexpr uint32_t kTextPhoneCue = 3198;
constexpr uint32_t kTextVisitWebsite = 3199;
constexpr uint32_t kTextCodeCue = 3201;
constexpr uint32_t kTextRetryLink = 3202;
constexpr uint32_t kTextActivateNow = 3203;
constexpr uint32_t kTextSendCode = 3204;
constexpr uint32_t kTextVerifyCode = 3205;
constexpr uint32_t kTextEmailForToken = 3210;
constexpr uint32_t kTextMoreVerification = 3212;
constexpr uint32_t kTextTitle = 3213;
constexpr uint32_t kTextCommunicationError = 3214;
constexpr uint32_t kTextPlusOne = 3215;
constexpr uint32_t kTextCodeSent = 3216;
constexpr uint32_t kTextPhoneVerification = 3217;
constexpr uint32_t kTextQuestionVerification = 3218;
constexpr uint32_t kTextVerifyOnThisPc = 3219;
constexpr uint32_t kTextAnswerCue = 3220;
constexpr uint32_t kTextCreateId = 3224;
constexpr uint32_t kTextNoAccount = 3225;
constexpr uint32_t kTextEmailVerification = 3226;
constexpr uint32_t kTextCodeToAddress = 3227;
constexpr uint32_t kTextChooseQuestion = 3228;
constexpr uint32_t kTextOk = 3229;
constexpr uint32_t kTextTerms = 3230;
constexpr uint32_t kTextQuestionLink = 3233;
constexpr uint32_t kTextPhoneLink = 3234;

wxString Text(uint32_t id) { return ToWx(LoadText(id)); }

wxTextEntry* Entry(wxWindow* dialog, int id) { return dynamic_cast<wxTextEntry*>(FindChild(dialog, id)); }

void ClearBox(wxWindow* dialog, int id) {
  if (auto* box = Entry(dialog, id)) box->ChangeValue(wxString());
}

}  // namespace

CAddUSBTokenDlg::CAddUSBTokenDlg(NorvaneGui& gui, const SecretBuffer& pin) : gui_(gui) {
  gui_.Token().GetTokenInfo(tokenInfo_, kTokenInfoFlags);
  accountEmail_ = tokenInfo_.contactEmail;
  tokenIdText_ = UsbTokenIdText(tokenInfo_.masterId);
  if (!pin.empty()) {
    pinHintText_ = std::to_string(
        PinHintCode(std::string_view(reinterpret_cast<const char*>(pin.data()), pin.size())));
  }
  auto [code, number] = SplitStoredPhone(tokenInfo_.contactPhone, WideToUtf8(LoadText(kTextPlusOne)));
  storedPhoneCode_ = std::move(code);
  storedPhoneNumber_ = std::move(number);
  messageSink_ = {reinterpret_cast<uintptr_t>(this), &CAddUSBTokenDlg::StoreServerMessage};
  previousSink_ = gui_.Connection().messageSink;
  gui_.Connection().messageSink = &messageSink_;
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
          EndDialog(kResultCancel);
          return;
        }
        if (wxWindow* ok = FindWindow(kFooterOk)) ok->Enable();
        OnWorkerDone();
      });
}

CAddUSBTokenDlg::~CAddUSBTokenDlg() {
  worker_.reset();
  ClearBox(this, kAnswerBox);
  gui_.Connection().messageSink = previousSink_;
}

void CAddUSBTokenDlg::StoreServerMessage(uintptr_t userData, std::string_view text, uint32_t /*code*/) {
  if (userData == 0) return;
  auto* dialog = reinterpret_cast<CAddUSBTokenDlg*>(userData);
  std::lock_guard lock(dialog->serverMessageMutex_);
  dialog->serverMessage_.assign(text);
}

void CAddUSBTokenDlg::CreateControls() {
  auto make = [this](int id, int kind, const wxString& label, long style, int w, int h) {
    return CreateScaledControl(this, id, kind, label, style, w, h);
  };
  auto edit = [&](int id, const wxString& cue, int limit, int width = 275, long style = 0) {
    auto* box = static_cast<wxTextCtrl*>(make(id, kEdit, "", style, width, 21));
    if (!cue.empty()) box->SetHint(cue);
    if (limit > 0) box->SetMaxLength(limit);
    return box;
  };
  if (auto* picture = static_cast<PictureControl*>(make(kStepPicture, kPicture, "", 0, kPictureSize, kPictureSize))) {
    picture->ShowPicture(kStepLogo, wxSize(kPictureSize, kPictureSize));
  }
  EnlargeFont(make(kBusyText, kStaticText, "", 0, 304, 21), 1.3);
  EnlargeFont(make(kExplanation, kStaticText, "", 0, 275, 36), 1.2);
  EnlargeFont(make(kEmailNotice, kStaticText, "", 0, 275, kEmailNoticeHeight), 1.2);
  EnlargeFont(make(kAccountNotice, kStaticText, "", 0, 275, 54), 1.2);
  edit(kNameBox, Text(kTextNameCue), 64)->ChangeValue(wxString::FromUTF8(tokenInfo_.description));
  edit(kEmailBox, Text(kTextEnterEmail), 128)->ChangeValue(wxString::FromUTF8(accountEmail_));
  make(kCountryBox, kDropDownList, "", 0, 275, 21);
  edit(kCountryCodeBox, "Code", 0, kCodeWidth)->ChangeValue(wxString::FromUTF8(storedPhoneCode_));
  edit(kPhoneBox, Text(kTextPhoneCue), 64, kPhoneWidth)->ChangeValue(wxString::FromUTF8(storedPhoneNumber_));
  make(kQuestionBox, kComboBox, "", 0, 275, 21);
  edit(kAnswerBox, Text(kTextAnswerCue), 256, 275, kPasswordStyle);
  if (auto* gauge = static_cast<wxGauge*>(make(kProgressBar, kProgress, "", 0, 304, 10))) gauge->SetRange(kProgressRange);
  edit(kCodeBox, Text(kTextCodeCue), 0);
  const wxSize radioSize(ScaleX(this, 275), ScaleY(this, 21));
  for (auto [id, label, style] : {std::tuple{kVoiceRadio, kTextVoiceCall, long{wxRB_GROUP}},
                                  std::tuple{kSmsRadio, kTextTextMessage, 0L}}) {
    auto* radio = new wxRadioButton(this, id, Text(label), wxPoint(0, 0), radioSize, style);
    radio->SetFont(GetFont());
    radio->Hide();
  }
  static_cast<wxRadioButton*>(FindChild(this, kVoiceRadio))->SetValue(true);
  make(kRetryLink, kLink, Text(kTextRetryLink), 0, 275, 14);
  make(kPhoneLink, kLink, Text(kTextPhoneLink), 0, 275, 14);
  make(kQuestionLink, kLink, Text(kTextQuestionLink), 0, 275, 14);
  make(kEmailLink, kLink, Text(kTextEmailLink), 0, 275, 14);
  make(kTermsLink, kLink, Text(kTextTerms), 0, 275, kTermsHeight);
}

void CAddUSBTokenDlg::Initialise() {
  CreateControls();
  header_.Create(this);
  footer_.Create(this);
  Bind(wxEVT_BUTTON, &CAddUSBTokenDlg::OnButton, this);
  Bind(EVT_NR_LINK, &CAddUSBTokenDlg::OnLink, this);
  Bind(wxEVT_COMBOBOX, [this](wxCommandEvent&) { OnQuestionChanged(); }, kQuestionBox);
  Bind(wxEVT_TEXT, [this](wxCommandEvent&) { OnQuestionChanged(); }, kQuestionBox);
  Bind(wxEVT_COMBOBOX, [this](wxCommandEvent&) { FillCountryCode(this, kCountryBox, kCountryCodeBox); },
       kCountryBox);
  // The e-mail view is where a failed first query comes back to.
  ShowStep(kStepEmail);
  SubmitStep(kStepQuery);
}

void CAddUSBTokenDlg::SetText(int id, const std::u16string& text) {
  if (wxWindow* control = FindChild(this, id)) control->SetLabel(ToWx(text));
}

bool CAddUSBTokenDlg::AnswerBoxWanted() const {
  auto* questions = dynamic_cast<wxComboBox*>(FindChild(this, kQuestionBox));
  return questions && questions->GetSelection() != 0;
}

void CAddUSBTokenDlg::ShowStep(int step) {
  for (int id = kBusyText; id <= kTermsLink; ++id) {
    if (wxWindow* control = FindChild(this, id)) control->Hide();
  }
  ShowAt(this, kStepPicture, ScaleX(this, kPictureLeft), ScaleY(this, kFirstRowTop));
  SetTitle(ToWx(LoadText(kTextTitle, accountEmail_)));
  wxWindow* headerText = header_.FindWindow(kHeaderText);
  if (headerText) headerText->Hide();
  wxWindow* ok = FindWindow(kFooterOk);
  if (ok) ok->Enable();

  const int left = ScaleX(this, kPictureLeft) + ScaleX(this, kColumnOffset);
  const int top = ScaleY(this, kFirstRowTop);
  int last = 0;
  auto place = [&](int id, int gap = kRowGap) {
    if (last == 0) {
      ShowAt(this, id, left, top);
    } else {
      const wxRect row = PlaceBelow(this, last, gap);
      ShowAt(this, id, row.x, row.y);
    }
    last = id;
  };
  auto placeAtLeft = [&](int id, int above, int gap = kRowGap) {
    ShowAt(this, id, left, PlaceBelow(this, above, gap).y);
    last = id;
  };
  auto phoneRow = [&] {
    place(kCountryCodeBox);
    const wxRect code = FindChild(this, kCountryCodeBox)->GetRect();
    ShowAt(this, kPhoneBox, code.x + ScaleX(this, kPhoneOffset), code.y);
    last = kPhoneBox;
  };
  auto setHeader = [&](uint32_t id) {
    if (headerText) headerText->SetLabel(Text(id));
  };
  const bool phoneTest = keptFields_.Get("PhoneTest") == "1";
  const bool emailTest = keptFields_.Get("EmailTest") == "1";
  const std::string questionText(keptFields_.Get("QuestionText"));
  uint32_t okText = 0;
  int focusId = 0;

  switch (step) {
    case kStepBusy:
      SetText(kBusyText, LoadText(kTextJustAMoment));
      ShowAt(this, kBusyText, left, top + ScaleY(this, kBusyTextOffset));
      last = kBusyText;
      if (auto* gauge = dynamic_cast<wxGauge*>(FindChild(this, kProgressBar))) {
        gauge->SetRange(kProgressRange);
        gauge->SetValue(0);
      }
      place(kProgressBar, 0);
      if (ok) ok->Disable();
      break;
    case kStepEmail:
      setHeader(kTextEnableId);
      SetTitle(Text(kTextSecureSignIn));
      SetText(kExplanation, LoadText(kTextEmailForToken));
      place(kExplanation);
      place(kEmailBox);
      okText = kTextOk;
      focusId = kEmailBox;
      break;
    case kStepCreateAccount:
      setHeader(kTextCreateId);
      SetText(kAccountNotice, LoadText(kTextNoAccount));
      place(kAccountNotice);
      place(kNameBox);
      place(kEmailBox);
      place(kCountryBox);
      phoneRow();
      placeAtLeft(kQuestionBox, kPhoneBox);
      if (AnswerBoxWanted()) {
        ClearBox(this, kAnswerBox);
        place(kAnswerBox);
      } else {
        focusId = kPhoneBox;
      }
      place(kTermsLink);
      okText = kTextOk;
      break;
    case kStepPhone:
      setHeader(kTextPhoneVerification);
      SetText(kExplanation, LoadText(kTextCompletePhone));
      place(kExplanation);
      phoneRow();
      placeAtLeft(kVoiceRadio, kPhoneBox);
      place(kSmsRadio, kRadioGap);
      if (!questionText.empty()) place(kQuestionLink);
      if (emailTest) place(kEmailLink);
      okText = kTextSendCode;
      focusId = kPhoneBox;
      break;
    case kStepPhoneCode:
      setHeader(kTextPhoneVerification);
      SetText(kExplanation, LoadText(kTextCodeSent));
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
      okText = kTextOk;
      focusId = kAnswerBox;
      break;
    case kStepEmailVerify:
      setHeader(kTextEmailVerification);
      SetText(kExplanation, LoadText(kTextVerifyOnThisPc));
      place(kExplanation);
      SetText(kEmailNotice, LoadText(kTextCodeToAddress, accountEmail_));
      place(kEmailNotice);
      if (phoneTest) place(kPhoneLink);
      if (!questionText.empty()) place(kQuestionLink);
      okText = kTextSendCode;
      break;
    case kStepEmailCode:
      setHeader(kTextEmailVerification);
      SetText(kExplanation, LoadText(kTextEmailSent));
      place(kExplanation);
      ClearBox(this, kCodeBox);
      place(kCodeBox);
      place(kRetryLink);
      okText = kTextVerifyCode;
      focusId = kCodeBox;
      break;
    case kStepRecovery:
      setHeader(kTextMoreVerification);
      SetText(kBusyText, Utf8ToWide(accountEmail_));
      place(kBusyText);
      SetText(kEmailNotice, LoadText(kTextVisitWebsite));
      place(kEmailNotice);
      okText = kTextActivateNow;
      break;
    default:
      break;
  }
  if (okText != 0 && ok) ok->SetLabel(Text(okText));
  if (focusId != 0) {
    if (wxWindow* control = FindChild(this, focusId)) control->SetFocus();
  }
  if (step != kStepBusy && last != 0) FitDialogHeight(this, last);
  if (headerText) headerText->Show();
  if (step != kStepBusy) currentStep_ = step;
  Refresh();
}

void CAddUSBTokenDlg::SubmitStep(int step) {
  if (worker_->Running()) return;
  exchangeFields_.Clear();
  for (const char* key : {"EncData", "Trigger"}) {
    if (auto value = keptFields_.Find(key)) exchangeFields_.Set(key, *value);
  }
  keptFields_.Set("usbtoken", tokenIdText_);
  keptFields_.Set("softtoken", tokenIdText_);
  keptFields_.Set("email", accountEmail_);
  keptFields_.Set("PINHint", pinHintText_);
  const std::string softToken(keptFields_.Get("softtoken"));

  // Reads a required box into the exchange; false (focus on it) when empty.
  auto require = [&](const char* key, int id) {
    std::string text = ReadField(this, id);
    if (text.empty()) return false;
    exchangeFields_.Set(key, text);
    WipeText(text);
    return true;
  };
  switch (step) {
    case kStepQuery:
      break;
    case kStepEmail: {
      const std::string email = ReadField(this, kEmailBox);
      if (email.empty()) return;
      keptFields_.Set("email", email);
      accountEmail_ = email;
      break;
    }
    case kStepCreateAccount:
      if (!require("name", kNameBox) || !require("email", kEmailBox) || !require("country_code", kCountryCodeBox) ||
          !require("phone", kPhoneBox)) {
        return;
      }
      if (AnswerBoxWanted() && (!require("question", kQuestionBox) || !require("answer", kAnswerBox))) return;
      exchangeFields_.Set("softtoken", softToken);
      break;
    case kStepPhone: {
      if (!require("country_code", kCountryCodeBox) || !require("Phone", kPhoneBox)) return;
      auto* voice = dynamic_cast<wxRadioButton*>(FindChild(this, kVoiceRadio));
      exchangeFields_.Set("VerifyMethod", voice && voice->GetValue() ? "1" : "2");
      exchangeFields_.Set("softtoken", softToken);
      exchangeFields_.Set("v", "1");
      break;
    }
    case kStepPhoneCode:
      if (!require("UserCode", kCodeBox)) return;
      exchangeFields_.Set("softtoken", softToken);
      break;
    case kStepQuestion:
      if (!require("Answer", kAnswerBox)) return;
      exchangeFields_.Set("softtoken", softToken);
      exchangeFields_.Set("email", accountEmail_);
      break;
    case kStepEmailVerify:
      exchangeFields_.Set("softtoken", softToken);
      exchangeFields_.Set("email", accountEmail_);
      break;
    case kStepEmailCode:
      exchangeFields_.Set("email", accountEmail_);
      if (!require("UserCode", kCodeBox)) return;
      exchangeFields_.Set("softtoken", softToken);
      break;
    case kStepRecovery: {
      const std::string page = WideToUtf8(LoadText(kTextRecoveryPage));
      (void)OpenWebAddress(page + "?" + tokenIdText_);
      EndDialog(kResultCancel);
      return;
    }
    default:
      return;
  }
  ShowStep(kStepBusy);
  runningStep_ = step;
  worker_->Start([this] { RunWorker(); });
}

// On the worker's thread: only the exchange fields and the kept fields.
void CAddUSBTokenDlg::RunWorker() {
  const int step = runningStep_;
  auto post = [this](std::string_view endpoint) {
    const uint32_t code = PortalPost(endpoint, exchangeFields_, true);
    if (code != 0) {
      exchangeFields_.Set("err", std::to_string(code));
      return false;
    }
    return !exchangeFields_.Contains("Error");
  };
  auto need = [this](bool present) {
    if (!present) exchangeFields_.Set("err", "87");
  };
  switch (step) {
    case kStepQuery:
    case kStepEmail:
      exchangeFields_ = QueryUsbToken(keptFields_.Get("usbtoken"), keptFields_.Get("EncData"),
                                      keptFields_.Get("email"), keptFields_.Get("PINHint"));
      break;
    case kStepCreateAccount:
      if (post(kEndpointCreateAccount)) need(exchangeFields_.Get("result") == "1");
      break;
    case kStepPhone:
      if (post(kEndpointStartPhoneVerify)) need(exchangeFields_.Contains("EncData"));
      break;
    case kStepPhoneCode:
      if (post(kEndpointCheckPhoneVerify)) need(exchangeFields_.Contains("result"));
      break;
    case kStepQuestion:
      if (post(kEndpointCheckUserAnswer)) need(exchangeFields_.Contains("result"));
      break;
    case kStepEmailVerify:
      if (post(kEndpointStartEmailVerify)) need(exchangeFields_.Contains("EncData"));
      break;
    case kStepEmailCode:
      if (post(kEndpointCheckEmailVerify)) need(exchangeFields_.Get("result") == "1");
      break;
    default:
      exchangeFields_.Set("err", "31");
      break;
  }
}

void CAddUSBTokenDlg::OnWorkerDone() {
  for (const char* key : {"EncData", "Trigger"}) {
    if (auto value = exchangeFields_.Find(key)) keptFields_.Set(key, *value);
  }
  if (auto error = exchangeFields_.Find("Error")) {
    ShowMessageBox(this, wxString::FromUTF8(error->data(), error->size()), Text(kTextCaption), BoxButtons::Ok,
                   BoxIcon::Warning);
    ShowStep(currentStep_);
    return;
  }
  const uint32_t code = static_cast<uint32_t>(std::strtoul(std::string(exchangeFields_.Get("err")).c_str(), nullptr, 10));
  std::string message;
  {
    std::lock_guard lock(serverMessageMutex_);
    message.swap(serverMessage_);
  }
  if (!message.empty()) {
    ShowMessage(reinterpret_cast<uintptr_t>(static_cast<wxWindow*>(this)), message, code);
    ShowStep(currentStep_);
    return;
  }
  if (code != 0) {
    ShowMessageBox(this, Text(kTextCommunicationError), Text(kTextCaption), BoxButtons::Ok, BoxIcon::Warning);
    ShowStep(currentStep_);
    return;
  }
  switch (runningStep_) {
    case kStepQuery:
      HandleTokenStatus(exchangeFields_);
      break;
    case kStepPhone:
      ShowStep(kStepPhoneCode);
      break;
    case kStepEmailVerify:
      ShowStep(kStepEmailCode);
      break;
    case kStepEmail:
    case kStepCreateAccount:
    case kStepPhoneCode:
    case kStepQuestion:
    case kStepEmailCode:
      SubmitStep(kStepQuery);
      break;
    default:
      break;
  }
}

void CAddUSBTokenDlg::HandleTokenStatus(const PortalFields& fields) {
  const std::string status(fields.Get("Status"));
  if (status == kStatusAccountCreationRequired && accountEmail_.empty()) {
    ShowStep(kStepEmail);
    return;
  }
  if (status == kStatusAccountCreationRequired) {
    FillCountryList(dynamic_cast<wxComboBox*>(FindChild(this, kCountryBox)));
    if (auto list = fields.Find("QuestionList")) {
      if (auto* questions = dynamic_cast<wxComboBox*>(FindChild(this, kQuestionBox))) {
        questions->Clear();
        questions->Append(Text(kTextChooseQuestion));
        questions->SetSelection(0);
        for (const std::string& item : ParseQuestionList(*list)) questions->Append(wxString::FromUTF8(item));
      }
    }
    ShowStep(kStepCreateAccount);
    return;
  }
  if (status == kStatusVerificationRequired || status == kStatusPhoneVerificationRequired ||
      status == kStatusAdditionalVerificationRequired) {
    if (auto phone = fields.Find("PhoneTest")) keptFields_.Set("PhoneTest", *phone);
    else keptFields_.Set("PhoneTest", status == kStatusPhoneVerificationRequired ? "1" : "0");
    keptFields_.Set("QuestionText", fields.Get("QuestionText"));
    if (auto email = fields.Find("EmailTest")) keptFields_.Set("EmailTest", *email);
    else keptFields_.Set("EmailTest", "0");
    if (keptFields_.Get("PhoneTest") == "1") ShowStep(kStepPhone);
    else if (!keptFields_.Get("QuestionText").empty()) ShowStep(kStepQuestion);
    else if (keptFields_.Get("EmailTest") == "1") ShowStep(kStepEmailVerify);
    else ShowStep(kStepRecovery);
    return;
  }
  if (status == kStatusRecoveryRequired) {
    ShowStep(kStepRecovery);
    return;
  }
  EndDialog(kResultOk);
}

void CAddUSBTokenDlg::OnButton(wxCommandEvent& event) {
  if (event.GetId() == kFooterOk) {
    SubmitStep(currentStep_);
  } else if (event.GetId() == kFooterCancel) {
    if (worker_->Running()) {
      if (wxWindow* cancel = FindWindow(kFooterCancel)) cancel->Disable();
    } else {
      EndDialog(kResultCancel);
    }
  } else {
    event.Skip();
  }
}

void CAddUSBTokenDlg::OnLink(LinkEvent& event) {
  switch (event.GetId()) {
    case kRetryLink:
      if (currentStep_ == kStepPhoneCode) ShowStep(kStepPhone);
      else if (currentStep_ == kStepEmailCode) ShowStep(kStepEmailVerify);
      break;
    case kPhoneLink:
      ShowStep(kStepPhone);
      break;
    case kQuestionLink:
      ShowStep(kStepQuestion);
      break;
    case kEmailLink:
      ShowStep(kStepEmailVerify);
      break;
    case kTermsLink:
      if (!event.Href().empty()) (void)OpenWebAddress(WideToUtf8(event.Href()));
      break;
    default:
      event.Skip();
      break;
  }
}

void CAddUSBTokenDlg::OnQuestionChanged() {
  if (currentStep_ != kStepCreateAccount) return;
  wxWindow* answer = FindChild(this, kAnswerBox);
  if (!answer) return;
  if (AnswerBoxWanted() != answer->IsShown()) ShowStep(kStepCreateAccount);
}

}  // namespace Norvane
