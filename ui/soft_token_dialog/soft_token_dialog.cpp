/*
 * Runs the creation, PIN change and PIN reset of a soft token as one window that swaps its view by
 * step number. Initialise picks the first view and ShowStep lays a step out. OK goes through
 * OnButton to SubmitStep, which checks the inputs, gathers them in exchangeFields_, shows the busy
 * view and starts the worker. When the run ends, the worker's second callback either closes the
 * dialog or lets OnWorkerDone go on with the reply. keptFields_ holds values that must outlast a
 * single exchange, since exchangeFields_ is cleared at each submit.
 */
#include "ui/soft_token_dialog/soft_token_dialog.h"

#include <wx/button.h>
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

constexpr uint32_t kStepLogo = 3219;

// Texts of the string table.
constexpr uint32_t kTextPinsDiffer = 3112;
constexpr uint32_t kTextConfirmPin = 3128;
constexpr uint32_t kTextOldPin = 3130;
constexpr uint32_t kTextNorvane = 3153;
constexpr uint32_t kTextChangeUser = 3181;
constexpr uint32_t kTextDevice = 3193;
constexpr uint32_t kTextSecureSignIn = 3194;
constexpr uint32_t kTextNewUser = 3196;
constexpr uint32_t kTextChangePin = 3211;
constexpr uint32_t kTextTitle = 3213;
constexpr uint32_t kTextPlusOne = 3215;
constexpr uint32_t kTextResetPinHeading = 3221;
constexpr uint32_t kTextResetPinNote = 3222;
constexpr uint32_t kTextResetPin = 3223;
constexpr uint32_t kTextNewPinCue = 3240;

bool SameHost(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

wxString Text(uint32_t id) { return ToWx(LoadText(id)); }

// The PIN boxes, after the answer box in the tab order.
void CreatePinBoxes(wxWindow* dialog) {
  CreateEditBox(dialog, CAddSoftTokenDlg::kOldPinBox, Text(kTextOldPin), 64, kAccountBoxWidth, kAccountRowHeight,
                kPasswordStyle);
  CreateEditBox(dialog, CAddSoftTokenDlg::kNewPinBox, Text(kTextNewPinCue), 0, kAccountBoxWidth, kAccountRowHeight,
                kPasswordStyle);
  CreateEditBox(dialog, CAddSoftTokenDlg::kConfirmPinBox, Text(kTextConfirmPin), 0, kAccountBoxWidth,
                kAccountRowHeight, kPasswordStyle);
  // A long address wraps here; a box would cut it.
  CreateScaledControl(dialog, CAddSoftTokenDlg::kEmailText, kStaticText, "", 0, kAccountBoxWidth, kAccountRowHeight);
}

}  // namespace

CAddSoftTokenDlg::CAddSoftTokenDlg(NrvConnection& connection) : connection_(connection) {
  // False means that no default vault server is configured; server_ is then not to be relied on.
  haveServer_ = DefaultVaultServer(server_);
  messageSink_ = {reinterpret_cast<uintptr_t>(&serverMessage_), &StoreServerMessage};
  // From here on the connection points into this object, so the earlier sink is kept for the
  // destructor to put back.
  previousSink_ = connection_.messageSink;
  connection_.messageSink = &messageSink_;
  worker_ = std::make_unique<DialogWorker>(
      [this] { AdvanceAccountProgress(this); },
      [this] {
        // A disabled Cancel button is the sign that the user cancelled during the run, set by
        // OnButton. The reply is then dropped and the dialog ends. Disabling this button for
        // another reason during a run would be taken for a cancel.
        wxWindow* cancel = FindWindow(kFooterCancel);
        if (cancel && !cancel->IsEnabled()) {
          EndWith(kResultCancel);
          return;
        }
        // The busy view disabled OK, so it is enabled again before the reply is handled.
        if (wxWindow* ok = FindWindow(kFooterOk)) ok->Enable();
        OnWorkerDone();
      });
}

CAddSoftTokenDlg::CAddSoftTokenDlg(NrvConnection& connection, const SoftTokenSummary& token, bool resetPin,
                                   const PortalFields* status)
    : CAddSoftTokenDlg(connection) {
  // A non-empty id text is what later tells Initialise that this dialog is about a stored soft
  // token and not a new one.
  tokenIdText_ = SoftTokenIdText(token.tokenId);
  accountEmail_ = token.account;
  // Without a configured portal server no stored soft token is the portal's.
  otherServer_ = !haveServer_ || !SameHost(token.serverHost, server_.host);
  currentStep_ = resetPin ? kStepResetPin : kStepChangePin;
  // A reply without a Status entry counts as none, and the dialog then opens with the PIN step set
  // above.
  if (status && status->Contains("Status")) {
    exchangeFields_ = *status;
    // Kept separately because SubmitStep clears exchangeFields_ before each exchange.
    if (auto encData = status->Find("EncData")) keptFields_.Set("EncData", *encData);
    statusGiven_ = true;
  }
}

