// The header area of a new container: the volume header as the writer
// fills it (salt and key area from the token's randomness, version 3,
// lowest driver version 0x0500, PBKDF2-HMAC-RIPEMD-160 with its 2000
// iterations, AES-256-XTS), so that the volume's first unlock trial opens it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "driver/volume/volume_header.h"
#include "platform/secret_buffer.h"

namespace Norvane {

inline constexpr uint16_t kWrittenHeaderVersion = 3;
inline constexpr uint16_t kWrittenRequiredDriverVersion = 0x0500;

// A HeaderPassword record in locked memory, wiped when it goes.
class HeaderPasswordBlock {
 public:
  HeaderPasswordBlock() : storage_(sizeof(HeaderPassword)) {}
  HeaderPassword& record() noexcept { return *reinterpret_cast<HeaderPassword*>(storage_.data()); }
  const HeaderPassword& record() const noexcept {
    return *reinterpret_cast<const HeaderPassword*>(storage_.data());
  }

 private:
  SecretBuffer storage_;
};

// The writer's key context: first the header key's schedules, then those of
// the volume's master keys, with a copy of the key area and the sizes. It
// lives in locked memory and is wiped when released.
struct VolumeWriteKeys {
  CryptoContextPtr context;
};

// Where the salt and the key area come from: the token, one session per
// request, on the real road.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  [[nodiscard]] virtual bool Fill(std::span<uint8_t> out) = 0;
};

// The local wall-clock time as a FILETIME (100 ns units since 1601).
uint64_t LocalFileTimeNow();

// Clears the area and writes its first 512 bytes: the key area is drawn
// first, then the salt. On success `keys` holds the master keys' schedules
// for the volume. Returns a BuildHeaderResult; on failure `keys` is empty.
[[nodiscard]] int BuildHeaderArea(const HeaderPasswordBlock& password,
                                  std::span<uint8_t, kHeaderAreaSize> area, VolumeWriteKeys& keys,
                                  uint64_t volumeSize, uint64_t encryptedAreaSize,
                                  RandomSource& random);

}  // namespace Norvane
