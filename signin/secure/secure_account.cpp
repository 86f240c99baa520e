/*
 * Carries out a decoded request for one user and turns each outcome into a reply. RunSigninRequest
 * refuses what it can before using the token, then selects the token by its id, reads its details
 * afresh and hands over to Secure or Release. Both get the token-made password first, log out,
 * compare a password with the account and only then change it. The stored record follows the
 * password: it is written before the change to a token-made one and deleted after the change away
 * from it.
 */
#include "signin/secure/secure_account.h"

#include <algorithm>

#include "core/token/codec/text.h"
#include "signin/pam/sign_in.h"
#include "signin/records/account_password.h"
#include "signin/secure/account_pam.h"

namespace Norvane::signin {
namespace {

constexpr char kSecured[] =
    "The current Windows account has been secured by USB token. This account now requires the USB token in order to "
    "sign in.";
constexpr char kReleased[] =
    "The current Windows account password has been changed. The new password can now be used for Windows sign-in.";
constexpr char kOldPasswordWrong[] = "The Windows password you entered was incorrect. Please try again.";
constexpr char kOtherPassword[] =
    "This Windows account already has a password other than what the USB token expected. The Windows password could "
    "not be changed.";
constexpr char kReleaseFailed[] =
    "There was an error while trying to un-secure this Windows account. The Windows password could not be changed.";
constexpr char kNotSupported[] =
    "This type of USB token sign-in is not supported on machines connected to an Active Directory. Consider using a "
    "certificate on the USB token for Windows sign-in instead.";

// Ends the exchange: no field is asked again and the front end exits.
HelperReply Finished(ReplyIcon icon, std::string text) { return {true, icon, 0, std::move(text)}; }
// Keeps the exchange open: the front end asks for the field and submits again, and the whole
// request then runs from the start.
HelperReply Again(uint8_t field, std::string text) { return {false, ReplyIcon::Error, field, std::move(text)}; }

// A refused holder's check: its text and the PIN asked again, or the
// general failure.
HelperReply CheckRefused(AccountResult code, const TokenInfo& info, int tries) {
  std::string text = VerificationMessage(code, info.typeName, tries);
  if (text.empty()) return Finished(ReplyIcon::Error, kChangeFailedText);
  return Again(kFieldPin, std::move(text));
}

HelperReply Secure(NrUsbToken& token, const TokenInfo& info, const HelperRequest& request, const std::string& user) {
  SecretBuffer password;
  int tries = 0;
  // Stores the pending key set before the account is touched. If the password were changed first
  // and storing then failed, nothing on the machine could make the new password again.
  const AccountResult r = SecureAccount(token, info, user, request.groupEntry, request.pin, password, tries);
  // Logged out on success and failure alike, ahead of the early return; the steps after this work
  // from the password already in memory.
  token.Logout();
  if (r != kAccountOk) return CheckRefused(r, info, tries);
  // The key set is already stored by now, so the refusals from here to the password change delete
  // the record before they return.
  switch (CheckAccountPassword(user, request.oldPassword)) {
    case PasswordCheck::Match: break;
    case PasswordCheck::Mismatch:
      (void)AccountRecordDelete(user);
      return Again(kFieldOldPassword, kOldPasswordWrong);
    case PasswordCheck::Error:
      (void)AccountRecordDelete(user);
      return Finished(ReplyIcon::Error, kChangeFailedText);
  }
  if (!ChangeAccountPassword(user, password)) {
    (void)AccountRecordDelete(user);
    return Finished(ReplyIcon::Error, kChangeFailedText);
  }
  // Not committed: the pending key set still makes the new password, so
  // the token signs in; the user is told the step failed.
  if (CommitPendingKeySet(user) != kStoreOk) return Finished(ReplyIcon::Error, kChangeFailedText);
  return Finished(ReplyIcon::Success, ApplyTokenWording(kSecured));
}

HelperReply Release(NrUsbToken& token, const TokenInfo& info, const HelperRequest& request, const std::string& user) {
  SecretBuffer password;
  int tries = 0;
  const AccountResult r = OpenAccountPassword(token, info, user, &request.pin, password, tries);
  token.Logout();
  if (r != kAccountOk) return CheckRefused(r, info, tries);
  // Confirms that the account still has the password this token makes. On a mismatch the record no
  // longer fits the account and is deleted; when the check itself fails, nothing is known and the
  // record stays.
  switch (CheckAccountPassword(user, password)) {
    case PasswordCheck::Match: break;
    case PasswordCheck::Mismatch:
      (void)AccountRecordDelete(user);
      return Finished(ReplyIcon::Error, ApplyTokenWording(kOtherPassword));
    case PasswordCheck::Error: return Finished(ReplyIcon::Error, kReleaseFailed);
  }
  // The record outlives a failed change, because the token-made password is then still the
  // account's. Deleting it first could leave the user without a way to make that password.
  if (!ChangeAccountPassword(user, request.newPassword)) return Finished(ReplyIcon::Error, kReleaseFailed);
  (void)AccountRecordDelete(user);
  return Finished(ReplyIcon::Success, kReleased);
}

}  // namespace

void UseProductWording() { (void)SetTokenWording("Norvane", "Norvane Token"); }

AccountResult SecureAccount(NrUsbToken& token, const TokenInfo& info, const std::string& user, uint16_t groupEntry,
                            const SecretBuffer& pinText, SecretBuffer& password, int& tries) {
  password.Clear();
  if (groupEntry > info.groups.size()) return kAccountFailure;
  // Entries count from 1, so entry 2 is groups[1]. The pointer refers into info, which has to
  // outlive its use here.
  const GroupEntry* group = groupEntry == 0 ? nullptr : &info.groups[groupEntry - 1];
  if (token.SelectToken(info.tokenId) != kTokenOk) return kAccountFailure;
  const uint8_t flags = static_cast<uint8_t>((group ? group->flag : 0) | info.typeCode);
  // The check's own code is passed on unchanged, since CheckRefused words its message from it and
  // from tries. No key set is made until the check has passed.
  if (const AccountResult r = PinApprovalCheck(token, info, flags, &pinText, tries); r != kAccountOk) return r;
  AccountRecord record;
  record.description = info.statusText;
  record.dupId = info.tokenId;
  record.masterId = info.record83Id;
  record.grandId = info.record82Id;
  if (group != nullptr) record.groupId = group->id;
  KeySet keySet{};
  const std::vector<TokenId> groups = group ? std::vector<TokenId>{group->id} : std::vector<TokenId>{};
  if (token.CreateKeySet(keySet, group ? &groups : nullptr) != kTokenOk) return kAccountFailure;
  // The password is made before anything is stored, so a key set that yields none never reaches
  // the account's record.
  if (UnwrapAccountPassword(token, keySet, password) != kTokenOk) return kAccountFailure;
  // Stored as pending: the commit after the password change makes it the
  // record's own, with the shadow fingerprint of the new password.
  record.hiddenCred = keySet;
  if (StorePendingKeySet(user, record, keySet) != kStoreOk) {
    password.Clear();
    return kAccountFailure;
  }
  return kAccountOk;
}

HelperReply RunSigninRequest(const HelperRequest& request, const std::string& user) {
  // A warning, not a success: nothing was changed, and the terminal's exit
  // status says so.
  if (!IsLocalAccount(user)) return Finished(ReplyIcon::Warning, ApplyTokenWording(kNotSupported));
  // Compared before the token is opened, so a typing slip sends no PIN. The sizes come first
  // because std::equal reads as many bytes from the confirmation as the new password has: 5
  // against 3 would run past its end.
  if (request.action == SigninAction::Release &&
      (request.newPassword.size() != request.confirmation.size() ||
       !std::equal(request.newPassword.data(), request.newPassword.data() + request.newPassword.size(),
                   request.confirmation.data())))
    return Again(kFieldNewPassword, kMismatchText);
  NrUsbToken token;
  TokenInfo info;
  if (token.SelectToken(request.tokenId) != kTokenOk) return Finished(ReplyIcon::Error, kChangeFailedText);
  token.GetTokenInfo(info, kSignInInfoFlags);
  if (!info.valid) return Finished(ReplyIcon::Error, kChangeFailedText);
  return request.action == SigninAction::Secure ? Secure(token, info, request, user)
                                                : Release(token, info, request, user);
}

}  // namespace Norvane::signin
