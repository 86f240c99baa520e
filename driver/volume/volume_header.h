// The 512-byte volume header: its layout, the header key derivation, the
// unlock that finds which PRF, mode and algorithm open a header, the crypto
// contexts that an unlock produces, and the driver's password cache.
//
// Header layout (multi-byte fields big-endian; bytes 64 to 511 encrypted):
//   0 salt (64)            64 magic "NRVH"         68 header version (2)
//   70 required driver version (2)                 72 CRC-32 of bytes 256..511
//   76 creation time       84 header time           92 hidden-volume size
//   100 volume size        108 encrypted-area start 116 encrypted-area size
//   124 reserved (132, zero)                        256 key area (256)
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "driver/volume/crypto_modes.h"
#include "platform/secret_buffer.h"

namespace Norvane {

inline constexpr size_t kHeaderAreaSize = 3072;
inline constexpr size_t kVolumeHeaderSize = 512;
inline constexpr size_t kHeaderEncryptedOffset = 64;
inline constexpr size_t kHeaderEncryptedSize = 448;
inline constexpr size_t kHeaderKeyLength = 64;
inline constexpr uint32_t kHeaderMagic = 0x4E525648;  // "NRVH"
inline constexpr uint16_t kDriverVersion = 0x051A;
inline constexpr size_t kMaxPasswordLength = 64;

namespace header_offset {
inline constexpr size_t kSalt = 0;
inline constexpr size_t kMagic = 64;
inline constexpr size_t kHeaderVersion = 68;
inline constexpr size_t kRequiredDriverVersion = 70;
inline constexpr size_t kKeyAreaChecksum = 72;
inline constexpr size_t kCreationTime = 76;
inline constexpr size_t kHeaderTime = 84;
inline constexpr size_t kHiddenVolumeSize = 92;
inline constexpr size_t kVolumeSize = 100;
inline constexpr size_t kEncryptedAreaStart = 108;
inline constexpr size_t kEncryptedAreaSize = 116;
inline constexpr size_t kReserved = 124;
inline constexpr size_t kKeyArea = 256;
}  // namespace header_offset

enum PrfId : int32_t {
  kPrfRipemd160 = 1,
  kPrfSha512 = 2,
  kPrfWhirlpool = 3,
  kPrfSha1 = 4,
};

// Results of an unlock.
enum MountResult : int {
  kMountSuccess = 0,
  kMountOutOfMemory = 2,
  kMountHeaderNotOpened = 3,  // wrong password or not a volume (also a refused password record)
  kMountNeedsNewerDriver = 16,
  kMountCipherSetupFailed = 17,
  kMountModeSetupFailed = 27,
};

// A password as it travels in control requests and sits in the cache. Two
// records are the same password only when all 72 bytes are equal.
struct HeaderPassword {
  int32_t length;     // 1..64; 0 or negative asks for the cached passwords
  uint8_t text[64];   // only `length` bytes are the password
  uint8_t trailing[4];
};
static_assert(sizeof(HeaderPassword) == 72);

// Owner of one context in locked memory; wipes it when released.
class CryptoContextPtr {
 public:
  CryptoContextPtr() noexcept = default;
  VolumeCryptoContext* get() const noexcept {
    return storage_.empty()
               ? nullptr
               : reinterpret_cast<VolumeCryptoContext*>(const_cast<uint8_t*>(storage_.data()));
  }
  VolumeCryptoContext* operator->() const noexcept { return get(); }
  VolumeCryptoContext& operator*() const noexcept { return *get(); }
  explicit operator bool() const noexcept { return !storage_.empty(); }

