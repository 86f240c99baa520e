/*
 * Splits a server address into host and port and accepts it only if both parts pass strict checks.
 * ParseServerAddress takes a leading bracket as the sign of IPv6 and sends the inside to IsIpv6;
 * other text is cut at its first colon and goes to IsHostName. The output is written after the
 * last check, so a refusal leaves it untouched.
 */
#include "core/net/server_address.h"

#include <arpa/inet.h>

#include <cctype>

namespace Norvane {
namespace {

constexpr size_t kMaxHostLength = 253;
constexpr size_t kMaxLabelLength = 63;
constexpr size_t kMaxPortDigits = 5;
constexpr long kMaxPort = 65535;

bool IsHostName(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostLength) return false;
  if (host.back() == '.') host.remove_suffix(1);  // a fully qualified name
  size_t start = 0;
  // With <= the loop also sees the empty label after a last dot: "a.." loses one dot above and is
  // then refused for the other.
  while (start <= host.size()) {
    const size_t end = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > kMaxLabelLength || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    start = end + 1;
  }
  return true;
}

// Only hex digits, ':' and the dots of an IPv4 tail reach the parser: it
// stops at a NUL, which would leave the rest of the text unchecked.
bool IsIpv6(std::string_view inner) {
  if (inner.size() >= INET6_ADDRSTRLEN) return false;
  for (char c : inner)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  in6_addr a{};
  return inet_pton(AF_INET6, std::string(inner).c_str(), &a) == 1;
}

}  // namespace

bool ParseServerAddress(std::string_view text, ServerAddress& out) {
  std::string_view host = text, port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || !IsIpv6(text.substr(1, close - 1))) return false;
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    // An IPv6 address without brackets fails here: "::1" gives an empty host.
    const size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      if (port.empty()) return false;
    }
    // A dotted IPv4 address passes as a name of digit labels.
    if (!IsHostName(host)) return false;
  }
  int number = kDefaultServerPort;
  if (!port.empty()) {
    // Five digits keep the value at 99999 or less, so the sum below cannot overflow; 65536 is then
    // refused by the range check.
    if (port.size() > kMaxPortDigits) return false;
    long value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > kMaxPort) return false;
    number = static_cast<int>(value);
  }
  out.host.assign(host);
  out.port = number;
  return true;
}

}  // namespace Norvane
