/*
 * Finds out whether a password opens a volume header and builds the crypto context for the volume.
 * HeaderUnlock tries PRFs, modes and algorithms in a fixed order, decrypting a copy of the header
 * each time until its magic and checksum fit, then swaps the header keys for the master keys found
 * inside. HeaderKeyDerivation computes the PRF keys on threads, and the trial waits for each in
 * turn. UnlockWithPasswordCache sits on top: an empty password tries the cached ones, and one that
 * opened the header can be added to the cache.
 */
#include "driver/volume/volume_header.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/byte_order.h"
#include "driver/volume/crc32.h"
#include "driver/volume/hmac_pbkdf2.h"

namespace Norvane {
namespace {

}  // namespace

namespace detail {
// Called after a key block has been fully derived, on whichever thread derived it, so calls can
// overlap. key is the start of that PRF's whole key; at and length give the block's range within
// it.
void (*g_headerKeyBlockHook)(int prf, uint8_t* key, size_t at, size_t length) = nullptr;
}  // namespace detail

namespace {

// True makes NewCryptoContext return an empty pointer, just as if memory had run out.
bool AllocationFaulted() {
  return detail::g_volumeFaultHook != nullptr &&
         detail::g_volumeFaultHook(detail::VolumeFault::ContextAllocation);
}

// length is signed, and HeaderUnlock casts it to size_t for a copy into a buffer of
// kMaxPasswordLength bytes, so negative and oversized values must stop here. Zero passes.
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
  // Decryption is in place and a failed trial leaves garbage, so every trial starts from the
  // original bytes again.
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
  // XTS puts the primary key first and the secondary right after it; the other modes put a 32-byte
  // secondary key first. With a 32-byte cipher key, XTS uses bytes 0 to 31 as primary, the others
  // bytes 32 to 63.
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

// Gives an empty pointer instead of throwing when memory runs out, so callers must test it. The
// algorithm stays -1 until the caller picks one.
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

// Size of the hash's output, which is the size of one PBKDF2 block, not of its input block.
size_t PrfBlockSize(int prf) { return prf == kPrfRipemd160 || prf == kPrfSha1 ? 20 : 64; }

Pbkdf2Hash HashOf(int prf) {
  switch (prf) {
    case kPrfRipemd160: return Pbkdf2Hash::Ripemd160;
    case kPrfSha512: return Pbkdf2Hash::Sha512;
    case kPrfWhirlpool: return Pbkdf2Hash::Whirlpool;
    case kPrfSha1: return Pbkdf2Hash::Sha1;
    default: std::abort();
  }
}

// Every PRF's header key, each PBKDF2 block on a core of its own: a wrong
// password costs the slowest block rather than the sum. The trial awaits the
// keys in its own order, so the first candidate in that order that opens the
// header wins whichever key is ready first; blocks that got no thread are
// derived by the trial itself when it comes to their PRF (with no thread at
// all, the unlock is the serial one). When the trial is done, the blocks
// still running stop.
class HeaderKeyDerivation {
 public:
  HeaderKeyDerivation(bool boot, const uint8_t* password, size_t passwordLength, const uint8_t* salt,
                      uint8_t (*keys)[kHeaderKeyLength])
      : boot_(boot), password_(password), passwordLength_(passwordLength), salt_(salt), keys_(keys) {
    // PBKDF2 blocks count from 1. For a 64-byte key, a 20-byte hash needs blocks 1 to 4, as (4 -
    // 1) * 20 = 60 is below 64, and a 64-byte hash needs one: 10 parts over the four PRFs. The
    // total must stay within kMaxParts.
    for (int prf = kPrfRipemd160; prf <= kPrfSha1; ++prf)
      for (uint32_t b = 1; (b - 1) * PrfBlockSize(prf) < kHeaderKeyLength; ++b) parts_[count_++] = {prf, b, false};
    // The first block stays with the trial: it has to wait anyway.
    for (int i = 1; i < count_; ++i) {
      if (detail::g_volumeFaultHook != nullptr && detail::g_volumeFaultHook(detail::VolumeFault::ThreadStart))
        break;
      // Marked before the start: the thread reads its part from then on.
      parts_[i].threaded = true;
      Started(parts_[i].prf, +1);
      try {
        threads_.emplace_back([this, i] {
          Derive(parts_[i]);
          Finished(parts_[i].prf);
        });
      } catch (const std::exception&) {
        // Fewer threads than blocks: the trial derives the rest.
        parts_[i].threaded = false;
        // Undone, or Await would wait for a thread that never started.
        Started(parts_[i].prf, -1);
        break;
      }
    }
  }

  // stop_ is set before the joins, which would otherwise wait for full derivations. The threads
  // use this object and the caller's buffers, so none may outlive it.
  ~HeaderKeyDerivation() {
    stop_.store(true);
    for (auto& thread : threads_) thread.join();
  }

