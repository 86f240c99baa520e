// Securing an account with the token and handing it back to an ordinary
// password: the root helper's side of norvane-signin, acting for one user.
//
// Secure: the holder's checks, a new key set for the chosen group stored
// as the account's pending key set, the old password checked, the password
// changed to the token-made one, then the key set committed. Release: the
// token-made password (the PIN checked), that password confirmed against
// the account, the password changed to the typed one, then the record
// deleted. A failed step leaves the password that worked before working.
#pragma once
#include <string>

#include "core/token/session/nr_usb_token.h"
#include "core/token/session/token_info.h"
#include "platform/secret_buffer.h"
#include "signin/records/account_record.h"
#include "signin/secure/helper_messages.h"

namespace Norvane::signin {

// The product words of the texts ("USB token", "USB security token"):
// set once at start by both sides of norvane-signin.
void UseProductWording();

// The new record for `info`'s token and the group list's entry (0: no
// group), its key set stored as the account's pending one, and the
// password the token makes from it. kAccountOk; the holder's check's code;
// kAccountFailure when the token is not there or makes no key set or
// password, or the record cannot be written.
[[nodiscard]] AccountResult SecureAccount(NrUsbToken& token, const TokenInfo& info, const std::string& user,
                                          uint16_t groupEntry, const SecretBuffer& pinText, SecretBuffer& password,
                                          int& tries);

// The whole request for `user` with the token the request names.
HelperReply RunSigninRequest(const HelperRequest& request, const std::string& user);

}  // namespace Norvane::signin
