// The worker of each step, what the window thread does with its outcome,
// and the status machine that turns the portal's answer into the next step.
#include <wx/combobox.h>

#include <string>

#include "core/token/codec/text.h"
#include "platform/win32_errors.h"
#include "ui/messages/show_message.h"
#include "ui/portal/country_list.h"
#include "ui/portal/portal_client.h"
#include "ui/soft_token_dialog/soft_token_dialog.h"
#include "ui/soft_token_dialog/soft_token_query.h"
#include "ui/texts/texts.h"

namespace Norvane {
namespace {

constexpr uint32_t kTextTokenGone = 3231;

// Codes travel as decimal text among the reply's fields, so ERROR_INVALID_PARAMETER is stored as
// "87".
void SetError(PortalFields& fields, uint32_t code) { fields.Set("err", std::to_string(code)); }

}  // namespace

// Posts exchangeFields_ and leaves the reply there: 0 when a reply without
// "Error" came, else non-zero (a failed post's code is already in "err").
uint32_t CAddSoftTokenDlg::PostStep(std::string_view endpoint) {
  if (const uint32_t r = PortalPost(endpoint, exchangeFields_, true); r != ERROR_SUCCESS) {
    SetError(exchangeFields_, r);
    return r;
  }
  // ERROR_CANCELLED just tells the caller to stop. No "err" is written for it; the "Error" field
  // stays in exchangeFields_, which OnWorkerDone passes to ReportRunFailure.
  return exchangeFields_.Contains("Error") ? ERROR_CANCELLED : ERROR_SUCCESS;
}

// The end of a PIN reset: the soft token made again under the new PIN with
// the identity and counter of the reply in exchangeFields_.
uint32_t CAddSoftTokenDlg::RecreateSoftToken() {
  TokenId id{};
  if (!ParsePortalTokenId(exchangeFields_.Get("softtoken"), id)) return ERROR_INVALID_PARAMETER;
  if (!haveServer_) return ERROR_NOT_FOUND;
  // The email comes from keptFields_ because exchangeFields_ now holds the portal's reply. A
  // counter that does not parse is passed on as 0.
  const uint32_t r = connection_.CreateSoftToken(server_.host, server_.port, id,
                                                 ParsePortalCounter(exchangeFields_.Get("cnt")),
                                                 keptFields_.Get("email"), resetPin_, "", true);
  // A non-empty resetPin_ is what marks a reset as pending in kStepQuery and kStepPhoneCode.
  // Clearing it on success alone lets a later step try again after a failure.
  if (r == ERROR_SUCCESS) resetPin_.Clear();
  return r;
}

// Runs the exchange of runningStep_ and leaves its outcome in exchangeFields_, where "err" or
// "Error" marks a failure. It shows nothing itself; OnWorkerDone reads the fields and picks the
// next page.
void CAddSoftTokenDlg::WorkerThread() {
  PortalFields& fields = exchangeFields_;
  // Success must not be written: "err" = "0" would still count as present where the code asks
  // Contains("err").
  auto fail = [&](uint32_t code) {
    if (code != ERROR_SUCCESS) SetError(fields, code);
  };
  // Turns a reply that lacks a required field into an "err" of ERROR_INVALID_PARAMETER, so an
  // incomplete answer is handled like a failed post.
  auto need = [&](std::string_view key) {
    if (fields.Contains(key)) return true;
    SetError(fields, ERROR_INVALID_PARAMETER);
    return false;
  };

  // Each case leaves by break, not return, so the PIN clearing after the switch also runs when a
  // step fails.
  switch (runningStep_) {
    case kStepQuery: {
      const bool resetPending = !resetPin_.empty();
      fields = QuerySoftToken(keptFields_.Get("softtoken"), keptFields_.Get("EncData"), resetPending);
      // The soft token is made again once the portal calls it active and sends a counter. With
      // "cnt" = "1F" and a reset PIN waiting, it is created with counter 31; without a waiting PIN
      // the reply is left as it is.
      if (!fields.Contains("err") && fields.Get("Status") == kStatusActive && fields.Contains("cnt") && resetPending) {
        fail(RecreateSoftToken());
      }
      break;
    }
    case kStepChangePin:
      fail(connection_.ChangeSoftTokenPin(ParseTokenId(keptFields_.Get("softtoken")), oldPin_, newPin_,
                                          keptFields_.Get("email"), ""));
      break;
    case kStepNewToken: {
      // Set before PostStep, which sends these fields and then puts the reply in their place.
      fields.Set("ExistingEmails", haveServer_ ? ExistingEmailList(connection_, server_) : std::string());
      if (PostStep(kEndpointRequestSoftToken) != ERROR_SUCCESS) break;
      TokenId id{};
      // Both values are needed to create the soft token. The check stops at the first one missing,
      // before anything is created.
      if (!need("softtoken") || !need("cnt")) break;
      if (!ParsePortalTokenId(fields.Get("softtoken"), id)) {
        SetError(fields, ERROR_INVALID_PARAMETER);
        break;
      }
      fail(haveServer_ ? connection_.CreateSoftToken(server_.host, server_.port, id,
                                                     ParsePortalCounter(fields.Get("cnt")), keptFields_.Get("email"),
                                                     newPin_, "", false)
                       : ERROR_NOT_FOUND);
      break;
    }
    case kStepResetPin:
      // Sends the stored login counter, or "00000000" when the soft token is not in the store.
      fields.Set("cnt", StoredCounterText(connection_, keptFields_.Get("softtoken")));
      if (PostStep(kEndpointInitiateResetPin) == ERROR_SUCCESS) need("EncData");
      break;
    case kStepCreateAccount:
      if (PostStep(kEndpointCreateAccount) == ERROR_SUCCESS && fields.Get("result") != "1") {
        SetError(fields, ERROR_INVALID_PARAMETER);
      }
      break;
    case kStepPhone:
      if (PostStep(kEndpointStartPhoneVerify) == ERROR_SUCCESS) need("EncData");
      break;
    case kStepPhoneCode:
      if (PostStep(kEndpointCheckPhoneVerify) != ERROR_SUCCESS || !need("result")) break;
      // A result other than "1" is no error here: without "err", OnWorkerDone goes on to the
      // status query, which decides. When the reply already brings identity and counter, the
      // pending reset is finished at once, and the query that follows no longer asks for one.
      if (fields.Get("result") == "1" && fields.Contains("softtoken") && fields.Contains("cnt") &&
          !resetPin_.empty()) {
        fail(RecreateSoftToken());
      }
      break;
    case kStepQuestion:
      // Only that an answer came counts; the status query decides.
      if (PostStep(kEndpointCheckUserAnswer) == ERROR_SUCCESS) need("result");
      break;
    case kStepEmail:
      if (PostStep(kEndpointStartEmailVerify) == ERROR_SUCCESS) need("EncData");
      break;
    case kStepEmailCode:
      if (PostStep(kEndpointCheckEmailVerify) == ERROR_SUCCESS && fields.Get("result") != "1") {
        SetError(fields, ERROR_INVALID_PARAMETER);
      }
      break;
    default:
      SetError(fields, ERROR_GEN_FAILURE);
      break;
  }
  // The old and new PIN served this run only; a pending reset keeps its own.
  oldPin_.Clear();
  newPin_.Clear();
}

void CAddSoftTokenDlg::OnWorkerDone() {
  // Runs before the failure check, so what it carries over is kept after a failed run too.
  CarryExchangeKeys(exchangeFields_, keptFields_);
  if (ReportRunFailure(this, exchangeFields_, [this] { return serverMessage_.Take(); })) {
    // Returns to currentStep_, not runningStep_, because the run that failed may be a status query
    // submitted below rather than a page the user filled in.
    ShowStep(currentStep_);
    return;
  }
  switch (runningStep_) {
    case kStepQuery:
      HandleTokenStatus(exchangeFields_);
      break;
    // Success here means the verification was started, so the page for the code comes next without
    // a status query.
    case kStepPhone:
      ShowStep(kStepPhoneCode);
      break;
    case kStepEmail:
      ShowStep(kStepEmailCode);
      break;
    case kStepChangePin:
    case kStepNewToken:
    case kStepResetPin:
    case kStepCreateAccount:
    case kStepPhoneCode:
    case kStepQuestion:
    case kStepEmailCode:
      // Taken over before the query, because HandleTokenStatus uses tokenIdText_ to name the file
      // to delete. The page after these steps follows from the portal's status, not from the
      // step's own reply.
      if (auto id = exchangeFields_.Find("softtoken")) tokenIdText_ = std::string(*id);
      SubmitStep(kStepQuery);
      break;
    default:
      break;
  }
}

void CAddSoftTokenDlg::HandleTokenStatus(const PortalFields& fields) {
  const std::string status(fields.Get("Status"));
  // Checked before any status, so with otherServer_ set even a "not found" answer ends with
  // kResultOk and deletes no file.
  if (otherServer_) {
    EndWith(kResultOk);
    return;
  }
  if (status == kStatusTokenNotFound) {
    ShowMessageBox(this, ToWx(LoadText(kTextTokenGone, accountEmail_)), ToWx(LoadText(kTextCaption)),
                   BoxButtons::Ok, BoxIcon::Warning);
    (void)DeleteSoftTokenFile(ParseTokenId(tokenIdText_));
    // The result of the deletion is ignored: the dialog ends with kResultChangeUser whether or not
    // the file could be removed.
    EndWith(kResultChangeUser);
    return;
  }
  if (status == kStatusAccountCreationRequired) {
    FillCountryList(dynamic_cast<wxComboBox*>(FindChild(this, kCountryBox)));
    if (auto list = fields.Find("QuestionList")) {
      // Raised only around FillQuestionBox, so code that looks at the flag can tell this filling
      // from a choice made by the user.
      fillingQuestions_ = true;
      FillQuestionBox(dynamic_cast<wxComboBox*>(FindChild(this, kQuestionBox)), *list);
      fillingQuestions_ = false;
    }
    ShowStep(kStepCreateAccount);
    return;
  }
  if (status == kStatusVerificationRequired || status == kStatusPhoneVerificationRequired ||
      status == kStatusAdditionalVerificationRequired) {
    // Must come first, since the choice below reads keptFields_ and not the reply.
    KeepVerificationTests(keptFields_, fields, status);
    // Phone goes before question, and question before email. With "PhoneTest" = "1" and a question
    // text both kept, the phone page is shown; with neither, the email page.
    if (keptFields_.Get("PhoneTest") == "1") ShowStep(kStepPhone);
    else if (!keptFields_.Get("QuestionText").empty()) ShowStep(kStepQuestion);
    else ShowStep(kStepEmail);
    return;
  }
  if (status == kStatusRecoveryRequired) {
    ShowStep(kStepRecovery);
    return;
  }
  // Reached by kStatusActive and by any status not handled above.
  EndWith(kResultOk);
}

}  // namespace Norvane
