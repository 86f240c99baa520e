// Arbitrary text as a server address a reply names: what is taken has a
// port in range and a host of no control character, blank, NUL or
// separator a URL or a login could be steered with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/net/server_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Norvane::ServerAddress address;
  if (!Norvane::ParseServerAddress(text, address)) return 0;
  if (address.port < 1 || address.port > 65535 || address.host.empty() || address.host.size() > text.size())
    std::abort();
  for (const char c : address.host)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || std::string_view("/@?#%[]").find(c) != std::string_view::npos)
      std::abort();
  return 0;
}
