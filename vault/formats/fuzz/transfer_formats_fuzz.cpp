// The readers of blocks that another program of the display may offer.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vault/formats/transfer_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> block(data, size);
  for (const std::string& url : Norvane::ReadVaultFilesBlock(block))
    (void)Norvane::CheckedDropPath(url, "/m", [](std::string_view) { return true; });
  (void)Norvane::ReadDropFilesBlock(block);
  (void)Norvane::ReadPreferredDropEffect(block);
  return 0;
}
