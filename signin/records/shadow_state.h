// What the records learn from shadow, which only root can read: a
// fingerprint of an account's password hash (to tell that the password
// changed since a record was committed), whether the password has expired,
// and whether a password is the account's. Callers that cannot read shadow
// get "unknown" answers and never an error of their own.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/secret_buffer.h"

namespace Norvane::signin {

enum class ShadowAnswer { Yes, No, Unknown };

using ShadowFingerprint = std::array<uint8_t, 32>;

// SHA-256 over the user name, a zero byte and the entry's password field.
// False when the entry cannot be read.
bool ReadShadowFingerprint(std::string_view user, ShadowFingerprint& out);
// Expired: a forced change (last change 0) or past the maximum age.
ShadowAnswer ShadowPasswordExpired(std::string_view user);
// The password checked against the entry's hash with crypt(3).
ShadowAnswer ShadowPasswordMatches(std::string_view user, const SecretBuffer& password);

// The fingerprint kept for a record, in the root-only folder "signin" beside
// the machine hive. Keeping one needs root.
bool KeepShadowFingerprint(std::string_view user);
void ForgetShadowFingerprint(std::string_view user);
// Yes: the entry changed since the fingerprint was kept; No: it did not;
// Unknown: no fingerprint, or shadow or the folder not readable.
ShadowAnswer ShadowChangedSinceKept(std::string_view user);

namespace detail {
// The shadow file read instead of /etc/shadow (tests outside a namespace).
// Null in production.
extern const char* g_shadowFileForTests;
}  // namespace detail

}  // namespace Norvane::signin
