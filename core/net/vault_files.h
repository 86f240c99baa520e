// The vault file messages' own pieces: the listing cursor, the name
// encryption of wire paths and the block size of reads and writes. The
// messages themselves are NrvConnection's (vault_files.cpp).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/token/codec/tlv.h"

namespace Norvane {

class NameCipher;

// The largest data block of a read reply or a write request.
inline constexpr uint32_t kVaultBlockSize = 4096;
// The longest name component an encrypted vault takes.
inline constexpr size_t kMaxNameComponent = 259;

// Wait for a file message's reply, and for a move's.
inline constexpr uint32_t kFileReplyTimeoutMs = 10000;
inline constexpr uint32_t kMoveReplyTimeoutMs = 600000;

// Where a listing stands between two NrvConnection::ListFiles calls.
struct FileListCursor {
  std::vector<uint8_t> reply;  // the reply being read
  TlvReader reader;            // among its entries
  uint32_t status = 0;         // of that reply: 0 more follow, 18 the last
  bool sent = false;
  bool delivered = false;      // the reply's own fields have been given
  bool ended = false;
};

// The empty path and the root go on the wire and come back as they are:
// true for those, with `out` set to them; else `out` is left empty.
bool WireRootOrEmpty(std::string& out, std::string_view path);

// Base64Url of the name cipher over "M" and the component; false when the
// cipher fails.
[[nodiscard]] bool EncryptNameComponent(std::string& out, std::string_view component, NameCipher& cipher);

}  // namespace Norvane
