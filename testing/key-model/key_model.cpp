/*
 * Reads the shared keys from the settings and derives, seals and opens the keys of the simulated
 * tokens with OpenSSL. Derive is the one place where a new key comes out of a parent key, and
 * AesRun does the AES work for sealing, approval answers and the counter mode. Seal and Unseal are
 * inverses that share the check value made by Check. Nothing is kept between calls, so a caller of
 * CtrCrypt has to track its own place in the stream.
 */
#include "testing/key-model/key_model.h"

#include <cstdlib>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/settings.h"
#include "platform/system_random.h"
#include "platform/win32_errors.h"

namespace Norvane::KeyModel {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::span<const uint8_t> Label(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// One AES-256 pass without padding; false on any library failure.
bool AesRun(const EVP_CIPHER* cipher, bool encrypt, const uint8_t* key, const uint8_t* iv,
            const uint8_t* in, size_t length, uint8_t* out) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0, tail = 0;
  // The key and IV lengths come from the cipher: key must point at 32 bytes and, for CBC, iv at
  // 16, while ECB takes a null iv. With padding off, a length that is not whole blocks makes the
  // final call fail.
  return ctx && EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         EVP_CipherUpdate(ctx.get(), out, &n, in, static_cast<int>(length)) == 1 &&
         EVP_CipherFinal_ex(ctx.get(), out + n, &tail) == 1;
}

void Check(const SecretBuffer& secret, uint8_t out[kBlockSize]) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(secret.data(), secret.size(), digest);
  std::memcpy(out, digest, kBlockSize);
  SecureWipe(digest, sizeof digest);
}

}  // namespace

uint32_t FactoryRoot(SecretBuffer& out) { return settings::ReadBytes(kFactoryRootSetting, kKeySize, out); }

uint32_t ServerKey(SecretBuffer& out) { return settings::ReadBytes(kServerKeySetting, kKeySize, out); }

// Stops at the first settings error and leaves key and iv as they were. The sealed value carries
// no check value, unlike the records of Unseal, so a success does not prove that the seal key was
// the right one.
uint32_t BootstrapKey(SecretBuffer& key, SecretBuffer& iv) {
  SecretBuffer sealed, sealKey, sealIv;
  uint32_t r = settings::ReadBytes(kBootstrapSealedSetting, kKeySize + kBlockSize, sealed);
  if (r == ERROR_SUCCESS) r = settings::ReadBytes(kBootstrapSealKeySetting, kKeySize, sealKey);
  if (r == ERROR_SUCCESS) r = settings::ReadBytes(kBootstrapSealIvSetting, kBlockSize, sealIv);
  if (r != ERROR_SUCCESS) return r;
  SecretBuffer plain(sealed.size());
  if (!AesRun(EVP_aes_256_cbc(), false, sealKey.data(), sealIv.data(), sealed.data(), sealed.size(),
              plain.data()))
    return ERROR_INVALID_DATA;
  // The 48 opened bytes are the key in 0 to 31 and the IV in 32 to 47.
  key.Assign(plain.data(), kKeySize);
  iv.Assign(plain.data() + kKeySize, kBlockSize);
  return ERROR_SUCCESS;
}

uint32_t CounterBlock(SecretBuffer& out) {
  return settings::ReadBytes(kCounterBlockSetting, kBlockSize, out);
}

SecretBuffer Derive(const SecretBuffer& parent, std::span<const uint8_t> label) {
  SecretBuffer out(kKeySize);
  unsigned int length = 0;
  // HMAC-SHA-256 gives 32 bytes, which fills a key exactly.
  HMAC(EVP_sha256(), parent.data(), static_cast<int>(parent.size()), label.data(), label.size(),
       out.data(), &length);
  return out;
}

SecretBuffer FactoryKey(const SecretBuffer& root, std::span<const uint8_t> tokenId) {
  Bytes label(Label("factory").begin(), Label("factory").end());
  label.insert(label.end(), tokenId.begin(), tokenId.end());
  return Derive(root, label);
}

SecretBuffer AssociationKey(const SecretBuffer& chain) { return Derive(chain, Label("association")); }

SecretBuffer ApprovalKey(const SecretBuffer& serverKey, std::span<const uint8_t> tokenId) {
  Bytes label(Label("approval").begin(), Label("approval").end());
  label.insert(label.end(), tokenId.begin(), tokenId.end());
  return Derive(serverKey, label);
}

