#include "driver/volume/volume_header.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/byte_order.h"
#include "driver/volume/crc32.h"
#include "driver/volume/hmac_pbkdf2.h"

namespace Norvane {
namespace {

bool AllocationFaulted() {
  return detail::g_volumeFaultHook != nullptr &&
         detail::g_volumeFaultHook(detail::VolumeFault::ContextAllocation);
}

bool PasswordRecordAcceptable(const HeaderPassword& password) {
  return password.length >= 0 && password.length <= static_cast<int32_t>(kMaxPasswordLength);
}

// Copies of secrets for one unlock, wiped on every way out.
struct UnlockScratch {
  uint8_t password[kMaxPasswordLength];
  uint8_t salt[kSaltSize];
  uint8_t headerKey[kHeaderKeyLength];
  uint8_t headerKeys[kPrfSha1][kHeaderKeyLength];  // by PRF - 1
  uint8_t header[kVolumeHeaderSize];
  UnlockScratch() = default;
  UnlockScratch(const UnlockScratch&) = delete;
  UnlockScratch& operator=(const UnlockScratch&) = delete;
  ~UnlockScratch() { SecureWipe(this, sizeof(*this)); }
};

void ReadFields(const uint8_t* header, VolumeCryptoContext& ctx) {
  ctx.volumeCreationTime = LoadBe64(header + header_offset::kCreationTime);
  ctx.headerTime = LoadBe64(header + header_offset::kHeaderTime);
  ctx.hiddenVolumeSize = LoadBe64(header + header_offset::kHiddenVolumeSize);
  ctx.volumeSize = LoadBe64(header + header_offset::kVolumeSize);
  ctx.encryptedAreaStart = LoadBe64(header + header_offset::kEncryptedAreaStart);
  ctx.encryptedAreaSize = LoadBe64(header + header_offset::kEncryptedAreaSize);
}

// Decrypts a copy of the header with ctx's header keys into `header`:
// true when its magic and key-area checksum show the keys were right.
bool DecryptsHeader(std::span<const uint8_t, kHeaderAreaSize> headerArea,
                    const VolumeCryptoContext& ctx, uint8_t* header) {
  std::memcpy(header, headerArea.data(), kVolumeHeaderSize);
  DecryptRegion(header + kHeaderEncryptedOffset, kHeaderEncryptedSize, ctx);
  return LoadBe32(header + header_offset::kMagic) == kHeaderMagic &&
         LoadBe32(header + header_offset::kKeyAreaChecksum) ==
             Crc32(header + header_offset::kKeyArea, kKeyAreaSize);
}

// Puts the decrypted header's master keys into ctx (whose algorithm and
// mode are those that opened it) in place of the header keys.
int InstallMasterKeys(const uint8_t* header, VolumeCryptoContext& ctx) {
  const int mode = ctx.mode;
  const size_t keySize = AlgorithmKeySize(ctx.algorithm);
  const size_t primaryOffset = mode == kModeXts ? 0 : 32;
  std::memcpy(ctx.keyArea, header + header_offset::kKeyArea, kKeyAreaSize);
  if (SetupAlgorithmKeys(ctx.algorithm, ctx.keyArea + primaryOffset, ctx.primarySchedule) != 0)
    return kMountCipherSetupFailed;
  // Nothing of the header key stays behind in schedules this mode does not
  // rebuild.
  std::memset(ctx.secondaryKey, 0, sizeof(ctx.secondaryKey));
  if (mode != kModeXts) SecureWipe(ctx.secondarySchedule, sizeof(ctx.secondarySchedule));
  if (mode != kModeLrw) SecureWipe(ctx.lrwTables, sizeof(ctx.lrwTables));
  if (mode == kModeXts)
    std::memcpy(ctx.secondaryKey, ctx.keyArea + keySize, keySize);
  else
    std::memcpy(ctx.secondaryKey, ctx.keyArea, 32);
  return InitModeKeys(ctx) ? kMountSuccess : kMountModeSetupFailed;
}

}  // namespace

CryptoContextPtr NewCryptoContext() {
  CryptoContextPtr ctx;
  if (AllocationFaulted()) return ctx;
  try {
    ctx.storage_.Resize(sizeof(VolumeCryptoContext));
  } catch (const std::bad_alloc&) {
    return ctx;
  }
  new (ctx.storage_.data()) VolumeCryptoContext{};
  ctx->algorithm = -1;
  return ctx;
}

void FreeCryptoContext(CryptoContextPtr& ctx) noexcept {
  if (ctx) ctx->~VolumeCryptoContext();
  ctx.storage_.Clear();
}

int PrfIterations(int prf, bool boot) {
  switch (prf) {
    case kPrfRipemd160: return boot ? 1000 : 2000;
    case kPrfSha512: return 1000;
    case kPrfWhirlpool: return 1000;
    case kPrfSha1: return 2000;
    default: std::abort();  // internal inconsistency: the unlock asks only for 1..4
  }
}

void DeriveHeaderKey(int prf, const uint8_t* password, size_t passwordLength,
                     const uint8_t salt[kSaltSize], uint32_t iterations,
                     uint8_t key[kHeaderKeyLength]) {
  switch (prf) {
    case kPrfRipemd160:
      Pbkdf2Ripemd160(password, passwordLength, salt, kSaltSize, iterations, key, kHeaderKeyLength);
      return;
    case kPrfSha512:
      Pbkdf2Sha512(password, passwordLength, salt, kSaltSize, iterations, key, kHeaderKeyLength);
      return;
    case kPrfWhirlpool:
      Pbkdf2Whirlpool(password, passwordLength, salt, kSaltSize, iterations, key, kHeaderKeyLength);
      return;
    case kPrfSha1:
      Pbkdf2Sha1(password, passwordLength, salt, kSaltSize, iterations, key, kHeaderKeyLength);
      return;
    default:
      std::abort();
  }
}

namespace {

size_t PrfBlockSize(int prf) { return prf == kPrfRipemd160 || prf == kPrfSha1 ? 20 : 64; }

// One PBKDF2 block of a PRF's header key (the last one may be cut short).
void DeriveKeyBlock(int prf, const uint8_t* password, size_t passwordLength, const uint8_t salt[kSaltSize],
                    uint32_t iterations, uint32_t block, uint8_t key[kHeaderKeyLength]) {
  const size_t size = PrfBlockSize(prf);
  const size_t at = (block - 1) * size;
  const size_t length = std::min(size, kHeaderKeyLength - at);
  switch (prf) {
    case kPrfRipemd160:
      Pbkdf2Ripemd160From(password, passwordLength, salt, kSaltSize, iterations, key + at, length, block);
      return;
    case kPrfSha512:
      Pbkdf2Sha512From(password, passwordLength, salt, kSaltSize, iterations, key + at, length, block);
      return;
    case kPrfWhirlpool:
      Pbkdf2WhirlpoolFrom(password, passwordLength, salt, kSaltSize, iterations, key + at, length, block);
      return;
    case kPrfSha1:
      Pbkdf2Sha1From(password, passwordLength, salt, kSaltSize, iterations, key + at, length, block);
      return;
    default:
      std::abort();
  }
}

// Every PRF's header key, each PBKDF2 block on a core of its own: a wrong
// password costs the slowest block rather than the sum. The trial then goes
// in its order over keys that are all there. Blocks that get no thread are
// derived here.
void DeriveAllHeaderKeys(bool boot, const uint8_t* password, size_t passwordLength, const uint8_t salt[kSaltSize],
                         uint8_t keys[kPrfSha1][kHeaderKeyLength]) {
  struct Part {
    int prf;
    uint32_t block;
  };
  std::vector<Part> parts;
  for (int prf = kPrfRipemd160; prf <= kPrfSha1; ++prf)
    for (uint32_t b = 1; (b - 1) * PrfBlockSize(prf) < kHeaderKeyLength; ++b) parts.push_back({prf, b});
  auto derive = [&](const Part& p) {
    DeriveKeyBlock(p.prf, password, passwordLength, salt, uint32_t(PrfIterations(p.prf, boot)), p.block,
                   keys[p.prf - 1]);
  };
  std::vector<std::thread> threads;
  size_t next = 1;
  for (; next < parts.size(); ++next) {
    try {
      threads.emplace_back(derive, parts[next]);
    } catch (const std::system_error&) {
      break;
    }
  }
  derive(parts[0]);
  for (; next < parts.size(); ++next) derive(parts[next]);
  for (auto& thread : threads) thread.join();
}

}  // namespace

int HeaderUnlock(bool boot, std::span<const uint8_t, kHeaderAreaSize> headerArea,
                 const HeaderPassword& password, CryptoContextPtr* newContext,
                 VolumeCryptoContext* headerContext) {
  if (newContext != nullptr) FreeCryptoContext(*newContext);
  if (!PasswordRecordAcceptable(password)) return kMountHeaderNotOpened;

  CryptoContextPtr allocated;  // freed (wiped) on every failure
  VolumeCryptoContext* ctx = headerContext;
  if (ctx == nullptr) {
    allocated = NewCryptoContext();
    if (!allocated) return kMountOutOfMemory;
    ctx = allocated.get();
  }

  UnlockScratch s;
  const size_t passwordLength = static_cast<size_t>(password.length);
  std::memcpy(s.password, password.text, passwordLength);
  std::memcpy(s.salt, headerArea.data() + header_offset::kSalt, kSaltSize);

  DeriveAllHeaderKeys(boot, s.password, passwordLength, s.salt, s.headerKeys);
  for (int prf = kPrfRipemd160; prf <= kPrfSha1; ++prf) {
    const int iterations = PrfIterations(prf, boot);
    std::memcpy(s.headerKey, s.headerKeys[prf - 1], kHeaderKeyLength);
    bool lrwTablesBuilt = false;  // only one cipher block size exists

    for (int mode = kModeXts; mode <= kModeLast; ++mode) {
      ctx->mode = mode;
      const size_t primaryOffset = mode == kModeXts ? 0 : 32;
      if (mode != kModeXts) std::memcpy(ctx->secondaryKey, s.headerKey, 32);

      for (int algorithm = FirstAlgorithm(); algorithm != 0; algorithm = NextAlgorithm(algorithm)) {
        if (!AlgorithmAllowsMode(algorithm, mode)) continue;
        ctx->algorithm = algorithm;
        const size_t keySize = AlgorithmKeySize(algorithm);
        if (SetupAlgorithmKeys(algorithm, s.headerKey + primaryOffset, ctx->primarySchedule) != 0)
          return kMountCipherSetupFailed;
        if (mode == kModeXts) {
          std::memcpy(ctx->secondaryKey, s.headerKey + keySize, keySize);
          if (!InitModeKeys(*ctx)) return kMountModeSetupFailed;
        } else if (mode == kModeLrw && !lrwTablesBuilt) {
          if (!InitModeKeys(*ctx)) return kMountModeSetupFailed;
          lrwTablesBuilt = true;
        }

        if (!DecryptsHeader(headerArea, *ctx, s.header)) continue;
        if (LoadBe16(s.header + header_offset::kRequiredDriverVersion) > kDriverVersion)
          return kMountNeedsNewerDriver;

        ReadFields(s.header, *ctx);
        VolumeCryptoContext* target = ctx;
        if (headerContext != nullptr) {
          if (newContext == nullptr) {
            headerContext->prf = prf;
            headerContext->iterations = iterations;
            return kMountSuccess;
          }
          allocated = NewCryptoContext();
          if (!allocated) return kMountOutOfMemory;
          *allocated = *headerContext;
          target = allocated.get();
        }

        std::memcpy(target->salt, s.salt, kSaltSize);
        target->prf = prf;
        target->iterations = iterations;
        const int installed = InstallMasterKeys(s.header, *target);
        if (installed != kMountSuccess) return installed;

        if (newContext != nullptr) *newContext = std::move(allocated);
        return kMountSuccess;
      }
    }
  }
  return kMountHeaderNotOpened;
}

PasswordCache::PasswordCache() : slots_(kSlots * sizeof(HeaderPassword)) {}

HeaderPassword& PasswordCache::Slot(int i) noexcept {
  return reinterpret_cast<HeaderPassword*>(slots_.data())[i];
}

int UnlockWithPasswordCache(PasswordCache& cache, bool boot, bool cachePassword,
                            std::span<const uint8_t, kHeaderAreaSize> headerArea,
                            const HeaderPassword& password, CryptoContextPtr* newContext) {
  if (password.length <= 0) {
    if (newContext != nullptr) FreeCryptoContext(*newContext);
    if (cache.empty_) return kMountHeaderNotOpened;
    int result = kMountHeaderNotOpened;
    for (int i = 0; i < PasswordCache::kSlots; ++i) {
      const HeaderPassword& slot = cache.Slot(i);
      if (slot.length <= 0) continue;
      result = HeaderUnlock(boot, headerArea, slot, newContext, nullptr);
      if (result != kMountHeaderNotOpened) break;
    }
    return result;
  }

  int result = HeaderUnlock(boot, headerArea, password, newContext, nullptr);
  if (cachePassword && result == kMountSuccess) {
    const auto* record = reinterpret_cast<const uint8_t*>(&password);
    for (int i = 0; i < PasswordCache::kSlots; ++i) {
      const auto* slot = reinterpret_cast<const uint8_t*>(&cache.Slot(i));
      uint8_t difference = 0;
      for (size_t k = 0; k < sizeof(HeaderPassword); ++k) difference |= slot[k] ^ record[k];
      if (difference == 0) return result;
    }
    std::memcpy(&cache.Slot(cache.next_), &password, sizeof(HeaderPassword));
    cache.next_ = (cache.next_ + 1) % PasswordCache::kSlots;
    cache.empty_ = false;
  }
  return result;
}

void WipePasswordCache(PasswordCache& cache) noexcept {
  SecureWipe(cache.slots_.data(), cache.slots_.size());
  cache.next_ = 0;
  cache.empty_ = true;
}

bool PasswordCacheEmpty(const PasswordCache& cache) noexcept { return cache.empty_; }

}  // namespace Norvane
