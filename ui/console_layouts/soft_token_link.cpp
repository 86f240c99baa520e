/*
 * Takes a soft-token link value apart from left to right, checking the length before each
 * fixed-size piece, and forms the server name for display. It works on strings alone and keeps no
 * state.
 */
#include "ui/console_layouts/soft_token_link.h"

#include "platform/win32_errors.h"

namespace Norvane {
namespace {

constexpr size_t kIdDigits = 10;
constexpr std::string_view kCounterKey = "&cnt=";
constexpr size_t kCounterDigits = 8;
constexpr int32_t kDefaultLinkPort = 443;

}  // namespace

int32_t ParseSoftTokenLinkValue(std::string_view value, SoftTokenLinkValue& out) {
  if (value.size() < kIdDigits) return ERROR_INVALID_PARAMETER;
  const TokenId id = ParseTokenId(value.substr(0, kIdDigits));
  // The high half of the first byte is the first hex digit: an id starting "F1" passes, one
  // starting "01" gives 87.
  if ((id[0] & 0xF0) != 0xF0) return ERROR_INVALID_PARAMETER;

  std::string_view rest = value.substr(kIdDigits);
  if (!rest.starts_with(kCounterKey) || rest.size() < kCounterKey.size() + kCounterDigits) {
    return ERROR_INVALID_PARAMETER;
  }
  const TokenId counter = ParseTokenId(rest.substr(kCounterKey.size(), kCounterDigits));
  rest.remove_prefix(kCounterKey.size() + kCounterDigits);

  SoftTokenLinkMode mode;
  if (rest.empty()) mode = SoftTokenLinkMode::kEither;
  else if (rest == "&rst=1") mode = SoftTokenLinkMode::kReset;
  else if (rest == "&rst=0") mode = SoftTokenLinkMode::kCreate;
  else return ERROR_INVALID_PARAMETER;

  // Written after the last check, so a refused value leaves out untouched. Counter digits
  // "00000102" give 258.
  out.id = id;
  out.counter = uint32_t{counter[0]} << 24 | uint32_t{counter[1]} << 16 | uint32_t{counter[2]} << 8 | counter[3];
  out.mode = mode;
  return ERROR_SUCCESS;
}

std::string LinkServerName(std::string_view host, int32_t port) {
  std::string name(host);
  if (port != kDefaultLinkPort) name += ":" + std::to_string(port);
  return name;
}

}  // namespace Norvane
