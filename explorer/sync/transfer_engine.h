// The one routine behind every copy and move of the explorer: the server
// copies or moves what it can by itself; the rest is listed, compared with
// the destination when merging, and streamed file by file between the disk
// and the vaults. Results are Win32 codes: 183 a top-level target exists
// and replace is off; 2 a source, 87 a destination that is neither a local
// path nor a vault path, or a name from a listing that would leave its
// folder; 0x8010006E stopped by the caller.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/vault/vault_file_info.h"
#include "explorer/sync/transfer_progress.h"

namespace Norvane {

class NrvFileSystem;

inline constexpr char kTemporarySuffix[] = "~RV.TMP";

// What TransferItem leaves to its caller.
enum TransferKind : int32_t {
  kTransferNothing = 0,    // same path
  kTransferByServer = 1,   // done inside the vaults
  kTransferDiskVault = 2,  // one side local, the other in a vault
  kTransferVaults = 3,     // two vaults; the server refused
  kTransferLocal = 4,      // both local
};

// Sources: local paths or nrv:// links; destination: a folder, ending with
// "/" or "\". copy false moves; merge makes the destination a copy of the
// sources (new, changed and extra entries).
[[nodiscard]] uint32_t TransferItems(NrvFileSystem& fs, const std::vector<std::string>& sources,
                                     const std::string& destinationFolder, bool replace, bool copy, bool merge,
                                     const TransferCallbacks& callbacks);

// One item by the server when both sides are in vaults; kind says what is
// left. position and scale (both non-zero) are reported on progress.
[[nodiscard]] uint32_t TransferItem(NrvFileSystem& fs, int32_t& kind, const std::string& source,
                                    const std::string& destination, bool replace, bool copy, bool workingCopy,
                                    TransferProgress* progress, uint64_t position, uint64_t scale);

// One file's bytes and time. A local target is written under the
// temporary name and renamed over the target once whole; a vault target is
// written under the temporary name and moved over it by the server.
[[nodiscard]] uint32_t TransferFile(NrvFileSystem& fs, int32_t kind, const std::string& source,
                                    const std::string& target, const VaultFileInfo& entry,
                                    TransferProgress& progress);

// size bytes from one open handle to another: reads and writes of 16384
// bytes between local files (or between two vaults for kind 3), the block
// transfers between the disk and a vault, range copies by the server
// inside one vault.
[[nodiscard]] uint32_t CopyFileData(NrvFileSystem& fs, int32_t kind, int32_t source, int32_t destination,
                                    uint64_t size, uint64_t sourceOffset, uint64_t destinationOffset,
                                    TransferProgress& progress);

// A new local file under a name nothing else holds, as a file API handle
// open for reading and writing: never through a link, never over an
// existing file. A leftover of an earlier run (or a link in its place) is
// removed first, itself and not what it points at.
[[nodiscard]] uint32_t CreateLocalTemporary(const std::string& path, int32_t& handle);

// The plain name a source's last component stands for (decoded for links).
std::string SourceLeafName(const std::string& source);

// A plain name below a folder: path + "/" + name for a local folder, the
// name escaped where a link would read it otherwise for an nrv:// link.
// folder may end with a separator.
std::string JoinName(const std::string& folder, const std::string& relativeName);

// Whether a relative name from a listing ("a\b\c") stays below its folder:
// no empty, "." or ".." component, no "/", NUL or control character. 0, 87,
// or 206 for a component longer than a local name may be when local.
[[nodiscard]] uint32_t CheckRelativeName(const std::string& relativeName, bool local);

}  // namespace Norvane
