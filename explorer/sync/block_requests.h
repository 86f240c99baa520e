// The two request forms only the explorer sends on a vault file: the
// block-digest listing of an open file and the range copy inside a vault;
// and the block scan of a local file against an open vault file.
#pragma once
#include <cstdint>
#include <vector>

#include "core/vault/nrv_file_system.h"
#include "explorer/sync/block_match.h"

namespace Norvane {

// The server's digests of the open file at wirePath. 2 a reply of another
// message; 87 no size; 50 no block information (missing or wrongly sized
// sums); else the request's code.
[[nodiscard]] uint32_t RequestBlockDigests(NrvFileSystem& fs, const std::string& wirePath, BlockDigests& digests);

// Has the server copy length bytes from one open vault file to another.
// 87 at different offsets in an encrypted vault, where the bytes' form
// follows their offset; else the handles' or the request's code.
[[nodiscard]] uint32_t CopyVaultRange(NrvFileSystem& fs, int32_t source, uint64_t sourceOffset, int32_t target,
                                      uint64_t targetOffset, uint64_t length);

// The matches of a local file (read through reader; its vault form is
// filled in from the handle) against the open vault file. No block
// information (50) gives no matches. 87 without a read function;
// 0x8010006E when keepGoing says stop. Holds the connection's lock.
[[nodiscard]] uint32_t FindMatchingBlocks(NrvFileSystem& fs, int32_t vaultHandle, LocalReader reader,
                                          uint64_t localSize, std::vector<BlockMatch>& matches);

}  // namespace Norvane
