// The simulated server's vault files: several vaults, each opened by its
// item code (MSG_QUERY_CODE) on a connection, which then works in it.
// Messages 77-84 as the server answers them on both channel forms; the
// simulator never decrypts: names and bytes are kept as sent, and a file's
// key is made at random and handed out wrapped (AES-256-ECB) under the
// vault key the test gives it.
//
//   78 list  {2 path, 3, opt 4 recursive, asked 32 33 34 36 37}
//            stat: {fields of the item}; "...\*": on TCP replies of
//            entriesPerReply nested 78 entries, status 0 and the last 18;
//            on TLS one reply per entry, an empty folder status 18
//   79 info  {2, 3, opt 6 deny, 7 access, 4 size, 5 time, 8 attributes,
//            asked 0} -> {0 wrapped key}; deny and access are unions per
//            connection, 32 on a conflict with another, 0/0 releases
//   80 create {2, 3, 4 folder} -> 183 when it exists
//   81 delete {2, 3}; a folder goes with its contents
//   82 move  {3, 5 target, 4 source, opt 6 replace, 7 copy, 9 target vault}
//            -> 183, or 50 between vaults the test has not related
//   83 read  {2, 3, 4 offset, 5 length, opt 6 sequence}: without sequence
//            one reply {32 data}; with one (TCP) a series {33, 32} of
//            status 234 ending with status 0; {4 0, 5 0} without sequence
//            stops a series and is not answered
//   84 write {2, 3, 4 offset, 5 data} -> {32 count}; on TCP also
//            {2, 3, 4, 9 sequence, 10 total}, then {9, 5 data}..., one
//            acknowledgement {33, 32 count}; a status fault answers an
//            announced write once its data have come
//            block digests: a stat asking 34, 39, 40, 41 -> {34 size,
//            39 128 weak sums (4 bytes little-endian each), 40 128 MD4s,
//            41 the bytes past the 128 blocks when there are any}
//            range copy: 84 {2 target, 3, 4 target offset, 6 source,
//            7 source offset, 8 length} -> status, the bytes as stored
//   77 label {3, opt 4, 5, 6 delete, 7 leave} for the connection's vault
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace Norvane::testing {

class ServerSim;
class SimChannel;

inline constexpr size_t kSimFileKeySize = 32;

// One file or folder, by its wire path without leading or trailing "\".
struct SimVaultEntryFile {
  bool folder = false;
  uint64_t time = 0;
  uint32_t attributes = 0;
  std::vector<uint8_t> bytes;  // as the client wrote them
  std::optional<std::array<uint8_t, kSimFileKeySize>> key;  // made when first asked
};

struct SimFileVault {
  uint64_t code = 0;  // the item code's value
  uint8_t kind = 0;   // 0, 2 or 3
  bool readOnly = false;
  std::string label;
  std::string description;
  std::vector<uint8_t> vaultKey;  // 32 bytes: file keys go out wrapped under it
  std::map<std::string, SimVaultEntryFile> files;
};

// A misbehaviour of every reply to one message tag.
struct SimVaultFault {
  std::optional<uint32_t> status;   // answer this status (no fields)
  uint32_t delayMs = 0;             // before each reply
  // With delayMs: the first onTimeReplies go at once, then only
  // lateReplies are late (none: every one).
  size_t onTimeReplies = 0;
  std::optional<size_t> lateReplies;
  std::optional<size_t> dropAfter;  // close the connection after N replies
  bool wrongSequence = false;       // field 33 one off
  bool missingData = false;         // field 32 left out
  bool oversizedData = false;       // field 32 of 4097 bytes
};

struct SimVaultFiles {
  // Recursive: a refusal is sent while the state that refused it is held.
  mutable std::recursive_mutex mutex;
  std::map<uint64_t, SimFileVault> vaults;  // by code
  // Vault pairs a move may cross (either order).
  std::set<std::pair<uint64_t, uint64_t>> related;
  size_t entriesPerReply = 16;  // of a TCP listing reply
  std::map<uint8_t, SimVaultFault> faults;

  // Seen by the tests.
  std::map<uint8_t, size_t> requests;  // by tag, data messages included
  uint64_t dataBytesIn = 0;            // file bytes written by clients
  uint64_t dataBytesOut = 0;           // file bytes sent in read replies
  size_t mostAwaiting = 0;             // requests read before their replies went
  // Requests answered and the time spent answering them (less the time an
  // announced write waited for the client's data).
  uint64_t answered = 0;
  uint64_t answerNanos = 0;
  size_t folderListings = 0;  // listing requests of a folder's entries (not stats)
  size_t awaiting = 0;                 // piled up now, while replies are held
  // Offset and length of each read request (a series once) and of each
  // write request (an announced one with its total; data messages not).
  std::vector<std::pair<uint64_t, uint64_t>> reads;
  std::vector<std::pair<uint64_t, uint64_t>> writes;
  // Range copies inside a vault: source offset, target offset, length.
  struct RangeCopy {
    uint64_t from = 0, to = 0, length = 0;
    bool operator==(const RangeCopy&) const = default;
  };
  std::vector<RangeCopy> rangeCopies;
  std::vector<uint64_t> labelDeletes;  // codes deleted through 77
  std::vector<uint64_t> labelLeaves;   // codes left through 77
  // While set, requests pile up unanswered (awaiting counts them).
  std::atomic<bool> holdReplies{false};

  // Connection -> code of the vault its code query opened.
  std::map<size_t, uint64_t> openVault;
  // (code, path) -> connection -> its deny and access unions.
  std::map<std::pair<uint64_t, std::string>, std::map<size_t, std::pair<uint8_t, uint8_t>>> sharing;

  // Under the lock, for tests: a file's bytes (none when it is not there),
  // and the read or write requests since the last call.
  std::optional<std::vector<uint8_t>> FileBytes(uint64_t code, const std::string& name) {
    std::lock_guard lock(mutex);
    auto& files = vaults[code].files;
    const auto it = files.find(name);
    if (it == files.end()) return std::nullopt;
    return it->second.bytes;
  }
  std::vector<std::pair<uint64_t, uint64_t>> TakeReads() {
    std::lock_guard lock(mutex);
    return std::exchange(reads, {});
  }
  std::vector<std::pair<uint64_t, uint64_t>> TakeWrites() {
    std::lock_guard lock(mutex);
    return std::exchange(writes, {});
  }
};

std::shared_ptr<SimVaultFiles> MakeSimVaultFiles();

// Answers the request when it is the vault service's (71 for one of its
// codes; 77-84 on a connection with one of its vaults open); false leaves
// it to the other handlers. A handler the test sets for a tag comes
// first. Its replies take the faults above, not the simulator's queued ones. `keep` goes false when the connection
// is to close.
bool AnswerVaultFileRequest(ServerSim& sim, SimChannel& channel, size_t connection,
                            const std::vector<uint8_t>& request, bool& keep);
// Releases what a connection held: its vault and its sharing masks.
void VaultFileConnectionClosed(ServerSim& sim, size_t connection);

}  // namespace Norvane::testing
