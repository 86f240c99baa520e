// The server's three lists for the console: the access history (who opened
// which vault and when), the actions of one vault session, and the log of
// applied remote management changes. Replies are flat lists; the client
// keeps at most kMaxHistoryRecords history records and kMaxManagementLog
// log entries.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/token/codec/token_id.h"

namespace Norvane {

inline constexpr size_t kMaxHistoryRecords = 1000;
inline constexpr size_t kMaxManagementLog = 500;

struct AccessRecord {
  uint64_t sessionId = 0;
  uint64_t accessTime = 0;  // seconds since 1970
  TokenId tokenId{};        // all zero when the server gave none or a malformed one
  std::string clientVersion;
  char privilege = 0;       // '0' blocked, '1' read, '2' write, other manager
  std::string tokenName;    // from the reply's name list, else "Unknown"
  std::string vaultName;    // "N/A" when none
  std::string vaultNumber;  // "%llX"
  std::string clientIp;     // "N/A" when none

  bool operator==(const AccessRecord&) const = default;
};

// Action codes of session history entries.
inline constexpr uint32_t kActionCreated = 1;
inline constexpr uint32_t kActionRemoved = 2;
inline constexpr uint32_t kActionDownloaded = 3;
inline constexpr uint32_t kActionModified = 4;  // after folding also an update
inline constexpr uint32_t kActionModified2 = 5;
inline constexpr uint32_t kActionMoved = 6;
inline constexpr uint32_t kActionCopied = 7;
inline constexpr uint32_t kActionTo = 8;  // destination of the preceding move or copy

struct SessionHistoryEntry {
  std::string path;  // decrypted; "Unknown" when that failed
  uint64_t time = 0;
  uint32_t actionCode = 0;
  std::string action;

  bool operator==(const SessionHistoryEntry&) const = default;
};

struct ManagementLogEntry {
  std::array<uint8_t, 6> policyId{};  // a policy's begins with 03
  TokenId tokenId{};
  std::string connectingIp;
  std::string name;
  uint64_t accessTime = 0;

  bool operator==(const ManagementLogEntry&) const = default;
};

using IdNameMap = std::map<TokenId, std::string>;
void DestroyIdNameMap(IdNameMap& map);

// The readers of the replies' contents (the fields inside the container).
// They never read past a field and keep to the caps.
void ReadAccessHistory(std::span<const uint8_t> fields, std::vector<AccessRecord>& out);
// Raw entries, paths as the server sent them, actions empty.
void ReadSessionRecords(std::span<const uint8_t> fields, std::vector<SessionHistoryEntry>& out);
// 0, or 87 at a malformed policy or token id (what was read before stays).
[[nodiscard]] uint32_t ReadManagementLog(std::span<const uint8_t> fields, std::vector<ManagementLogEntry>& out);

// Folds the raw actions of one logical operation into one line and names
// the actions (paths already decrypted).
void FoldSessionHistory(const std::vector<SessionHistoryEntry>& raw, std::vector<SessionHistoryEntry>& out);

}  // namespace Norvane
