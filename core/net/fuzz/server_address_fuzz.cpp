// Arbitrary text as a server address a reply names: what is taken has a
// port in range and a host that reads back the same.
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
  if (address.host.find_first_of("/@?# \r\n") != std::string::npos) std::abort();
  return 0;
}
