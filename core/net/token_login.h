// The records of a hardware token's login with the server: the buffer in
// which the server's challenge, the token's answer and the server's reply
// travel, the value a session code turns into, and the fields of a
// registration. The operations are members of NrvConnection
// (nrv_connection.h, token_login.cpp).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/token/codec/token_id.h"

namespace Norvane {

// Sent in every hello.
inline constexpr std::string_view kClientVersion = "9.0.0";
// The server's P-384 public key for the channel key agreement, in the ECC
// public-key form; shared with the server.
inline constexpr std::string_view kServerAgreementKeySetting = "net.server_agreement_public_key";

inline constexpr size_t kChallengeBufferSize = 164;
using ChallengeBuffer = std::array<uint8_t, kChallengeBufferSize>;
// 02, the five bytes of a session code's ten digits, then zeros.
inline constexpr size_t kSessionValueSize = 16;
using SessionValue = std::array<uint8_t, kSessionValueSize>;
// "02" and ten hexadecimal digits.
inline constexpr size_t kSessionCodeLength = 12;

// Login status of the server: it does not know the identity.
inline constexpr uint32_t kServerUnknownIdentity = 2;

// What MSG_REGISTER carries for a hardware token or one of its groups.
struct TokenRegistration {
  std::array<uint8_t, kChallengeBufferSize> groupKeyBlob{};
  TokenId record2Id{};  // key record 2 of the configuration
  TokenId record1Id{};  // key record 1
  std::string name;
  std::string groupText1;  // the group list record's two texts
  std::string groupText2;
  std::vector<uint8_t> keyRecords;  // one zero byte when there are none
  std::vector<TokenId> groups;
};

// The session value of a session code; false unless the code is "02"
// followed by ten hexadecimal digits.
[[nodiscard]] bool MakeSessionValue(std::string_view code, SessionValue& out);

}  // namespace Norvane