CAddSoftTokenDlg::~CAddSoftTokenDlg() {
  // Comes first: a run still going is waited for here. It may use the connection and the message
  // sink inside this object, so neither the boxes nor the sink may be touched before it has ended.
  worker_.reset();
  for (int id : {kAnswerBox, kOldPinBox, kNewPinBox, kConfirmPinBox}) ClearBox(this, id);
  connection_.messageSink = previousSink_;
}

void CAddSoftTokenDlg::CreateControls() {
  CreateAccountControls(this, kStepLogo, &CreatePinBoxes);
  ClearBox(this, kNameBox);
  ClearBox(this, kCountryCodeBox);
  // The box is filled even when the PIN change shows the address as plain text, because SubmitStep
  // reads the address from this box for that step too and stops if it is empty. ChangeValue sends
  // no text event, unlike SetValue.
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
  // The question can be picked from the list or typed, and both ways can change whether an answer
  // is wanted.
  Bind(wxEVT_TEXT, [this](wxCommandEvent&) { OnQuestionChanged(); }, kQuestionBox);
  Bind(wxEVT_COMBOBOX, [this](wxCommandEvent&) { FillCountryCode(this, kCountryBox, kCountryCodeBox); },
       kCountryBox);

  // Three ways to start: no id means a new soft token, a given status is handled like a fresh
  // reply, and otherwise the PIN step chosen by the constructor shows.
  if (tokenIdText_.empty()) {
    ShowStep(kStepNewToken);
  } else if (statusGiven_) {
    // A copy, so the argument stays the same even if exchangeFields_ changes while the status is
    // handled.
    const PortalFields status = exchangeFields_;
    HandleTokenStatus(status);
    // A status that ends the dialog still leaves a view to show until then.
    if (!viewShown_) ShowStep(currentStep_);
  } else {
    ShowStep(currentStep_);
  }
}

// Begins a fresh view, places the step's controls in the order they are to appear, then finishes
// the layout with the OK text and focus held in end.
void CAddSoftTokenDlg::ShowStep(int step) {
  SetTitle(ToWx(LoadText(kTextTitle, accountEmail_)));
  StepColumn column = BeginAccountView(this, header_.FindWindow(kHeaderText));
  HideChildren(this, kEmailText, kEmailText);
  // Both buttons are looked up by id and may be null when the footer could not be made. They are
  // enabled here so that a step after the busy view can be used again.
  wxWindow* ok = FindWindow(kFooterOk);
  wxWindow* changeUser = FindWindow(kFooterButton1);
  if (ok) ok->Enable();
  if (changeUser) changeUser->Enable();

  auto place = [&](int id) { column.Place(id); };
  auto setHeader = [&](uint32_t id) { column.SetHeading(Text(id)); };
  AccountViewEnd end{.okText = kAccountTextOk};

  // The country code goes back to its preset text each time the phone step shows, replacing what
  // was typed before.
  if (step == kStepPhone)
    dynamic_cast<wxTextEntry*>(FindChild(this, kCountryCodeBox))->ChangeValue(Text(kTextPlusOne));
  switch (step) {
    case kStepBusy:
      ShowBusyView(this, column);
      if (ok) ok->Disable();
      if (changeUser) changeUser->Disable();
      end.okText = 0;
      break;
    case kStepChangePin: {
      setHeader(kTextChangePin);
      FindChild(this, kEmailText)->SetLabel(wxString::FromUTF8(accountEmail_));
      place(kEmailText);
      ClearBox(this, kOldPinBox);
      place(kOldPinBox);
      place(kNewPinBox);
      place(kConfirmPinBox);
      end.focusId = kOldPinBox;
      break;
    }
    case kStepNewToken:
      setHeader(kTextNewUser);
      // Replaces the title set at the top, which names an account that a new soft token does not
      // have yet.
      SetTitle(Text(kTextSecureSignIn));
      place(kEmailBox);
      place(kNewPinBox);
      place(kConfirmPinBox);
      end.focusId = kEmailBox;
      break;
    case kStepResetPin:
      setHeader(kTextResetPinHeading);
      SetControlText(this, kExplanation, LoadText(kTextResetPinNote));
      place(kExplanation);
      place(kNewPinBox);
      place(kConfirmPinBox);
      end = {.okText = kTextResetPin, .focusId = kNewPinBox};
      break;
    case kStepCreateAccount:
      end = ShowCreateAccountView(this, column, AnswerBoxWanted(this), kNameBox);
      break;
    case kStepRecovery:
      end = ShowRecoveryView(this, column, LoadText(kTextNorvane) + u" - " + Utf8ToWide(accountEmail_));
      break;
    default:
      // Covers the verification steps. For a step that is none of them the result is empty and end
      // keeps its plain OK text.
      if (const auto shown = ShowVerificationView(this, column, step, kVerificationSteps, keptFields_, accountEmail_))
        end = *shown;
      break;
  }

  EndAccountView(this, column, end, step == kStepBusy);
  // The busy view is not recorded, so currentStep_ still names the step that was submitted and the
  // dialog can return to it.
  if (step != kStepBusy) currentStep_ = step;
  // Tells Initialise that handling a given status has already put up a view.
  viewShown_ = true;
  Refresh();
}

