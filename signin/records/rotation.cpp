/*
 * Prepares a new key set in buffers of the caller and then moves the account over to it.
 * RotateAccountPassword hands its own locals to BeginPasswordRotation, so the caller's password
 * and record are touched only after the change has returned true.
 */
#include "signin/records/rotation.h"

#include "signin/records/account_password.h"
#include "signin/records/shadow_state.h"

namespace Norvane::signin {

AccountResult BeginPasswordRotation(NrUsbToken& token, std::string_view user, const AccountRecord& record,
                                    KeySet& pending, SecretBuffer& next) {
  next.Clear();
  pending = record.hiddenCred;
  if (token.GetRandom(std::span<uint8_t>(pending.data() + kKeySetSecretOffset, kKeySetSecretSize)) != kTokenOk)
    return kAccountFailure;
  // The password is made before anything is stored, so a token that refuses here leaves no pending
  // key set behind.
  if (UnwrapAccountPassword(token, pending, next) != kTokenOk) return kAccountNoPermission;
  if (StorePendingKeySet(user, record, pending) != kStoreOk) {
    next.Clear();
    return kAccountFailure;
  }
  return kAccountOk;
}

AccountResult RotateAccountPassword(NrUsbToken& token, std::string_view user, AccountRecord& record,
                                    SecretBuffer& password, const PasswordChange& change) {
  KeySet pending{};
  SecretBuffer next;
  if (const AccountResult r = BeginPasswordRotation(token, user, record, pending, next); r != kAccountOk) return r;
  if (!change(password, next)) {
    // The pending key set goes only when shadow shows the old password
    // still holds: a change that failed after it landed must stay signable.
    if (ShadowPasswordMatches(user, password) == ShadowAnswer::Yes) (void)DropPendingKeySet(user);
    return kAccountNoPermission;
  }
  // Both outputs are updated before the commit, so a failed commit still leaves the caller with
  // the password now in force.
  password = std::move(next);
  record.hiddenCred = pending;
  record.hasPending = false;
  return CommitPendingKeySet(user) == kStoreOk ? kAccountOk : kAccountFailure;
}

}  // namespace Norvane::signin