bool ApprovalAnswer(const SecretBuffer& serverKey, std::span<const uint8_t> tokenId,
                    std::span<const uint8_t> challenge, Block& answer) {
  if (challenge.size() != kBlockSize) return false;
  const SecretBuffer key = ApprovalKey(serverKey, tokenId);
  return AesRun(EVP_aes_256_ecb(), true, key.data(), nullptr, challenge.data(), kBlockSize,
                answer.data());
}

SecretBuffer KeySetCipherKey(const SecretBuffer& keySetKey, std::span<const uint8_t> parameter) {
  if (parameter.empty()) return keySetKey.Clone();
  return Derive(keySetKey, parameter);
}

Bytes Seal(const SecretBuffer& key, const SecretBuffer* iv, const SecretBuffer& secret) {
  if (key.size() != kKeySize || secret.size() != kKeySize) return {};
  SecretBuffer plain(kSealedSize);
  // The check value takes bytes 0 to 15 and the secret bytes 16 to 47, the order that Unseal
  // relies on.
  Check(secret, plain.data());
  std::memcpy(plain.data() + kBlockSize, secret.data(), kKeySize);
  const Block zero{};
  Bytes out(kSealedSize);
  if (!AesRun(EVP_aes_256_cbc(), true, key.data(), iv != nullptr ? iv->data() : zero.data(),
              plain.data(), kSealedSize, out.data()))
    return {};
  return out;
}

bool Unseal(const SecretBuffer& key, const SecretBuffer* iv, std::span<const uint8_t> sealed,
            SecretBuffer& secret) {
  if (key.size() != kKeySize || sealed.size() != kSealedSize) return false;
  const Block zero{};
  SecretBuffer plain(kSealedSize);
  if (!AesRun(EVP_aes_256_cbc(), false, key.data(), iv != nullptr ? iv->data() : zero.data(),
              sealed.data(), kSealedSize, plain.data()))
    return false;
  SecretBuffer value(plain.data() + kBlockSize, kKeySize);
  uint8_t check[kBlockSize];
  Check(value, check);
  // A wrong key garbles the whole record. A wrong IV garbles just the first CBC block, but that
  // block is the check value, so this test catches it too.
  const bool ok = CRYPTO_memcmp(check, plain.data(), kBlockSize) == 0;
  SecureWipe(check, sizeof check);
  // The caller's secret is replaced only when the check value matches.
  if (ok) secret = std::move(value);
  return ok;
}

// Enciphers and deciphers alike, since both are an XOR with the key stream. A counter shorter than
// 16 bytes is filled up with zeros, so an empty one counts from zero.
void CtrCrypt(const SecretBuffer& key, std::span<const uint8_t> counter, uint64_t offset,
              std::span<const uint8_t> in, uint8_t* out) {
  Block block{};
  std::copy_n(counter.begin(), std::min(counter.size(), kBlockSize), block.begin());
  // Move the counter to the block that holds `offset`.
  uint64_t add = offset / kBlockSize;
  // Adds the block number with carry from byte 0 up. Offset 37 gives block 2, so a counter
  // starting FF FF FF 12 becomes 01 00 00 13, and a carry out of byte 15 is dropped.
  for (size_t i = 0; i < kBlockSize && add != 0; ++i) {
    const uint64_t sum = block[i] + (add & 0xFF);
    block[i] = static_cast<uint8_t>(sum);
    add = (add >> 8) + (sum >> 8);
  }
  size_t skip = offset % kBlockSize;
  uint8_t stream[kBlockSize];
  for (size_t done = 0; done < in.size();) {
    AesRun(EVP_aes_256_ecb(), true, key.data(), nullptr, block.data(), kBlockSize, stream);
    for (size_t i = skip; i < kBlockSize && done < in.size(); ++i, ++done)
      out[done] = in[done] ^ stream[i];
    // Only the first block can start in the middle: offset 37 skips 5 bytes of it.
    skip = 0;
    // Adds one to the counter, going on to the next byte only while the current one wraps to zero.
    for (size_t i = 0; i < kBlockSize && ++block[i] == 0; ++i) {
    }
  }
  SecureWipe(stream, sizeof stream);
}

Block RandomBlock() {
  Block b{};
  // Ends the program when the random source fails, since the block would otherwise go out as
  // predictable zeros.
  if (SystemRandom(b.data(), b.size()) != 0) std::abort();
  return b;
}

SecretBuffer RandomKey() {
  SecretBuffer k(kKeySize);
  if (SystemRandom(k.data(), k.size()) != 0) std::abort();
  return k;
}

}  // namespace Norvane::KeyModel