  HeaderKeyDerivation(const HeaderKeyDerivation&) = delete;
  HeaderKeyDerivation& operator=(const HeaderKeyDerivation&) = delete;

  // Returns when prf's key is whole.
  void Await(int prf) {
    // Blocks without a thread are derived here first, while the threaded ones go on. A second call
    // for the same PRF would derive them again.
    for (int i = 0; i < count_; ++i)
      if (parts_[i].prf == prf && !parts_[i].threaded) Derive(parts_[i]);
    std::unique_lock lock(mutex_);
    // Finished takes the same mutex after the key bytes are written, so they are visible to the
    // trial once this returns.
    ready_.wait(lock, [&] { return running_[prf - 1] == 0; });
  }

 private:
  struct Part {
    int prf;
    uint32_t block;
    bool threaded;
  };

  void Derive(const Part& p) {
    const size_t size = PrfBlockSize(p.prf);
    const size_t at = (p.block - 1) * size;
    // The last block may be cut short: with 20-byte blocks and a 64-byte key, block 4 starts at 60
    // and gives 4 bytes. Blocks never overlap, so the threads write to keys_ without a lock.
    const size_t length = std::min(size, kHeaderKeyLength - at);
    uint8_t* key = keys_[p.prf - 1];
    if (Pbkdf2FromUntil(HashOf(p.prf), password_, passwordLength_, salt_, kSaltSize,
                        uint32_t(PrfIterations(p.prf, boot_)), key + at, length, p.block, stop_) &&
        detail::g_headerKeyBlockHook != nullptr)
      detail::g_headerKeyBlockHook(p.prf, key, at, length);
  }

  // Threads started before may be finishing meanwhile.
  void Started(int prf, int change) {
    std::lock_guard lock(mutex_);
    running_[prf - 1] += change;
  }

  void Finished(int prf) {
    std::lock_guard lock(mutex_);
    if (--running_[prf - 1] == 0) ready_.notify_all();
  }

