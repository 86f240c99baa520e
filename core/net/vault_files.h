// The vault file messages' own pieces: the listing cursor, the name
// encryption of wire paths and the block size of reads and writes. The
// messages themselves are NrvConnection's (vault_files.cpp).
#pragma once
#include <cstdint>
#include <span>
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

// What one listing may take from a server, far above any real folder:
// beyond either, the listing ends with 8 (not enough memory) and the
// connection, whose channel still holds the rest, is closed.
struct FileListLimits {
  uint64_t entries = 1'000'000;
  uint64_t bytes = uint64_t{256} << 20;  // of replies received
};

// Where a listing stands between two NrvConnection::ListFiles calls.
struct FileListCursor {
  std::vector<uint8_t> reply;  // the reply being read
  TlvReader reader;            // among its entries
  uint32_t status = 0;         // of that reply: 0 more follow, 18 the last
  bool sent = false;
  bool delivered = false;      // the reply's own fields have been given
  bool ended = false;
  bool marked = false;         // a stat's reply still to come ends the listing (TLS)
  uint64_t entries = 0;        // given so far
  uint64_t bytes = 0;          // of the replies received so far
};

// The fields of one listing entry into the outputs given; the others of
// those are reset (false, 0, empty).
void ReadFileListEntry(TlvReader entry, bool* isFolder, uint64_t* size, uint64_t* time, uint32_t* attributes,
                       std::string* name);
// A read reply (the whole message): 0 with data pointing into it; 31 when
// it is malformed, of another sequence (0: none asked) or its block is
// missing or over 4096 bytes.
[[nodiscard]] uint32_t ReadBlockReply(std::span<const uint8_t> reply, uint32_t sequence, const uint8_t*& data,
                                      uint32_t& length);
// A write acknowledgement (the whole message): 0 with the count written; 31
// when it is malformed, of another sequence or without its count.
[[nodiscard]] uint32_t ReadWriteAck(std::span<const uint8_t> reply, uint32_t sequence, uint32_t* count);

// The empty path and the root go on the wire and come back as they are:
// true for those, with `out` set to them; else `out` is left empty.
bool WireRootOrEmpty(std::string& out, std::string_view path);

// Base64Url of the name cipher over "M" and the component; false when the
// cipher fails.
[[nodiscard]] bool EncryptNameComponent(std::string& out, std::string_view component, NameCipher& cipher);

}  // namespace Norvane
