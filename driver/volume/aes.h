// AES block cipher (FIPS-197). Only 256-bit keys are set up here, but the
// block functions run whatever round count a schedule's info byte states.
//
// Schedule words hold the round-key bytes in memory order (byte 0 of a
// round-key word is its least significant byte), so a schedule is the
// plain sequence of round keys on this little-endian machine.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/secret_buffer.h"

namespace Norvane {

inline constexpr size_t kAesBlockSize = 16;
inline constexpr size_t kAes256KeySize = 32;

// Wipes itself when it goes; it holds no memory of its own, so it can live
// wherever its owner allocates it.
struct AesKeySchedule {
  uint32_t roundKeys[60];  // room for 14 rounds
  uint32_t info;           // low byte: 16 x number of rounds (160, 192, 224)

  ~AesKeySchedule() { SecureWipe(this, sizeof *this); }
};
static_assert(sizeof(AesKeySchedule) == 244);

// Each returns 0. The decryption schedule is that of the equivalent inverse
// cipher: InvMixColumns applied to the inner round keys.
[[nodiscard]] int AesExpandEncryptKey256(const uint8_t key[32], AesKeySchedule* schedule);
[[nodiscard]] int AesExpandDecryptKey256(const uint8_t key[32], AesKeySchedule* schedule);

// One block; in and out may be the same buffer. Return 0, or -1 without
// writing out when the info byte is not 160, 192 or 224.
extern "C" int aes_encrypt(const unsigned char* in, unsigned char* out,
                           const AesKeySchedule* schedule);
extern "C" int aes_decrypt(const unsigned char* in, unsigned char* out,
                           const AesKeySchedule* schedule);

// Many independent blocks in place (the data-unit modes' hot path); same
// results and refusal as the single-block functions.
[[nodiscard]] int AesEncryptBlocks(const AesKeySchedule& schedule, uint8_t* data, size_t blocks);
[[nodiscard]] int AesDecryptBlocks(const AesKeySchedule& schedule, uint8_t* data, size_t blocks);

// XTS-AES (IEEE 1619) over 512-byte data units, no ciphertext stealing.
// data begins at block 0 of unit firstUnit and holds `blocks` blocks (it may
// end inside a unit). Each unit's tweak is its number, little-endian, encrypted
// under tweakKey (an encryption schedule). dataKey is the encryption schedule
// for AesXtsEncrypt and the decryption schedule for AesXtsDecrypt. Return 0,
// or -1 without touching data when a schedule's info byte is unknown.
inline constexpr size_t kXtsBlocksPerUnit = 32;
[[nodiscard]] int AesXtsEncrypt(const AesKeySchedule& dataKey, const AesKeySchedule& tweakKey,
                   uint64_t firstUnit, uint8_t* data, size_t blocks);
[[nodiscard]] int AesXtsDecrypt(const AesKeySchedule& dataKey, const AesKeySchedule& tweakKey,
                  uint64_t firstUnit, uint8_t* data, size_t blocks);

namespace detail {
// The rounds run on the processor's AES instructions when it has them and the
// table code otherwise; XTS runs on the 256-bit AES instructions (VAES with
// AVX2) where they exist, else on the 128-bit ones in AVX encoding where the
// processor has AVX. Every path gives identical results. Tests and
// benchmarks force a path; the switch is refused (false) when the processor
// lacks it. AesNiAvx and Vaes differ from AesNi only in XTS.
enum class AesPath { Tables, AesNi, AesNiAvx, Vaes };
bool AesPathAvailable(AesPath path) noexcept;
bool AesUsePath(AesPath path) noexcept;
AesPath AesPathInUse() noexcept;
// The best path the processor has (true) or the tables (false).
bool AesHardwareAvailable() noexcept;
bool AesUseHardware(bool on) noexcept;
bool AesHardwareInUse() noexcept;
}  // namespace detail

}  // namespace Norvane
