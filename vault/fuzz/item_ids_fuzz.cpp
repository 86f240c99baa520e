// Arbitrary bytes as item IDs kept by a file manager: what the readers
// take writes back to the same item, and a list is read without reaching
// past its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vault/items/item_ids.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  Norvane::VaultItem item;
  std::string url;
  if (Norvane::ReadItemPidl(bytes, item, &url)) {
    Norvane::VaultItem again;
    std::string againUrl;
    if (!Norvane::ReadItemPidl(Norvane::MakeItemPidl(item, url), again, &againUrl) || !(again == item) ||
        againUrl != url)
      std::abort();
  }
  Norvane::VaultFileInfo info;
  if (Norvane::ReadFilePidl(bytes, info, &url)) {
    Norvane::VaultFileInfo again;
    std::string againUrl;
    if (!Norvane::ReadFilePidl(Norvane::MakeFilePidl(info, url), again, &againUrl) || again.name != info.name ||
        againUrl != url)
      std::abort();
  }
  (void)Norvane::ReadItemList(bytes);
  return 0;
}