 private:
  friend CryptoContextPtr NewCryptoContext();
  friend void FreeCryptoContext(CryptoContextPtr& ctx) noexcept;
  SecretBuffer storage_;
};

// A zeroed context with algorithm -1; empty when memory is short.
CryptoContextPtr NewCryptoContext();
// Overwrites the whole context with zeros and frees it.
void FreeCryptoContext(CryptoContextPtr& ctx) noexcept;

// PBKDF2 iterations of a PRF; the boot flag selects 1000 for RIPEMD-160.
// An id outside 1..4 is an internal inconsistency and stops the process.
int PrfIterations(int prf, bool boot);

// The 64-byte header key: PBKDF2 with the PRF's HMAC over the password bytes
// (unchanged) and the 64-byte salt.
void DeriveHeaderKey(int prf, const uint8_t* password, size_t passwordLength,
                     const uint8_t salt[kSaltSize], uint32_t iterations,
                     uint8_t key[kHeaderKeyLength]);

// Tries the first 512 bytes of the header area under PRF 1 to 4, mode 1 to 5
// and every algorithm that allows the mode, in that order.
//  - headerContext null: a new context keyed with the volume's master keys is
//    stored in *newContext (newContext may be null to only test the password).
//  - headerContext given: the trials run in it and it keeps the header key.
//    With newContext null the unlock stops after reading the fields and
//    records PRF and iterations there; otherwise *newContext starts as a copy
//    of it and is keyed with the master keys.
// A password record whose length is above 64 (or negative) is refused with
// kMountHeaderNotOpened before anything is copied. On failure *newContext is
// left empty.
[[nodiscard]] int HeaderUnlock(bool boot, std::span<const uint8_t, kHeaderAreaSize> headerArea,
                 const HeaderPassword& password, CryptoContextPtr* newContext,
                 VolumeCryptoContext* headerContext);

class PasswordCacheAccess;

// Four recently used passwords, kept in locked memory. The driver holds one
// for its lifetime; callers serialise access (the driver's control mutex).
class PasswordCache {
 public:
  static constexpr int kSlots = 4;
  PasswordCache();

 private:
  friend int UnlockWithPasswordCache(PasswordCacheAccess&, bool, bool,
                                     std::span<const uint8_t, kHeaderAreaSize>,
                                     const HeaderPassword&, CryptoContextPtr*);
  friend void WipePasswordCache(PasswordCache&) noexcept;
  friend bool PasswordCacheEmpty(const PasswordCache&) noexcept;
  HeaderPassword& Slot(int i) noexcept;

  SecretBuffer slots_;
  int next_ = 0;
  bool empty_ = true;
};

// A password of length 0 or below tries the cached ones (slot 0 to 3, first
// result other than kMountHeaderNotOpened wins). Otherwise the given password
// is tried and, when cachePassword is set and it opened the header, stored
// unless an identical record is held (the oldest entry makes room).
[[nodiscard]] int UnlockWithPasswordCache(PasswordCache& cache, bool boot, bool cachePassword,
                            std::span<const uint8_t, kHeaderAreaSize> headerArea,
                            const HeaderPassword& password, CryptoContextPtr* newContext);

// Where the driver keeps a caller's cache and the lock that serialises the
// caches. The unlock below holds the lock only while it reads or writes the
// cache (the cached passwords are copied out to locked memory), never across
// a key derivation, and looks the cache up anew each time.
class PasswordCacheAccess {
 public:
  virtual PasswordCache& LockCache() = 0;  // takes the lock
  virtual void UnlockCache() noexcept = 0;

 protected:
  ~PasswordCacheAccess() = default;
};
// As above, with the cache reached through `access`.
[[nodiscard]] int UnlockWithPasswordCache(PasswordCacheAccess& access, bool boot, bool cachePassword,
                                          std::span<const uint8_t, kHeaderAreaSize> headerArea,
                                          const HeaderPassword& password, CryptoContextPtr* newContext);
void WipePasswordCache(PasswordCache& cache) noexcept;
bool PasswordCacheEmpty(const PasswordCache& cache) noexcept;

namespace detail {
// Test hook: called on the deriving thread when a block of a PRF's header key
// is done (the key's 64 bytes, the block's place in them); it may rewrite the
// block or wait. Null in production.
extern void (*g_headerKeyBlockHook)(int prf, uint8_t* key, size_t at, size_t length);
}  // namespace detail

}  // namespace Norvane
