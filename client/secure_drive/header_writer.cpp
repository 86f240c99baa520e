/*
 * Builds the header area of a new container and leaves a key context ready to encrypt its sectors.
 * One context serves twice: it is keyed first from the password and salt to encrypt the header,
 * then from the random key area for the volume itself. The area and `keys` succeed or fail
 * together, since a failed build leaves the area zeroed and the context empty.
 */
#include "client/secure_drive/header_writer.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "client/secure_drive/secure_drive_results.h"
#include "platform/byte_order.h"
#include "driver/volume/crc32.h"

namespace Norvane {
namespace {

constexpr uint64_t kFileTimeUnitsPerSecond = 10'000'000;
constexpr uint64_t kFileTimeAt1970 = 116'444'736'000'000'000;  // 1601 to 1970 in 100 ns units

}  // namespace

// Adds the zone's offset to the UTC seconds before the shift to 1601. The epoch second itself in a
// zone one hour ahead gives 116444736000000000 + 3600 * 10000000 = 116444772000000000.
uint64_t LocalFileTimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  const time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);
  const int64_t localSeconds = static_cast<int64_t>(now.tv_sec) + local.tm_gmtoff;
  return kFileTimeAt1970 + static_cast<uint64_t>(localSeconds) * kFileTimeUnitsPerSecond +
         static_cast<uint64_t>(now.tv_nsec) / 100;
}

int BuildHeaderArea(const HeaderPasswordBlock& password, std::span<uint8_t, kHeaderAreaSize> area,
                    VolumeWriteKeys& keys, uint64_t volumeSize, uint64_t encryptedAreaSize,
                    RandomSource& random) {
  FreeCryptoContext(keys.context);
  std::fill(area.begin(), area.end(), 0);
  const HeaderPassword& record = password.record();
  // The length is signed, so a negative one must be refused before the cast to size_t below would
  // make it huge.
  if (record.length < 1 || record.length > static_cast<int32_t>(kMaxPasswordLength))
    return kHeaderBadPassword;

  SecretBuffer keyArea, passwordCopy, headerKey;
  CryptoContextPtr ctx;
  try {
    keyArea.Resize(kKeyAreaSize);
    passwordCopy.Assign(record.text, static_cast<size_t>(record.length));
    headerKey.Resize(kHeaderKeyLength);
  } catch (const std::bad_alloc&) {
    return kHeaderOutOfMemory;
  }
  ctx = NewCryptoContext();
  if (!ctx) return kHeaderOutOfMemory;

  if (!random.Fill(keyArea.span())) return kHeaderNoRandomness;
  uint8_t* header = area.data();
  // The salt is drawn straight into the area, so a failed draw may leave part of it there, hence
  // the clearing. The key area's draw above goes to its own buffer.
  if (!random.Fill(area.first(kSaltSize))) {
    std::fill(area.begin(), area.end(), 0);
    return kHeaderNoRandomness;
  }

  const int iterations = PrfIterations(kPrfRipemd160, false);
  DeriveHeaderKey(kPrfRipemd160, passwordCopy.data(), passwordCopy.size(), header,
                  static_cast<uint32_t>(iterations), headerKey.data());

  StoreBe32(header + header_offset::kMagic, kHeaderMagic);
  StoreBe16(header + header_offset::kHeaderVersion, kWrittenHeaderVersion);
  StoreBe16(header + header_offset::kRequiredDriverVersion, kWrittenRequiredDriverVersion);
  StoreBe32(header + header_offset::kKeyAreaChecksum, Crc32(keyArea.data(), kKeyAreaSize));
  StoreBe64(header + header_offset::kCreationTime, LocalFileTimeNow());
  StoreBe64(header + header_offset::kHeaderTime, LocalFileTimeNow());
  StoreBe64(header + header_offset::kHiddenVolumeSize, 0);
  StoreBe64(header + header_offset::kVolumeSize, volumeSize);
  StoreBe64(header + header_offset::kEncryptedAreaStart, 0);
  StoreBe64(header + header_offset::kEncryptedAreaSize, encryptedAreaSize);
  std::memcpy(header + header_offset::kKeyArea, keyArea.data(), kKeyAreaSize);

  // AES alone is the table's first algorithm, and XTS its first mode: the
  // first trial of an unlock.
  ctx->algorithm = FirstAlgorithm();
  ctx->mode = kModeXts;
  if (!SetupXtsKeys(*ctx, headerKey.data())) {
    std::fill(area.begin(), area.end(), 0);
    return kHeaderKeySetupFailed;
  }
  // The salt before this offset stays in plain text, because an unlock needs it to derive the
  // header key. This must run before the next SetupXtsKeys, which replaces the header key's
  // schedules.
  EncryptRegion(header + kHeaderEncryptedOffset, kHeaderEncryptedSize, *ctx);

  if (!SetupXtsKeys(*ctx, keyArea.data())) {
    std::fill(area.begin(), area.end(), 0);
    return kHeaderKeySetupFailed;
  }
  std::memcpy(ctx->keyArea, keyArea.data(), kKeyAreaSize);
  std::memcpy(ctx->salt, header, kSaltSize);
  ctx->prf = kPrfRipemd160;
  ctx->iterations = iterations;
  ctx->hiddenVolumeSize = 0;
  ctx->volumeSize = volumeSize;
  ctx->encryptedAreaStart = 0;
  ctx->encryptedAreaSize = encryptedAreaSize;
  ctx->dataAreaOffset = kHeaderAreaSize;
  // Handed over only here, so that each earlier return leaves `keys` empty.
  keys.context = std::move(ctx);
  return kHeaderBuilt;
}

}  // namespace Norvane
