/*
 * Asks the portal for the state of a soft token and converts between the store's values and the
 * text the portal exchanges. QuerySoftToken builds the form, posts it and marks a failure under
 * "err" in the same set of fields, so callers look in one place. The other functions parse or
 * format single values or gather them from the store. Nothing is kept between calls; the
 * connection belongs to the caller.
 */
#include "ui/soft_token_dialog/soft_token_query.h"

#include <unistd.h>

#include <cstdio>

#include "core/token/codec/text.h"
#include "platform/win32_errors.h"
#include "ui/portal/portal_client.h"
#include "ui/texts/texts.h"

namespace Norvane {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string UpperHex(uint32_t value) {
  // Eight digits hold any 32-bit value, and the ninth byte is the terminator. There are no leading
  // zeros: 26 gives "1A".
  char text[9];
  std::snprintf(text, sizeof text, "%X", value);
  return text;
}

}  // namespace

PortalFields QuerySoftToken(std::string_view tokenIdText, std::string_view encData, bool resetPin) {
  PortalFields fields;
  fields.Set("softtoken", tokenIdText);
  fields.Set("v", "2");
  if (!encData.empty()) fields.Set("EncData", encData);
  if (resetPin) fields.Set("ResetPIN", "1");
  if (const uint32_t r = PortalPost(kEndpointQuerySoftToken, fields, true); r != ERROR_SUCCESS) {
    fields.Set("err", std::to_string(r));
  } else if (!fields.Contains("Status")) {
    fields.Set("err", std::to_string(ERROR_INVALID_PARAMETER));
  }
  return fields;
}

std::string SoftTokenIdText(const TokenId& id) { return PortalTokenIdText(id); }

bool ParsePortalTokenId(std::string_view text, TokenId& out) {
  if (text.size() != 2 * out.size()) return false;
  // Filled locally first, so out stays unchanged when a later digit turns out bad.
  TokenId id{};
  for (size_t i = 0; i < id.size(); ++i) {
    const int hi = HexDigit(text[2 * i]);
    const int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    id[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  out = id;
  return true;
}

uint32_t ParsePortalCounter(std::string_view text) {
  // A ninth digit would no longer fit into 32 bits. A result of 0 can therefore mean a real zero
  // or a text that was refused.
  if (text.empty() || text.size() > 8) return 0;
  uint32_t value = 0;
  for (char c : text) {
    const int digit = HexDigit(c);
    if (digit < 0) return 0;
    // For "1F" the value goes from 1 to 1 << 4 | 15 = 31.
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return value;
}

bool DefaultVaultServer(ServerAddress& out) {
  const std::string text = WideToUtf8(LoadText(kDefaultVaultServerEntry));
  return !text.empty() && ParseServerAddress(text, out);
}

std::string ExistingEmailList(NrvConnection& connection, const ServerAddress& server) {
  std::string list;
  for (const SoftTokenSummary& token : connection.ListSoftTokens(server.host, server.port)) {
    if (token.account.find('@') == std::string::npos) continue;
    if (!list.empty()) list += ',';
    list += token.account;
  }
  return list;
}

std::string StoredCounterText(NrvConnection& connection, std::string_view tokenIdText) {
  const TokenId id = ParseTokenId(tokenIdText);
  for (const SoftTokenSummary& token : connection.ListSoftTokens("", kDefaultServerPort)) {
    if (token.tokenId == id) return UpperHex(token.loginCounter);
  }
  return "00000000";
}

std::string LocalHostName() {
  char name[256] = {};
  // Passing one byte less than the size keeps the last zero in place, so the name stays terminated
  // even if it is cut off.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace Norvane
