/*
 * Takes the user through setting up the account for a USB token, in one dialog whose controls are
 * rearranged for each step. SubmitStep gathers the boxes into exchangeFields_, shows the busy view
 * and starts the worker; RunWorker talks to the portal on that thread, and OnWorkerDone reports a
 * failure or moves on. Several steps lead back to a status query, from whose reply
 * HandleTokenStatus picks the next view or ends the dialog. What must outlast a single exchange is
 * held in keptFields_. The worker uses both field sets, so SubmitStep does nothing while it is
 * running.
 */
#include "ui/usb_token_dialog/usb_token_dialog.h"

#include <wx/combobox.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>

#include "platform/web_link.h"
#include "ui/messages/show_message.h"
#include "ui/portal/country_list.h"
#include "ui/portal/dialog_fields.h"
#include "ui/portal/portal_client.h"
#include "ui/texts/texts.h"
#include "ui/usb_token_dialog/usb_token_query.h"

namespace Norvane {
namespace {

constexpr int kTokenInfoFlags = 0x43;  // description, status, configuration, groups

constexpr uint32_t kStepLogo = 3221;

// Texts of the string table.
constexpr uint32_t kTextRecoveryPage = 3148;
constexpr uint32_t kTextEnableId = 3164;
constexpr uint32_t kTextSecureSignIn = 3194;
constexpr uint32_t kTextEmailForToken = 3210;
constexpr uint32_t kTextTitle = 3213;
constexpr uint32_t kTextPlusOne = 3215;

wxString Text(uint32_t id) { return ToWx(LoadText(id)); }

// Text boxes and combo boxes both derive from wxTextEntry, so one helper serves both. It gives
// null for a missing control; CreateControls uses the result unchecked and so must create the
// controls first.
wxTextEntry* Entry(wxWindow* dialog, int id) { return dynamic_cast<wxTextEntry*>(FindChild(dialog, id)); }

}  // namespace

CAddUSBTokenDlg::CAddUSBTokenDlg(NorvaneGui& gui, const SecretBuffer& pin) : gui_(gui) {
  gui_.Token().GetTokenInfo(tokenInfo_, kTokenInfoFlags);
  accountEmail_ = tokenInfo_.contactEmail;
  tokenIdText_ = UsbTokenIdText(tokenInfo_.masterId);
  // The PIN is used just here, to derive the hint code sent with a query. Without a PIN the hint
  // text stays empty.
  if (!pin.empty()) {
    pinHintText_ = std::to_string(
        PinHintCode(std::string_view(reinterpret_cast<const char*>(pin.data()), pin.size())));
  }
  auto [code, number] = SplitStoredPhone(tokenInfo_.contactPhone, WideToUtf8(LoadText(kTextPlusOne)));
  storedPhoneCode_ = std::move(code);
  storedPhoneNumber_ = std::move(number);
  // The connection is given pointers into this dialog, so the sink found there is remembered and
  // put back by the destructor.
  messageSink_ = {reinterpret_cast<uintptr_t>(&serverMessage_), &StoreServerMessage};
  previousSink_ = gui_.Connection().messageSink;
  gui_.Connection().messageSink = &messageSink_;
  worker_ = std::make_unique<DialogWorker>(
      [this] { AdvanceAccountProgress(this); },
      [this] {
        wxWindow* cancel = FindWindow(kFooterCancel);
        // A disabled Cancel button is the sign that the user cancelled during the run, set in
        // OnButton. The reply is then dropped and the dialog ends.
        if (cancel && !cancel->IsEnabled()) {
          EndDialog(kResultCancel);
          return;
        }
        // OK is enabled before OnWorkerDone, which may start another query and disable it again;
        // in the reverse order OK would be enabled during that query.
        if (wxWindow* ok = FindWindow(kFooterOk)) ok->Enable();
        OnWorkerDone();
      });
}

CAddUSBTokenDlg::~CAddUSBTokenDlg() {
  // The worker goes first, as its callbacks and RunWorker use members of this dialog and the
  // message sink. After that the typed answer is cleared and the old sink restored.
  worker_.reset();
  ClearBox(this, kAnswerBox);
  gui_.Connection().messageSink = previousSink_;
}

void CAddUSBTokenDlg::CreateControls() {
  CreateAccountControls(this, kStepLogo);
  Entry(this, kNameBox)->ChangeValue(wxString::FromUTF8(tokenInfo_.description));
  Entry(this, kEmailBox)->ChangeValue(wxString::FromUTF8(accountEmail_));
  Entry(this, kCountryCodeBox)->ChangeValue(wxString::FromUTF8(storedPhoneCode_));
  Entry(this, kPhoneBox)->ChangeValue(wxString::FromUTF8(storedPhoneNumber_));
}

// The controls, header and footer must exist before the first ShowStep, which finds them by their
// ids. The first query starts at once, without a click.
void CAddUSBTokenDlg::Initialise() {
  CreateControls();
  header_.Create(this);
  footer_.Create(this);
  Bind(wxEVT_BUTTON, &CAddUSBTokenDlg::OnButton, this);
  Bind(EVT_NR_LINK, &CAddUSBTokenDlg::OnLink, this);
  // Picking a question and typing one send different events, and either can change whether an
  // answer is wanted.
  Bind(wxEVT_COMBOBOX, [this](wxCommandEvent&) { OnQuestionChanged(); }, kQuestionBox);
  Bind(wxEVT_TEXT, [this](wxCommandEvent&) { OnQuestionChanged(); }, kQuestionBox);
  Bind(wxEVT_COMBOBOX, [this](wxCommandEvent&) { FillCountryCode(this, kCountryBox, kCountryCodeBox); },
       kCountryBox);
  // The e-mail view is where a failed first query comes back to.
  ShowStep(kStepEmail);
  SubmitStep(kStepQuery);
}

void CAddUSBTokenDlg::ShowStep(int step) {
  // Title and OK button are reset on each call, so a view changes them just where it differs, as
  // the busy and e-mail views do.
  SetTitle(ToWx(LoadText(kTextTitle, accountEmail_)));
  StepColumn column = BeginAccountView(this, header_.FindWindow(kHeaderText));
  wxWindow* ok = FindWindow(kFooterOk);
  if (ok) ok->Enable();
  AccountViewEnd end;

  switch (step) {
    case kStepBusy:
      ShowBusyView(this, column);
      if (ok) ok->Disable();
      break;
    case kStepEmail:
      column.SetHeading(Text(kTextEnableId));
      SetTitle(Text(kTextSecureSignIn));
      SetControlText(this, kExplanation, LoadText(kTextEmailForToken));
      column.Place(kExplanation);
      column.Place(kEmailBox);
      end = {.okText = kAccountTextOk, .focusId = kEmailBox};
      break;
    case kStepCreateAccount:
      end = ShowCreateAccountView(this, column, AnswerBoxWanted(this), kPhoneBox);
      break;
    case kStepRecovery:
      end = ShowRecoveryView(this, column, Utf8ToWide(accountEmail_));
      break;
    default:
      if (const auto shown = ShowVerificationView(this, column, step, kVerificationSteps, keptFields_, accountEmail_))
        end = *shown;
      break;
  }
  EndAccountView(this, column, end, step == kStepBusy);
  // The busy view is not recorded. currentStep_ thus keeps naming the view to return to after a
  // failure, which is also the step that OK submits.
  if (step != kStepBusy) currentStep_ = step;
  Refresh();
}

void CAddUSBTokenDlg::SubmitStep(int step) {
  if (worker_->Running()) return;
  // Each exchange starts empty apart from the keys carried over, so boxes read in an attempt that
  // stopped halfway do not reach the next one.
  exchangeFields_.Clear();
  CarryExchangeKeys(keptFields_, exchangeFields_);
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
      // keptFields_ was given the old address further up, before the box was read, so the new one
      // has to be stored in both places.
      keptFields_.Set("email", email);
      accountEmail_ = email;
      break;
    }
    case kStepCreateAccount:
      // The chain stops at the first empty box, so nothing is sent until the last one is filled.
      if (!require("name", kNameBox) || !require("email", kEmailBox) || !require("country_code", kCountryCodeBox) ||
          !require("phone", kPhoneBox)) {
        return;
      }
      if (AnswerBoxWanted(this) && (!require("question", kQuestionBox) || !require("answer", kAnswerBox))) return;
      exchangeFields_.Set("softtoken", softToken);
      break;
    case kStepPhone: {
      if (!require("country_code", kCountryCodeBox) || !require("Phone", kPhoneBox)) return;
      auto* voice = dynamic_cast<wxRadioButton*>(FindChild(this, kVoiceRadio));
      // The value is "1" when the voice button is chosen, otherwise "2", also when there is no
      // such button.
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
      // Recovery goes on in the browser: the token's id is added behind a "?", no worker is
      // started and the dialog ends as cancelled.
      const std::string page = WideToUtf8(LoadText(kTextRecoveryPage));
      (void)OpenWebAddress(page + "?" + tokenIdText_);
      EndDialog(kResultCancel);
      return;
    }
    default:
      return;
  }
  ShowStep(kStepBusy);
  // Set before Start, because RunWorker reads it on its thread. It can differ from currentStep_:
  // the first query runs while the e-mail view is the current one.
  runningStep_ = step;
  worker_->Start([this] { RunWorker(); });
}

