/*
 * Hands the filled fields to the injected runner, empties the secrets that the reply refuses, and
 * keeps a finished success as the answer to later submits.
 */
#include "signin/secure/signin_form.h"

#include <utility>

namespace Norvane::signin {
namespace {


}  // namespace

SigninForm::SigninForm(SigninAction action, HelperRunner run) : run_(std::move(run)) { request_.action = action; }

HelperReply SigninForm::Submit() {
  if (done_) return *done_;
  if (request_.action == SigninAction::Release && request_.newPassword.view() != request_.confirmation.view()) {
    request_.newPassword.Clear();
    request_.confirmation.Clear();
    return {false, ReplyIcon::Error, kFieldNewPassword, kMismatchText};
  }
  std::optional<HelperReply> reply = run_(request_);
  // Finished for the caller, but not kept in done_, so another submit runs the helper again.
  if (!reply) return {true, ReplyIcon::Error, 0, kChangeFailedText};
  // A finished reply counts as field 0, so it empties nothing.
  switch (reply->finished ? 0 : reply->field) {
    case kFieldOldPassword: request_.oldPassword.Clear(); break;
    case kFieldPin: request_.pin.Clear(); break;
    case kFieldNewPassword:
      request_.newPassword.Clear();
      request_.confirmation.Clear();
      break;
    default: break;
  }
  if (reply->finished && reply->icon == ReplyIcon::Success) done_ = reply;
  return *reply;
}

}  // namespace Norvane::signin
