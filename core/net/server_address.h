// The one check for every server address that a server's reply names (a
// home-server redirect, the server of an item code): the client connects
// there and logs the token in, so only a host name or address with an
// optional decimal port is taken.
#pragma once
#include <string>
#include <string_view>

namespace Norvane {

inline constexpr int kDefaultServerPort = 443;

struct ServerAddress {
  std::string host;
  int port = kDefaultServerPort;
};

// "host" or "host:port": host a DNS name (letters, digits, '-' inside
// labels of 1-63 characters, at most 253 characters) or a dotted IPv4
// address, or an IPv6 address in brackets; port 1-65535 in decimal digits
// only. The host goes out without brackets. False for anything else (out
// unchanged).
[[nodiscard]] bool ParseServerAddress(std::string_view text, ServerAddress& out);

}  // namespace Norvane
