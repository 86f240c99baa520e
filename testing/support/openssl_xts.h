// XTS-AES-256 over 512-byte units with OpenSSL, the way the benchmarks'
// references use it: the context is set up once with the key pair, and each
// unit only sets its tweak (the unit number, little-endian) and runs. For
// benchmark code only.
#pragma once
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Norvane::test {

class OpenSslXts {
 public:
  static constexpr size_t kUnit = 512;

  OpenSslXts(const uint8_t key[64], bool encrypt)
      : cipher_(EVP_CIPHER_fetch(nullptr, "AES-256-XTS", nullptr)), ctx_(EVP_CIPHER_CTX_new()), encrypt_(encrypt) {
    if (cipher_ && ctx_) (void)EVP_CipherInit_ex2(ctx_, cipher_, key, nullptr, encrypt ? 1 : 0, nullptr);
  }
  ~OpenSslXts() {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_CIPHER_free(cipher_);
  }
  OpenSslXts(const OpenSslXts&) = delete;
  OpenSslXts& operator=(const OpenSslXts&) = delete;

  // `units` whole units from `in` to `out` (the same buffer or apart);
  // the first is unit number `firstUnit`.
  bool Units(uint64_t firstUnit, const uint8_t* in, uint8_t* out, size_t units) {
    for (size_t u = 0; u < units; ++u) {
      uint8_t iv[16] = {};
      const uint64_t unit = firstUnit + u;
      for (int i = 0; i < 8; ++i) iv[i] = uint8_t(unit >> (8 * i));
      int n = 0;
      if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, iv, encrypt_ ? 1 : 0, nullptr) != 1 ||
          EVP_CipherUpdate(ctx_, out + u * kUnit, &n, in + u * kUnit, int(kUnit)) != 1)
        return false;
    }
    return true;
  }

 private:
  EVP_CIPHER* cipher_;
  EVP_CIPHER_CTX* ctx_;
  bool encrypt_;
};

}  // namespace Norvane::test
