// The vault process's reading of the extension's menu request, and the
// extension's reading of its reply: any bytes give an answer or a refusal,
// and what they accept is written back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/vault_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bool background = false;
  std::vector<std::string> paths;
  if (Norvane::DecodeVaultMenuQuery(text, background, paths) &&
      Norvane::EncodeVaultMenuQuery(background, paths) != text)
    std::abort();
  if (const auto menu = Norvane::DecodeVaultMenu(text); menu && Norvane::EncodeVaultMenu(*menu) != text) std::abort();
  return 0;
}
