// Soft-token enrolment and login: the token key agreed with the server's
// enrolment key, and the values shared by the login steps of NrvConnection
// (nrv_connection.h) and SoftTokenRecord (soft_token_store.h).
//
// Notation: E_k / D_k are AES-256-ECB under k, H is SHA-256.
//   token key K; the file keeps E_PK(K) with PK = H(PIN)
//   challenge  97{2: C = E_K(next key X), 3: Y}
//   response   98{4: R2, 5: R1, 6: E_X(Y)}, zero-filled to 164 bytes
//   confirm    99{7: E_R1'(R2)} with R1' = D_K(R1)
// After the confirmation X becomes the stored key, the counter rises by one
// and the channel takes receive key H(X || R1') and send key R1'.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/secret_buffer.h"

namespace Norvane {

// The server's enrolment public key (P-384, the crypto library's public-key
// form), shared with the server.
inline constexpr std::string_view kSoftTokenEnrolmentKeySetting = "net.soft_token_enrolment_public_key";

inline constexpr size_t kSoftTokenKeySize = 32;

// Agrees a key with the enrolment key: tokenKey = H(ECDH secret), and
// enrolmentData = E_K(counter as 4 bytes little-endian, 12 zero bytes)
// followed by the own ephemeral public key. False when the setting is
// missing or the agreement fails.
[[nodiscard]] bool CreateSoftTokenKey(SecretBuffer& tokenKey, uint32_t loginCounter,
                                      std::vector<uint8_t>& enrolmentData);

}  // namespace Norvane
