// The HTTP proxy to use for one server, found the way the desktop's proxy
// settings say.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/secret_buffer.h"

namespace Norvane {

struct ProxyInfo {
  std::string host;  // UTF-8; empty: connect directly
  int32_t port = 0;
  // The whole value of a "Proxy-Authorization: " line ("Basic " and the
  // Base64 credentials); empty when none. Holds the proxy password.
  SecretBuffer authorization;

  ProxyInfo Clone() const { return {host, port, authorization.Clone()}; }
};

// The proxy for an HTTPS connection to host:port. Never fails: any failure
// gives the empty record and the caller connects directly.
ProxyInfo LookupProxyForServer(std::string_view host, int port);

}  // namespace Norvane
