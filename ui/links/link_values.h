// The values that session links (kind 4) and screen links (kind 8) carry,
// taken apart. No window needed.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/net/token_login.h"

namespace Norvane {

// Certificate requests a session link may carry, as the certificate writer
// numbers them.
inline constexpr int32_t kCertificateGenerate = 0;  // "&rsa_gen="
inline constexpr int32_t kCertificateImport = 1;    // "&rsa_import="
inline constexpr int32_t kCertificateRenew = 2;     // "&rsa_renew="
inline constexpr int32_t kNoCertificateRequest = -1;

// A session code is kSessionCodeLength characters beginning "02"; "&id="
// takes a token id text of 10 characters.
inline constexpr size_t kSessionIdLength = 10;

struct SessionLinkValue {
  std::string code;
  std::string id;  // empty unless "&id="
  int32_t certificateKind = kNoCertificateRequest;
  int32_t slot = 0;  // the link's number - 1; unchecked
};

// 0, or 87 for a short code, one not beginning "02", an id of the wrong
// length or an unknown rest.
[[nodiscard]] int32_t ParseSessionLinkValue(std::string_view value, SessionLinkValue& out);

// A decimal number as links write it: leading blanks and a sign, digits up
// to the first other character, 0 without digits; held to the int32 range.
int32_t ReadLinkNumber(std::string_view text);

struct ScreenLinkValue {
  int32_t index = 0;
  std::string id;        // "&id="
  std::string clientId;  // "&client_id="
  std::string name;      // "&name="
  bool duplicate = false;
  int32_t tab = 0;
};

// Every part optional and searched anywhere in the value.
ScreenLinkValue ParseScreenLinkValue(std::string_view value);

// The trace line a screen link leaves on standard output, line end included.
std::string ScreenTraceLine(const ScreenLinkValue& screen);

}  // namespace Norvane