  static constexpr int kMaxParts = 16;
  const bool boot_;
  const uint8_t* const password_;
  const size_t passwordLength_;
  const uint8_t* const salt_;
  // Not owned, like password_ and salt_: all three must outlive the threads.
  uint8_t (*const keys_)[kHeaderKeyLength];
  Part parts_[kMaxParts];
  int count_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable ready_;
  int running_[kPrfSha1] = {};  // threaded blocks not yet done, by PRF - 1
  std::vector<std::thread> threads_;
};

}  // namespace

// With headerContext null, a fresh context is used for the trials and ends up in newContext with
// the master keys. With headerContext alone, it keeps the header keys that opened the header and
// no master keys are installed. With both, headerContext keeps the header keys and newContext
// receives a copy that holds the master keys.
int HeaderUnlock(bool boot, std::span<const uint8_t, kHeaderAreaSize> headerArea,
                 const HeaderPassword& password, CryptoContextPtr* newContext,
                 VolumeCryptoContext* headerContext) {
  // Freed before anything can fail, so any failure leaves the caller's pointer empty.
  // headerContext must therefore not point into *newContext.
  if (newContext != nullptr) FreeCryptoContext(*newContext);
  if (!PasswordRecordAcceptable(password)) return kMountHeaderNotOpened;

  CryptoContextPtr allocated;  // freed (wiped) on every failure
  VolumeCryptoContext* ctx = headerContext;
  if (ctx == nullptr) {
    allocated = NewCryptoContext();
    if (!allocated) return kMountOutOfMemory;
    ctx = allocated.get();
  }

  // The password, salt and derived keys live in locked memory.
  SecretBuffer scratchMemory;
  try {
    scratchMemory.Resize(sizeof(UnlockScratch));
  } catch (const std::bad_alloc&) {
    return kMountOutOfMemory;
  }
  UnlockScratch& s = *new (scratchMemory.data()) UnlockScratch;
  // Placement new needs an explicit destructor call. This guard makes it on each return, before
  // scratchMemory, declared earlier, releases the bytes.
  struct ScratchEnd {
    UnlockScratch& s;
    ~ScratchEnd() { s.~UnlockScratch(); }
  } scratchEnd{s};
  const size_t passwordLength = static_cast<size_t>(password.length);
  std::memcpy(s.password, password.text, passwordLength);
  std::memcpy(s.salt, headerArea.data() + header_offset::kSalt, kSaltSize);

  // Declared after the scratch, so its threads end before the scratch goes.
  HeaderKeyDerivation keys(boot, s.password, passwordLength, s.salt, s.headerKeys);
  for (int prf = kPrfRipemd160; prf <= kPrfSha1; ++prf) {
    const int iterations = PrfIterations(prf, boot);
    keys.Await(prf);
    std::memcpy(s.headerKey, s.headerKeys[prf - 1], kHeaderKeyLength);
    // In LRW, secondaryKey is the same 32 bytes for each algorithm under one PRF, so one build
    // serves them all; the next PRF needs a new one.
    bool lrwTablesBuilt = false;  // only one cipher block size exists

    for (int mode = kModeXts; mode <= kModeLast; ++mode) {
      ctx->mode = mode;
      const size_t primaryOffset = mode == kModeXts ? 0 : 32;
      if (mode != kModeXts) std::memcpy(ctx->secondaryKey, s.headerKey, 32);

      for (int algorithm = FirstAlgorithm(); algorithm != 0; algorithm = NextAlgorithm(algorithm)) {
        if (!AlgorithmAllowsMode(algorithm, mode)) continue;
        ctx->algorithm = algorithm;
        const size_t keySize = AlgorithmKeySize(algorithm);
        // A setup error ends the whole search instead of moving on to the next algorithm.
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
        // Tested only after the header has opened, since under wrong keys these bytes mean
        // nothing.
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
          // The copy brings along the algorithm, mode and header fields; InstallMasterKeys then
          // replaces its keys and leaves headerContext alone.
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

        // With both pointers null, the context is freed on return and just the result remains.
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
  // The caller holds whatever serialises the cache.
  struct Held final : PasswordCacheAccess {
    explicit Held(PasswordCache& c) : cache(c) {}
    PasswordCache& LockCache() override { return cache; }
    void UnlockCache() noexcept override {}
    PasswordCache& cache;
  } held(cache);
  return UnlockWithPasswordCache(held, boot, cachePassword, headerArea, password, newContext);
}

int UnlockWithPasswordCache(PasswordCacheAccess& access, bool boot, bool cachePassword,
                            std::span<const uint8_t, kHeaderAreaSize> headerArea,
                            const HeaderPassword& password, CryptoContextPtr* newContext) {
  if (password.length <= 0) {
    if (newContext != nullptr) FreeCryptoContext(*newContext);
    // Allocated before the lock is taken, so the failing return holds no lock. The records are
    // copied so that the slow unlocks below run without it.
    SecretBuffer copies;
    try {
      copies.Resize(PasswordCache::kSlots * sizeof(HeaderPassword));
    } catch (const std::bad_alloc&) {
      return kMountOutOfMemory;
    }
    auto* held = reinterpret_cast<HeaderPassword*>(copies.data());
    int count = 0;
    PasswordCache& cache = access.LockCache();
    const bool empty = cache.empty_;
    for (int i = 0; i < PasswordCache::kSlots && !empty; ++i)
      if (cache.Slot(i).length > 0) std::memcpy(&held[count++], &cache.Slot(i), sizeof(HeaderPassword));
    access.UnlockCache();
    if (empty) return kMountHeaderNotOpened;
    int result = kMountHeaderNotOpened;
    for (int i = 0; i < count; ++i) {
      result = HeaderUnlock(boot, headerArea, held[i], newContext, nullptr);
      // Any result other than not opened is final, whether a success or an error such as a newer
      // driver being needed.
      if (result != kMountHeaderNotOpened) break;
    }
    return result;
  }

  int result = HeaderUnlock(boot, headerArea, password, newContext, nullptr);
  if (cachePassword && result == kMountSuccess) {
    PasswordCache& cache = access.LockCache();
    const auto* record = reinterpret_cast<const uint8_t*>(&password);
    bool held = false;
    for (int i = 0; i < PasswordCache::kSlots && !held; ++i) {
      const auto* slot = reinterpret_cast<const uint8_t*>(&cache.Slot(i));
      // The whole record is compared, bytes beyond the password's length included, and differences
      // are gathered over the full record, so the loop does not stop at the first unequal byte.
      uint8_t difference = 0;
      for (size_t k = 0; k < sizeof(HeaderPassword); ++k) difference |= slot[k] ^ record[k];
      held = difference == 0;
    }
    if (!held) {
      std::memcpy(&cache.Slot(cache.next_), &password, sizeof(HeaderPassword));
      // The slots form a ring: once all are filled, the next new password replaces the oldest.
      // With 4 slots, the fifth would go into slot 0.
      cache.next_ = (cache.next_ + 1) % PasswordCache::kSlots;
      cache.empty_ = false;
    }
    access.UnlockCache();
  }
  return result;
}

// Takes no lock, so the caller has to keep others out of the cache.
void WipePasswordCache(PasswordCache& cache) noexcept {
  SecureWipe(cache.slots_.data(), cache.slots_.size());
  cache.next_ = 0;
  cache.empty_ = true;
}

bool PasswordCacheEmpty(const PasswordCache& cache) noexcept { return cache.empty_; }

}  // namespace Norvane
