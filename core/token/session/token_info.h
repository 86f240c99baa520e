// TokenInfo: what the rest of the system learns about the token an
// NrUsbToken is bound to (NrUsbToken::GetTokenInfo). A flag word chooses
// which parts are read from the card, so that frequent callers read only
// what they show; flags 0 read nothing and copy what the object knows.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/token/card/group_entry.h"
#include "core/token/codec/text.h"
#include "core/token/codec/token_id.h"

namespace Norvane {

// GetTokenInfo flags. Any non-zero value opens a session without
// authentication and reads the identity.
inline constexpr int kInfoIdentity = 0x01;      // the identity only
inline constexpr int kInfoDescription = 0x02;   // description and status text
inline constexpr int kInfoQuestions = 0x04;     // also questions and personalisation time
inline constexpr int kInfoFlash = 0x08;         // flash state (firmware 114 on)
inline constexpr int kInfoRegistration = 0x10;  // configuration: registration, record ids, Master names
inline constexpr int kInfoKeyRecords = 0x20;    // configuration and key records
inline constexpr int kInfoGroups = 0x40;        // configuration and groups
inline constexpr int kInfoCertificates = 0x80;  // PIV objects and certificates
inline constexpr int kInfoOffline = 0x100;      // configuration: offline settings and vault server

// Types beyond the TokenType values, only from flags 0.
inline constexpr int32_t kInfoTypeReserved = 7;  // role byte 0xF0-0xFF
inline constexpr int32_t kInfoTypeNone = 8;      // bound to no token

inline constexpr size_t kInfoCertificateSlots = 24;

// The status text before anything is read (with the product wording).
std::string TokenNotFoundText();

struct TokenInfo {
  // The session opened and every object the flags asked for was read.
  bool valid = false;
  // The session opened: the token is there, whatever was read of it.
  bool connected = false;
  TokenId masterId{0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  TokenId tokenId{0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  int32_t type = 0;  // TokenType 2-5, or kInfoType*; 0 when unknown
  uint8_t firmwareVersion = 0;
  bool brandModel = false;        // the card's model byte is 1
  uint8_t certificateSlots = 0;   // 0 brand model, 4 below firmware 112, else 24
  uint8_t authFlags = 0;          // the session's kSession* bits
  uint32_t typeFlags = 0;
  uint8_t typeCode = 1;
  std::string statusText = TokenNotFoundText();
  std::string typeName = ApplyTokenWording("USB token");
  std::string description;
  bool personalized = false;      // described, or a server token
  std::array<std::string, 3> questions;
  bool noQuestions = false;       // personalized and all three questions empty
  uint64_t personalizedTime = 0;  // when the PIN was set, seconds since 1970
  int32_t offlineDisabled = 0;
  std::string vaultServer;
  uint64_t offlineDeadline = 0;
  int32_t offlineMaxUses = 0;
  int32_t flashSizeA = 0;         // total size / 1024
  int32_t flashModeValue = 0;     // the state's current mode
  uint8_t flashIndicator = 0;     // partition 1 does not start at block 0
  int32_t flashSizeB = 0;         // startup area / 1024
  std::array<uint8_t, 3> flashBytes{};  // startup mode, encrypted modes 3 and 4
  bool registered = false;
  TokenId record83Id{0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  TokenId record82Id{0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::string masterName;
  std::string upperMasterName;
  // User token: records 84 and 83; Master: those and the Master record
  // (empty when that cannot be read); other types: empty.
  std::vector<uint8_t> keyRecords;
  std::vector<uint8_t> record82;  // when its TokenId is not null
  std::vector<GroupEntry> groups;  // named, sorted by name
  std::vector<GroupEntry> unnamedGroups;
  std::string contactEmail;
  std::string contactPhone;
  bool hasPivObjects = false;
  uint8_t certificateCount = 0;
  std::array<std::vector<uint8_t>, kInfoCertificateSlots> certificates;
};

}  // namespace Norvane