// Succeeds only when both boxes could be read and hold the same PIN. On a mismatch it shows a
// warning, empties both boxes and puts the focus back on the first.
bool CAddSoftTokenDlg::ReadNewPins(SecretBuffer& pin) {
  SecretBuffer confirmation;
  if (!ReadSecretField(this, kNewPinBox, pin)) return false;
  if (!ReadSecretField(this, kConfirmPinBox, confirmation)) return false;
  if (pin.view() == confirmation.view()) return true;
  // The caller may pass a member such as newPin_, which must not keep a PIN that was not
  // confirmed.
  pin.Clear();
  ShowMessageBox(this, Text(kTextPinsDiffer), Text(kTextCaption), BoxButtons::Ok, BoxIcon::Warning);
  ClearBox(this, kNewPinBox);
  ClearBox(this, kConfirmPinBox);
  if (wxWindow* box = FindChild(this, kNewPinBox)) box->SetFocus();
  return false;
}

// Checks and collects the inputs of one step. A case that breaks goes on to the busy view and the
// worker; a case that returns leaves the current view up or ends the dialog.
void CAddSoftTokenDlg::SubmitStep(int step) {
  // The worker uses the same field sets and PIN buffers while it runs, so nothing below may touch
  // them before it is done.
  if (WorkerRunning()) return;
  // Starts each exchange empty, which also drops fields left by a submit that stopped halfway at
  // an empty input.
  exchangeFields_.Clear();
  CarryExchangeKeys(keptFields_, exchangeFields_);
  keptFields_.Set("softtoken", tokenIdText_);
  keptFields_.Set("email", accountEmail_);
  PortalFields& fields = exchangeFields_;
  // A required input that is empty stops here; ReadField put the focus on it.
  auto require = [&](int id, std::string_view key) {
    std::string value = ReadField(this, id);
    if (value.empty()) return false;
    fields.Set(key, value);
    // The value can be a code or a recovery answer, so this local copy is overwritten before its
    // memory is released.
    WipeText(value);
    return true;
  };
  const std::string device = WideToUtf8(LoadText(kTextDevice));

  switch (step) {
    case kStepQuery:
      // For another server's soft token no query is sent and the dialog ends with Ok at once.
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
      // newPin_ serves the exchange, while chosenPin_ is the copy the launcher reads after the
      // dialog has ended.
      chosenPin_.Assign(newPin_.data(), newPin_.size());
      // A PIN change adds no portal fields of its own here; the PINs themselves stay in their
      // buffers in both cases.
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
      // Read into a local buffer first, so a failed confirmation leaves resetPin_ and chosenPin_
      // as they were.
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
      // The chain stops at the first empty input, so the focus lands on that box and the later
      // ones are not read.
      if (!require(kNameBox, "name") || !require(kEmailBox, "email") || !require(kCountryCodeBox, "country_code") ||
          !require(kPhoneBox, "phone")) {
        return;
      }
      // Question and answer are required only when the chosen question calls for an answer.
      if (AnswerBoxWanted(this) && (!require(kQuestionBox, "question") || !require(kAnswerBox, "answer"))) return;
      fields.Set("softtoken", keptFields_.Get("softtoken"));
      break;
    case kStepPhone: {
      if (!require(kCountryCodeBox, "country_code") || !require(kPhoneBox, "Phone")) return;
      const bool voice = static_cast<wxRadioButton*>(FindChild(this, kVoiceRadio))->GetValue();
      // The voice radio button gives 1; anything else gives 2.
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
      // No exchange runs for recovery: the web page takes over, and the dialog reports Cancel
      // because no PIN was set here.
      EndWith(kResultCancel);
      return;
    default:
      break;
  }

  // Reached only with complete inputs. The busy view comes before the start so that OK is already
  // disabled, and runningStep_ has to be set before the worker can read it.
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
      // Needs no check for a running worker, because the busy view disables this button.
      EndWith(kResultChangeUser);
      break;
    default:
      event.Skip();
  }
}

void CAddSoftTokenDlg::OnLink(LinkEvent& event) {
  const std::optional<int> step =
      FollowAccountLink(event.GetId(), currentStep_,
                        kVerificationSteps, event.Href());
  // An empty result means the link is not one of the account links, so other handlers get the
  // event. kNoAccountStep means it was handled without a change of view.
  if (!step) return event.Skip();
  if (*step != kNoAccountStep) ShowStep(*step);
}

void CAddSoftTokenDlg::OnQuestionChanged() {
  // Events raised while the question list is being filled must not rebuild the view.
  if (fillingQuestions_) return;
  wxWindow* answer = FindChild(this, kAnswerBox);
  if (!answer) return;
  // Lays the view out again only when the need for an answer box has changed, not at each typed
  // letter.
  if (AnswerBoxWanted(this) != answer->IsShown()) ShowStep(kStepCreateAccount);
}

// Neither branch stops the calling code, so a caller that must do no more has to return by itself,
// as SubmitStep does.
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
