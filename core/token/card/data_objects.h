// The token's data objects: their tags, the configuration record
// (object 5FC506) and the byte helpers around GET DATA and PUT DATA. The
// card operations themselves are TokenCard members (token_card.h).
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/token/card/group_entry.h"

namespace Norvane {

// Data-object tags (three bytes each, sent as the value of a 5C record).
inline constexpr uint32_t kTagMasterId = 0x5FC501;
inline constexpr uint32_t kTagDescription = 0x5FC502;
inline constexpr uint32_t kTagQuestion1 = 0x5FC503;
inline constexpr uint32_t kTagQuestion2 = 0x5FC504;
inline constexpr uint32_t kTagQuestion3 = 0x5FC505;
inline constexpr uint32_t kTagTokenConfig = 0x5FC506;
inline constexpr uint32_t kTagGroupList1 = 0x5FC507;
inline constexpr uint32_t kTagGroupList2 = 0x5FC508;
inline constexpr uint32_t kTagMasterRecord = 0x5FC509;
inline constexpr uint32_t kTagPinTime = 0x5FC50A;
inline constexpr uint32_t kTagFlashLayout = 0x5FC50B;
// Never cached; writing it makes the card select the applet again.
inline constexpr uint32_t kTagIdentity = 0x5FC520;
inline constexpr uint32_t kTagOfflineCounter = 0x5FC109;
inline constexpr uint32_t kTagChuid = 0x5FC102;
inline constexpr uint32_t kTagCapabilityContainer = 0x5FC107;
// PIV certificate objects probed by TokenCard::HasPivObjects, in order.
inline constexpr uint32_t kPivCertificateProbe[] = {0x5FC105, 0x5FC10A, 0x5FC10B, 0x5FC101};

inline constexpr size_t kKeyRecordSize = 53;
using KeyRecordBytes = std::array<uint8_t, kKeyRecordSize>;

inline KeyRecordBytes EmptyKeyRecord() {
  KeyRecordBytes r;
  r.fill(0xFF);
  return r;
}

// The token's configuration record. Texts are UTF-8 bytes.
struct TokenConfig {
  uint8_t present = 0;          // 1 when the object was read from the card
  uint32_t typeFlags = 0;       // 8C
  uint8_t typeCode = 1;         // 8D: 1 PIN, 8 server approval, 16 occasional approval
  std::string typeName;         // 8E: replaces the name derived from role and card
  std::vector<GroupEntry> groups;  // 7C
  bool pinComplexity = false;   // 80
  uint32_t pinDateOffsetDays = 0;  // 81
  bool configOption = false;    // 89
  int32_t offlineDisabled = 0;  // 8F
  std::string vaultServer;      // 90: empty for the default server
  uint64_t offlineDeadline = 0;  // 91: seconds since 1970 (UTC)
  int32_t maxOfflineUses = 0;   // 92
  KeyRecordBytes keyRecord1 = EmptyKeyRecord();  // 82
  KeyRecordBytes keyRecord2 = EmptyKeyRecord();  // 83
  KeyRecordBytes keyRecord3 = EmptyKeyRecord();  // 84
  std::string upperMasterName;  // 87
  std::string masterName;       // 88

  bool operator==(const TokenConfig&) const = default;
};

// Encoded records of this size or more are refused before writing.
inline constexpr size_t kTokenConfigLimit = 4091;

// The 79 record of object 5FC506, header included.
std::vector<uint8_t> EncodeTokenConfig(const TokenConfig& config);
// Reads an object value (the 53 contents) into a config with present = 1;
// missing or unreadable fields keep their defaults.
TokenConfig DecodeTokenConfig(const uint8_t* value, size_t length);

// Each character of the text as one byte.
std::vector<uint8_t> StringToBytes(std::string_view text);
std::vector<uint8_t> BytesFromBuffer(const uint8_t* bytes, size_t length);

// The start of the UTC day `days` days from today, in seconds since 1970.
uint64_t MidnightAfterDays(int32_t days);

}  // namespace Norvane
