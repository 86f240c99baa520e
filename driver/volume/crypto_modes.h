// Encryption of a volume's 512-byte data units: the cipher and algorithm
// tables, the modes XTS (1), LRW (2) and CBC with per-unit IV and whitening
// (3), and the crypto context that an unlocked header gives a volume.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/secret_buffer.h"

namespace Norvane {

inline constexpr size_t kDataUnitSize = 512;
inline constexpr size_t kKeyAreaSize = 256;
inline constexpr size_t kSaltSize = 64;

enum VolumeCryptoMode : int32_t {
  kModeXts = 1,
  kModeLrw = 2,
  kModeCbc = 3,
  kModeLast = 5,  // 4 and 5 exist but no algorithm allows them
};

struct CipherEntry {
  int id;  // 0 ends the table
  const char* name;
  size_t blockSize;
  size_t keySize;
  size_t scheduleSize;  // encryption schedule followed by decryption schedule
};

// Cipher ids, zero-terminated, applied in this order when encrypting; then
// the allowed modes, zero-terminated.
struct AlgorithmEntry {
  int ciphers[4];
  int modes[5];
};

inline constexpr int kCipherAes = 1;

extern const CipherEntry kCipherTable[2];
extern const AlgorithmEntry kAlgorithmTable[3];  // indexed by algorithm id; row 0 empty

inline constexpr size_t kMaxAlgorithmScheduleSize = 488;  // largest algorithm: AES
inline constexpr size_t kLrwTableEntries = 16;

// The state one unlocked header gives a volume (and, on the boot path, the
// state that holds a header key). Key material is written only by the
// header unlock and InitModeKeys; the sector operations only read it.
struct VolumeCryptoContext {
  int32_t algorithm;  // row of kAlgorithmTable; -1 in a new context
  int32_t mode;       // VolumeCryptoMode
  alignas(16) uint8_t primarySchedule[kMaxAlgorithmScheduleSize];
  alignas(16) uint8_t secondarySchedule[kMaxAlgorithmScheduleSize];  // XTS tweak cipher
  // LRW: for each of the 16 nibble positions of the block index, the
  // products of K2 with the nibble values, as big-endian 64-bit halves.
  uint64_t lrwTables[kLrwTableEntries][16][2];
  uint8_t keyArea[kKeyAreaSize];
  uint8_t secondaryKey[256];  // 32 used: XTS tweak key, LRW K2, or CBC seed
  uint8_t salt[kSaltSize];
  int32_t iterations;
  int32_t prf;
  uint64_t volumeCreationTime;
  uint64_t headerTime;
  uint32_t hiddenVolume;
  uint32_t protectHiddenVolume;
  uint32_t protectedWriteSeen;
  uint64_t hiddenVolumeSize;
  uint64_t hiddenVolumeOffset;
  uint64_t dataAreaOffset;
  uint32_t bootScope;
  uint64_t firstDataUnit;
  uint64_t volumeSize;
  uint64_t encryptedAreaStart;
  uint64_t encryptedAreaSize;

  // The whole context, keys and schedules, is wiped when it goes; it holds
  // no memory of its own, so the owner chooses where it lives.
  ~VolumeCryptoContext() { SecureWipe(this, sizeof *this); }
};

// Table queries.
const CipherEntry* FindCipher(int cipher);
size_t CipherBlockSize(int cipher);  // 0 for an unknown cipher
int FirstAlgorithm();
int NextAlgorithm(int algorithm);  // 0 after the last row
int FirstCipherOf(int algorithm);
int LastCipherOf(int algorithm);
int NextCipherOf(int algorithm, int cipher);      // 0 past the end
int PreviousCipherOf(int algorithm, int cipher);  // 0 past the start
int AlgorithmCipherCount(int algorithm);
int NextAllowedMode(int algorithm, int mode);  // the allowed mode after `mode` (0: the first); 0 when none
bool AlgorithmAllowsMode(int algorithm, int mode);
size_t AlgorithmKeySize(int algorithm);
size_t AlgorithmScheduleSize(int algorithm);
size_t LargestKeyForMode(int mode);  // 0 when no algorithm allows the mode
// Cipher names from the last cipher to the first joined by "-"; "?" when the
// algorithm has no cipher.
std::string AlgorithmName(int algorithm);

// Key setup. Return 0, or 17 when the algorithm id is 0 (or unknown) or a
// cipher cannot be set up.
[[nodiscard]] int SetupCipherKey(int cipher, const uint8_t* key, uint8_t* schedule);
[[nodiscard]] int SetupAlgorithmKeys(int algorithm, const uint8_t* keys, uint8_t* scheduleArea);
// What the mode needs from ctx.secondaryKey: mode 1 the secondary schedules,
// mode 2 the LRW tables, modes 3 to 5 nothing. False when that fails.
bool InitModeKeys(VolumeCryptoContext& ctx);
// Both from one key pair, the primary keys first and the secondary after
// them (XTS with AES: 64 bytes). False when either setup fails.
[[nodiscard]] bool SetupXtsKeys(VolumeCryptoContext& ctx, const uint8_t* keys);

void CipherEncryptBlock(int cipher, uint8_t* block, const uint8_t* schedule);
void CipherDecryptBlock(int cipher, uint8_t* block, const uint8_t* schedule);

// Whole 512-byte units in place.
void EncryptSectors(uint8_t* buffer, uint64_t firstUnit, uint64_t unitCount,
                    const VolumeCryptoContext& ctx);
void DecryptSectors(uint8_t* buffer, uint64_t firstUnit, uint64_t unitCount,
                    const VolumeCryptoContext& ctx);
// A buffer that starts at data unit 0 (a header's 448 encrypted bytes);
// length is a multiple of 16.
void EncryptRegion(uint8_t* buffer, uint64_t length, const VolumeCryptoContext& ctx);
void DecryptRegion(uint8_t* buffer, uint64_t length, const VolumeCryptoContext& ctx);

// LRW index of the first block of unit `unit`: (unit - F) x 32 + 1, F being
// the header area (6 units) or, for a hidden volume, its offset in units.
uint64_t LrwFirstBlockIndex(const VolumeCryptoContext& ctx, uint64_t unit);

namespace detail {
// LRW over blocks indexed from firstIndex with the tables of ctx and its
// primary key (the building block of the sector and region operations).
void LrwEncrypt(uint8_t* buffer, uint64_t length, uint64_t firstIndex,
                const VolumeCryptoContext& ctx);
void LrwDecrypt(uint8_t* buffer, uint64_t length, uint64_t firstIndex,
                const VolumeCryptoContext& ctx);

// Test hook: consulted before each key setup, context allocation and start
// of a header-key thread; a true answer makes that step fail. Null in
// production.
enum class VolumeFault { ContextAllocation, CipherSetup, ModeSetup, ThreadStart };
extern bool (*g_volumeFaultHook)(VolumeFault fault);
}  // namespace detail

}  // namespace Norvane
