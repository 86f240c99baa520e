/*
 * Takes the text of session and screen links apart into plain structs, with no window or
 * connection involved. Session values are strict: a code, then nothing, an id or one certificate
 * request, and anything else gives ERROR_INVALID_PARAMETER. Screen values are lenient: the leading
 * number is the index, the other parts are looked up by key, and nothing fails. Both read numbers
 * through ReadLinkNumber, which clamps instead of reporting an error.
 */
#include "ui/links/link_values.h"

#include <climits>

#include "platform/win32_errors.h"

namespace Norvane {
namespace {

constexpr std::string_view kSessionPrefix = "02";
constexpr std::string_view kIdKey = "&id=";
constexpr struct {
  std::string_view prefix;
  int32_t kind;
} kCertificateKeys[] = {
    {"&rsa_gen=", kCertificateGenerate},
    {"&rsa_import=", kCertificateImport},
    {"&rsa_renew=", kCertificateRenew},
};

// A search for "&id=" does not stop here, because the "id=" in this key follows "_" and not "&".
constexpr std::string_view kClientIdKey = "&client_id=";
constexpr std::string_view kNameKey = "&name=";
constexpr std::string_view kDuplicateKey = "&duplicate";
constexpr std::string_view kTabKey = "&tab=";

// The text after `key` up to the next "&"; empty when the key is absent.
std::string PartAfter(std::string_view value, std::string_view key) {
  // The first match wins when a key occurs twice.
  const size_t at = value.find(key);
  if (at == std::string_view::npos) return {};
  std::string_view rest = value.substr(at + key.size());
  return std::string(rest.substr(0, rest.find('&')));
}

}  // namespace

int32_t ReadLinkNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long number = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    number = number * 10 + (text[i] - '0');
    // Clamping in each round keeps long long from overflowing on long digit runs. One above
    // INT_MAX is kept so that "-2147483648" still comes out as INT_MIN.
    if (number > INT_MAX) {
      number = static_cast<long long>(INT_MAX) + 1;  // held there; the sign decides below
    }
  }
  if (negative) number = -number;
  if (number > INT_MAX) return INT_MAX;
  if (number < INT_MIN) return INT_MIN;
  return static_cast<int32_t>(number);
}

int32_t ParseSessionLinkValue(std::string_view value, SessionLinkValue& out) {
  // Clears the results of an earlier call. The code is filled in before the rest is checked, so
  // out means something only when 0 is returned.
  out = SessionLinkValue{};
  if (value.size() < kSessionCodeLength || !value.starts_with(kSessionPrefix))
    return static_cast<int32_t>(ERROR_INVALID_PARAMETER);
  out.code = std::string(value.substr(0, kSessionCodeLength));
  const std::string_view rest = value.substr(kSessionCodeLength);
  if (rest.empty()) return 0;
  if (rest.starts_with(kIdKey)) {
    const std::string_view id = rest.substr(kIdKey.size());
    if (id.size() != kSessionIdLength) return static_cast<int32_t>(ERROR_INVALID_PARAMETER);
    out.id = std::string(id);
    return 0;
  }
  for (const auto& key : kCertificateKeys) {
    if (!rest.starts_with(key.prefix)) continue;
    out.certificateKind = key.kind;
    // INT_MIN - 1 would wrap: a number that low is as bad a slot as -1.
    const int32_t number = ReadLinkNumber(rest.substr(key.prefix.size()));
    // "&rsa_renew=3" gives slot 2; "&rsa_gen=" without digits reads as 0 and gives slot -1.
    out.slot = number == INT_MIN ? INT_MIN : number - 1;
    return 0;
  }
  return static_cast<int32_t>(ERROR_INVALID_PARAMETER);
}

ScreenLinkValue ParseScreenLinkValue(std::string_view value) {
  ScreenLinkValue screen;
  screen.index = ReadLinkNumber(value);
  screen.id = PartAfter(value, kIdKey);
  screen.clientId = PartAfter(value, kClientIdKey);
  screen.name = PartAfter(value, kNameKey);
  screen.duplicate = value.find(kDuplicateKey) != std::string_view::npos;
  if (const size_t at = value.find(kTabKey); at != std::string_view::npos)
    screen.tab = ReadLinkNumber(value.substr(at + kTabKey.size()));
  return screen;
}

std::string ScreenTraceLine(const ScreenLinkValue& screen) {
  return "ShowScreenFromUrl: index=" + std::to_string(screen.index) + ", id='" + screen.id + "', name='" +
         screen.name + "', dup=" + (screen.duplicate ? "1" : "0") + ", tab=" + std::to_string(screen.tab) + "\n";
}

}  // namespace Norvane
