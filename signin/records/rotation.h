// Rotation of a token-made account password: fresh token random replaces
// the key set's protected value, so the token makes a new password. The
// order keeps the account signable whatever step fails: the new key set is
// stored as pending, the password is changed, then the pending key set is
// committed (account_record.h).
#pragma once
#include <functional>
#include <string_view>

#include "core/token/session/nr_usb_token.h"
#include "platform/secret_buffer.h"
#include "signin/records/account_record.h"

namespace Norvane::signin {

// Sets the account's password from `current` to `next`; true when done.
using PasswordChange = std::function<bool(const SecretBuffer& current, const SecretBuffer& next)>;

// The first step: a new key set from `record`'s current one with token
// random over its protected value, stored as the record's pending key set,
// and its password in `next`. kAccountOk; kAccountFailure when the token
// gives no random or the record cannot be written; kAccountNoPermission when
// the token cannot make the new password.
[[nodiscard]] AccountResult BeginPasswordRotation(NrUsbToken& token, std::string_view user,
                                                  const AccountRecord& record, KeySet& pending,
                                                  SecretBuffer& next);

// The whole rotation with `change` as the password change. On kAccountOk
// `password` (the current one on entry) holds the new password and
// `record` the new key set. A refused change gives kAccountNoPermission and
// leaves the stored record as it was; a commit that cannot be written after
// the change gives kAccountFailure with `password` already the new one (the
// pending key set makes it).
[[nodiscard]] AccountResult RotateAccountPassword(NrUsbToken& token, std::string_view user, AccountRecord& record,
                                                  SecretBuffer& password, const PasswordChange& change);

}  // namespace Norvane::signin
