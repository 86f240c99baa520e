// The comparison of a merge: which source entries the destination lacks,
// which it holds in another state, and which destination entries the source
// lacks. The source always wins; only size and time are compared.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "core/vault/vault_file_info.h"

namespace Norvane {

struct MergeLists {
  std::vector<VaultFileInfo> created;  // to create or copy
  std::vector<VaultFileInfo> changed;  // to update; fromVault rewritten
  std::vector<VaultFileInfo> extra;    // to delete at the destination
};

// Deletes the destination entry of that relative name at once (a file that
// a folder replaces, or the reverse); returns a result code.
using DeleteAtDestination = std::function<uint32_t(const std::string& name)>;

// Names compare byte for byte where the destination entry's fromVault flag
// is set, else ignoring the case of ASCII letters. A failed delete ends the
// comparison with its code.
[[nodiscard]] uint32_t CompareForMerge(const std::vector<VaultFileInfo>& source,
                                       const std::vector<VaultFileInfo>& destination,
                                       const DeleteAtDestination& deleteAtDestination, MergeLists& lists);

}  // namespace Norvane