// On the worker's thread: only the exchange fields and the kept fields.
void CAddUSBTokenDlg::RunWorker() {
  const int step = runningStep_;
  // A transport code other than 0 is stored as "err" and ends the step; a reply with an "Error"
  // field also returns false. The caller checks for the expected field after that, and need()
  // turns its absence into an "err" too.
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
      // Both steps make the same call, since SubmitStep has already put a newly typed address into
      // keptFields_. The result replaces the exchange fields as a whole.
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
  // Done before the failure check, so keys that came with a failed reply are kept for the next
  // attempt as well.
  CarryExchangeKeys(exchangeFields_, keptFields_);
  if (ReportRunFailure(this, exchangeFields_, [this] { return serverMessage_.Take(); })) {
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
      // The portal's status decides what comes next, not this dialog. The worker must no longer
      // count as running at this point, or SubmitStep would return without asking.
      SubmitStep(kStepQuery);
      break;
    default:
      break;
  }
}

void CAddUSBTokenDlg::HandleTokenStatus(const PortalFields& fields) {
  const std::string status(fields.Get("Status"));
  // The same status leads to two views: without an address the user is asked for one first, with
  // an address the account form follows.
  if (status == kStatusAccountCreationRequired && accountEmail_.empty()) {
    ShowStep(kStepEmail);
    return;
  }
  if (status == kStatusAccountCreationRequired) {
    FillCountryList(dynamic_cast<wxComboBox*>(FindChild(this, kCountryBox)));
    if (auto list = fields.Find("QuestionList")) {
      FillQuestionBox(dynamic_cast<wxComboBox*>(FindChild(this, kQuestionBox)), *list);
    }
    ShowStep(kStepCreateAccount);
    return;
  }
  if (status == kStatusVerificationRequired || status == kStatusPhoneVerificationRequired ||
      status == kStatusAdditionalVerificationRequired) {
    KeepVerificationTests(keptFields_, fields, status);
    // The tests are tried in a fixed order: phone, question, e-mail, then recovery. With a
    // question text and EmailTest "1" but no PhoneTest, the question is shown.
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
      // A running exchange is not broken off here. The disabled button records the wish, and the
      // worker's finishing callback ends the dialog.
      if (wxWindow* cancel = FindWindow(kFooterCancel)) cancel->Disable();
    } else {
      EndDialog(kResultCancel);
    }
  } else {
    event.Skip();
  }
}

void CAddUSBTokenDlg::OnLink(LinkEvent& event) {
  const std::optional<int> step =
      FollowAccountLink(event.GetId(), currentStep_,
                        kVerificationSteps, event.Href());
  // No value means the link is not an account link and is passed on; kNoAccountStep means it was
  // dealt with and the view stays.
  if (!step) return event.Skip();
  if (*step != kNoAccountStep) ShowStep(*step);
}

void CAddUSBTokenDlg::OnQuestionChanged() {
  // The question box also sends events while it is being filled for a view not yet shown; those
  // are ignored.
  if (currentStep_ != kStepCreateAccount) return;
  wxWindow* answer = FindChild(this, kAnswerBox);
  if (!answer) return;
  // The view is laid out again just when the answer box has to appear or vanish, not on each
  // keystroke.
  if (AnswerBoxWanted(this) != answer->IsShown()) ShowStep(kStepCreateAccount);
}

}  // namespace Norvane
