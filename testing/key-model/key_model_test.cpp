/*
 * Tests sealing and the counter mode on fresh random keys, so no expected bytes are written down.
 * The results are compared with direct OpenSSL calls instead of the helpers under test, and the
 * counter mode is also compared with itself when the data is cut in two.
 */
#include "testing/key-model/key_model.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace Norvane::KeyModel {
namespace {

Bytes AesBlockEcb(const SecretBuffer& key, const Block& in) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       &EVP_CIPHER_CTX_free);
  // Twice the block size leaves room to spare; the buffer is then cut to the 16 bytes that OpenSSL
  // reports.
  Bytes out(32);
  int n = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(KeyModel, SealOpensOnlyWithItsKeyAndKeepsTheHostLayout) {
  const SecretBuffer key = RandomKey(), other = RandomKey(), secret = RandomKey();
  const Block ivBytes = RandomBlock();
  const SecretBuffer iv(ivBytes.data(), ivBytes.size());

  const Bytes sealed = Seal(key, &iv, secret);
  ASSERT_EQ(sealed.size(), kSealedSize);
  SecretBuffer opened;
  EXPECT_TRUE(Unseal(key, &iv, sealed, opened));
  EXPECT_TRUE(opened.Equals(secret.span()));
  EXPECT_FALSE(Unseal(other, &iv, sealed, opened));
  // A null iv stands for the zero IV, so a record sealed under another IV must be refused even
  // with the right key.
  EXPECT_FALSE(Unseal(key, nullptr, sealed, opened));
  EXPECT_FALSE(Unseal(key, &iv, std::span(sealed).first(47), opened));

  // CBC decryption with the IV gives 16 bytes and then the key, which is
  // all the host reads of a channel record.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       &EVP_CIPHER_CTX_free);
  // OpenSSL may ask for one block of room beyond the input length when it deciphers.
  Bytes plain(kSealedSize + kBlockSize);
  int n = 0;
  EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EVP_DecryptUpdate(ctx.get(), plain.data(), &n, sealed.data(), static_cast<int>(sealed.size()));
  // With padding off the update call hands out all three blocks, so no final call is needed.
  ASSERT_EQ(n, static_cast<int>(kSealedSize));
  EXPECT_TRUE(secret.Equals(std::span(plain).subspan(kBlockSize, kKeySize)));
}

TEST(KeyModel, CounterModeRunsOnFromAnyOffset) {
  const SecretBuffer key = RandomKey();
  // One hundred bytes make six whole blocks and 4 bytes of a seventh, so the partial last block is
  // covered too.
  Bytes data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);

  struct Case {
    const char* name;
    Block counter;
  };
  const Case cases[] = {
      {"zero counter", Block{}},
      {"carry out of the low bytes", Block{0xFF, 0xFF, 0xFF, 0x12}},
      {"carry over the whole block", Block{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes whole(data.size());
    CtrCrypt(key, c.counter, 0, data, whole.data());

    // The second key-stream block is AES of the counter plus one, counted
    // from byte 0 upward.
    Block next = c.counter;
    // The counter FF FF FF 12 becomes 00 00 00 13 here, and the one of sixteen FF bytes wraps to
    // zero.
    for (size_t i = 0; i < next.size() && ++next[i] == 0; ++i) {
    }
    const Bytes stream = AesBlockEcb(key, next);
    for (size_t i = 0; i < kBlockSize; ++i) EXPECT_EQ(whole[16 + i], data[16 + i] ^ stream[i]);

    // The splits fall inside the first block, on a block boundary, and 5 bytes into the third
    // block.
    for (size_t split : {size_t{1}, size_t{16}, size_t{37}}) {
      Bytes pieces(data.size());
      CtrCrypt(key, c.counter, 0, std::span(data).first(split), pieces.data());
      // The second call starts afresh from the same counter, so the offset alone has to bring it
      // to the right key-stream byte.
      CtrCrypt(key, c.counter, split, std::span(data).subspan(split), pieces.data() + split);
      EXPECT_EQ(pieces, whole) << "split at " << split;
    }
  }
}

}  // namespace
}  // namespace Norvane::KeyModel
