// The records of a token's login with the server that the soft-token login
// shares: the buffer in which the server's challenge, the answer and the
// server's reply travel, and the value a session code turns into. The
// operations are members of NrvConnection (nrv_connection.h).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/token/codec/token_id.h"

namespace Norvane {

// Sent in every hello.
inline constexpr std::string_view kClientVersion = "9.0.0";

inline constexpr size_t kChallengeBufferSize = 164;
using ChallengeBuffer = std::array<uint8_t, kChallengeBufferSize>;
// 02, the five bytes of a session code's ten digits, then zeros.
inline constexpr size_t kSessionValueSize = 16;
using SessionValue = std::array<uint8_t, kSessionValueSize>;
// "02" and ten hexadecimal digits.
inline constexpr size_t kSessionCodeLength = 12;

// The session value of a session code; false unless the code is "02"
// followed by ten hexadecimal digits.
[[nodiscard]] bool MakeSessionValue(std::string_view code, SessionValue& out);

}  // namespace Norvane
