// What the key-set operations of a token session exchange with their callers
// besides KeySet (key_records.h): the group key blob that a token gives the
// server when it registers.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace Norvane {

// 64{08 the group's key record (53), 09 the second record (53), 0A the
// token's wrap of the record's first 32 bytes (48)}: 163 bytes from the
// start, then zero.
inline constexpr size_t kGroupKeyBlobSize = 164;
using GroupKeyBlob = std::array<uint8_t, kGroupKeyBlobSize>;

// Every key set whose magic has these upper three bytes (any version) is
// handed to the token for a cipher.
inline constexpr uint32_t kKeySetMagicFamily = 0x0088A000;
inline constexpr uint32_t kKeySetMagicFamilyMask = 0xFFFFFF00;

}  // namespace Norvane
