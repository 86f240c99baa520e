// Which tokens may use an account record, and the account password the
// token makes from the record's key set. The password is never shown,
// logged or stored: it lives in locked buffers that are wiped.
#pragma once
#include <cstdint>
#include <string_view>

#include "core/token/card/key_records.h"
#include "core/token/session/nr_usb_token.h"
#include "core/token/session/token_info.h"
#include "platform/secret_buffer.h"
#include "signin/records/account_record.h"

namespace Norvane::signin {

inline constexpr size_t kAccountSecretSize = 32;
// 32 code units of 1 to 255, each 1 or 2 bytes in UTF-8.
inline constexpr size_t kAccountPasswordUnits = 32;
inline constexpr size_t kAccountPasswordMaxBytes = 2 * kAccountPasswordUnits;

// Allowed for the token that secured the record (and tokens carrying the
// same id: its duplicates), for its Master and GrandMaster, and for every
// token of the record's group (named or not). flags (when given) gets the
// verification flags: the token's own when allowed by id; the group's when
// allowed only by the group, or when the token's own ask for a PIN and the
// group's do not; a Master or GrandMaster adds its own; 0x10 brings 0x01.
// Ids that are null (all 0x00 or 0xFF) never match.
bool TokenMayUseAccount(const AccountRecord& record, const TokenInfo& info, uint8_t* flags = nullptr);

// The 32-byte account secret the token deciphers out of the key set (bytes
// 4-35) with the deployment's key-set cipher pair from the settings file.
// kTokenOk, or the token's result (kTokenWrongData when the settings are
// missing). `secret` is empty on failure.
[[nodiscard]] TokenResult UnwrapAccountSecret(NrUsbToken& token, const KeySet& keySet, SecretBuffer& secret);

// The account password as the bytes PAM is handed: code unit i is secret
// byte i (0 becomes 1), written in UTF-8. Every caller uses this one form.
void TokenSecretToPassword(const SecretBuffer& secret, SecretBuffer& password);

// Both steps, the secret wiped in between.
[[nodiscard]] TokenResult UnwrapAccountPassword(NrUsbToken& token, const KeySet& keySet, SecretBuffer& password);

// The password that signs the record's account in. Normally the current
// key set's. While a rotation is pending, the current password is tried
// against shadow first and the pending one when the current is refused; as
// root the answer settles the rotation (a confirmed pending key set is
// committed, a confirmed current one drops the pending). A caller that
// cannot read shadow gets the current password when the token makes one.
// kAccountOk, or kAccountNoPermission when the token makes no password.
[[nodiscard]] AccountResult OpenRecordPassword(NrUsbToken& token, std::string_view user, const AccountRecord& record,
                                               SecretBuffer& password);

}  // namespace Norvane::signin
