// The update of one changed file between the disk and a vault that sends
// only what differs: blocks the old copy already holds are copied inside
// the vault (uploads) or inside the disk (downloads), the bytes between
// them travel. The new version is rebuilt in a working copy beside the
// target, checked against the source block by block, and only then put in
// the target's place, so a cut transfer leaves the target as it was.
#pragma once
#include <cstdint>
#include <string>

#include "core/vault/nrv_file_system.h"
#include "core/vault/vault_file_info.h"
#include "explorer/sync/transfer_progress.h"

namespace Norvane {

// source and target: one a local path, the other a vault link. entry: the
// source's entry (fromVault set when the names are equal byte for byte);
// progress: the file's share of the transfer. 50 when both are on the same
// side; 0x8010006E stopped; 31 the rebuilt copy differs from the source;
// else the first failure.
[[nodiscard]] uint32_t UpdateFile(NrvFileSystem& fs, const std::string& source, const std::string& target,
                                  const VaultFileInfo& entry, TransferProgress& progress);

}  // namespace Norvane
