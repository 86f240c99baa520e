// The value of a soft-token link (kind 7): the soft token's id (ten hex
// digits, role nibble F), "&cnt=", its enrolment counter (eight hex digits,
// most significant first) and an optional "&rst=1" (reset an existing one)
// or "&rst=0" (create a new one). No window needed.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/token/codec/token_id.h"

namespace Norvane {

enum class SoftTokenLinkMode { kEither, kReset, kCreate };

struct SoftTokenLinkValue {
  TokenId id{};
  uint32_t counter = 0;
  SoftTokenLinkMode mode = SoftTokenLinkMode::kEither;
};

// 0, or 87 for a value that is short, malformed or not a soft token's.
[[nodiscard]] int32_t ParseSoftTokenLinkValue(std::string_view value, SoftTokenLinkValue& out);

// The server as the link's questions name it: the host, with ":port" when
// the port is not the default 443.
std::string LinkServerName(std::string_view host, int32_t port);

}  // namespace Norvane
