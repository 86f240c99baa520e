/*
 * Checks the CTR and GCM ciphers by comparing results rather than by looking inside them. CTR
 * output is held against a key stream built one block at a time with OpenAesKey and
 * IncrementCounterBlock. For GCM, a sender seals and a receiver with the same key must open the
 * result, then refuse it once the counter, the data or the tag differs. The other cases cover
 * holder state: the last sealed counter, failed opens and resets. The tests share one fixed key
 * but no cipher object.
 */
#include "core/net/channel_ciphers.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace Norvane {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kKey = [] {
  Bytes k(32);
  std::iota(k.begin(), k.end(), uint8_t{0x40});
  return k;
}();

// Because 7 is odd, the pattern repeats after 256 bytes and not sooner, so neighbouring 16-byte
// blocks differ and a piece handled at the wrong position shows up. Byte 36 is 255 and byte 37
// wraps to 6.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

// The key stream made one block at a time: AES(C), AES(C+1), ...
Bytes ReferenceCtr(const Bytes& in, std::array<uint8_t, 16> block) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_KEY_HANDLE key = nullptr;
  // The key handle works inside this memory, so it must stay alive until BCryptDestroyKey has run.
  SecretBuffer object;
  EXPECT_TRUE(OpenAesKey(kKey, BCRYPT_CHAIN_MODE_ECB, alg, key, object));
  Bytes out(in.size());
  for (size_t i = 0; i < in.size(); i += 16) {
    uint8_t stream[16];
    uint32_t done = 0;
    EXPECT_EQ(BCryptEncrypt(key, block.data(), 16, nullptr, nullptr, 0, stream, 16, &done, 0), STATUS_SUCCESS);
    // The bound cuts the last block short: a 20-byte input takes 16 bytes from the first block and
    // 4 from the second.
    for (size_t j = i; j < std::min(in.size(), i + 16); ++j) out[j] = in[j] ^ stream[j - i];
    IncrementCounterBlock(block.data());
  }
  (void)BCryptDestroyKey(key);
  (void)BCryptCloseAlgorithmProvider(alg, 0);
  return out;
}

TEST(ChannelCiphers, SelfTestsPass) {
  EXPECT_EQ(AesCtrSelfTest(), 0);
  EXPECT_EQ(AesGcmSelfTest(), 0);
}

TEST(ChannelCiphers, CtrSplitCallsContinueOneStream) {
  // Starts two blocks below the wrap of the low eight bytes, so the stream
  // carries into byte 8 inside the first piece.
  const std::array<uint8_t, 16> start = {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x09};
  const Bytes plain = Pattern(10000);
  const Bytes expected = ReferenceCtr(plain, start);
  // Some splits stop in the middle of a block. {1, 15, 16, 17} ends at byte 49, one byte into the
  // fourth block, and leaves 9951 bytes for the last call. The zero sizes must not move the
  // stream.
  const std::vector<std::vector<size_t>> splits = {
      {10000},                         // pieces of 4096, 4096 and 1808
      {1, 15, 16, 17},                 // then the rest in one call
      {4096, 4096, 1808},
      {0, 4097, 1, 4111, 0},
      {3, 4096, 4096},
  };
  for (const auto& split : splits) {
    for (bool inPlace : {false, true}) {
      AesCtrCipher cipher;
      ASSERT_TRUE(cipher.Open(kKey, start));
      // A fresh copy for each run, since working in place overwrites the plaintext.
      Bytes data = plain;
      Bytes out(plain.size());
      size_t at = 0;
      auto run = [&](size_t n) {
        uint8_t* dst = inPlace ? data.data() + at : out.data() + at;
        ASSERT_TRUE(cipher.Crypt(dst, data.data() + at, n));
        at += n;
      };
      for (size_t n : split) run(n);
      if (at < plain.size()) run(plain.size() - at);
      EXPECT_EQ(inPlace ? data : out, expected) << "split starting " << split[0] << (inPlace ? " in place" : "");
      // 10000 bytes are 625 whole blocks, so the offset must have wrapped to 0 and not stand at
      // 16.
      EXPECT_EQ(cipher.offset, plain.size() % 16);
    }
  }
}

TEST(ChannelCiphers, GcmSenderNeverSealsACounterTwiceInARow) {
  AesGcmCipher sender;
  ASSERT_TRUE(sender.Open(kKey, true));
  Bytes data = Pattern(40);
  uint8_t tag[16];
  // A freshly opened sender already holds all ones as its last counter, so this value is refused
  // before anything has been sealed.
  EXPECT_FALSE(sender.Crypt(data.data(), data.data(), data.size(), UINT64_MAX, tag));
  EXPECT_TRUE(sender.Crypt(data.data(), data.data(), data.size(), 0, tag));
  EXPECT_FALSE(sender.Crypt(data.data(), data.data(), data.size(), 0, tag));
  EXPECT_TRUE(sender.Crypt(data.data(), data.data(), data.size(), 1, tag));
  // Installing a key again starts over.
  ASSERT_TRUE(sender.Open(kKey, true));
  EXPECT_TRUE(sender.Crypt(data.data(), data.data(), data.size(), 1, tag));

  AesGcmCipher receiver;
  ASSERT_TRUE(receiver.Open(kKey, false));
  // The repeat is allowed here because a receiver without a tag just applies the key stream. Done
  // twice in place, it restores the first 8 bytes.
  EXPECT_TRUE(receiver.Crypt(data.data(), data.data(), 8, 5, nullptr));
  EXPECT_TRUE(receiver.Crypt(data.data(), data.data(), 8, 5, nullptr));
}

TEST(ChannelCiphers, GcmOpensOnlyWhatWasSealed) {
  const Bytes plain = Pattern(100);
  AesGcmCipher sender, receiver;
  ASSERT_TRUE(sender.Open(kKey, true));
  ASSERT_TRUE(receiver.Open(kKey, false));
  Bytes sealed(plain.size());
  uint8_t tag[16];
  ASSERT_TRUE(sender.Crypt(sealed.data(), plain.data(), plain.size(), 7, tag));

  Bytes head(8);  // the key stream alone reveals the head without the tag
  ASSERT_TRUE(receiver.Crypt(head.data(), sealed.data(), head.size(), 7, nullptr));
  EXPECT_EQ(head, Bytes(plain.begin(), plain.begin() + 8));

  Bytes opened(plain.size());
  ASSERT_TRUE(receiver.Crypt(opened.data(), sealed.data(), sealed.size(), 7, tag));
  EXPECT_EQ(opened, plain);

  EXPECT_FALSE(receiver.Crypt(opened.data(), sealed.data(), sealed.size(), 8, tag));  // other counter
  Bytes damaged = sealed;
  damaged.back() ^= 0x01;
  EXPECT_FALSE(receiver.Crypt(opened.data(), damaged.data(), damaged.size(), 7, tag));
  // The tag is altered last because the two refusals above must come from the counter and the data
  // alone.
  tag[15] ^= 0x80;
  EXPECT_FALSE(receiver.Crypt(opened.data(), sealed.data(), sealed.size(), 7, tag));
}

TEST(ChannelCiphers, EmptyHoldersRefuseEverything) {
  uint8_t data[32] = {};
  uint8_t tag[16] = {};
  AesCtrCipher ctr;
  AesGcmCipher gcm;
  EXPECT_FALSE(ctr.Crypt(data, data, sizeof data));
  EXPECT_FALSE(gcm.Crypt(data, data, sizeof data, 1, tag));

  // The parentheses matter: they give 31 bytes of value 1, one short of a key, while braces would
  // give a two-byte vector.
  const Bytes shortKey(31, 1);
  const std::array<uint8_t, 16> zero{};
  EXPECT_FALSE(ctr.Open(shortKey, zero));
  EXPECT_FALSE(gcm.Open(shortKey, true));
  EXPECT_FALSE(ctr.valid);
  EXPECT_EQ(ctr.key, nullptr);
  EXPECT_FALSE(ctr.Crypt(data, data, sizeof data));

  ASSERT_TRUE(ctr.Open(kKey, zero));
  ASSERT_TRUE(gcm.Open(kKey, true));
  ctr.Reset();
  gcm.Reset();
  EXPECT_FALSE(ctr.Crypt(data, data, sizeof data));
  EXPECT_FALSE(gcm.Crypt(data, data, sizeof data, 1, tag));

  auto held = std::make_unique<AesGcmCipher>();
  ASSERT_TRUE(held->Open(kKey, false));
  DeleteAesGcmCipher(held);
  EXPECT_EQ(held, nullptr);
}

}  // namespace
}  // namespace Norvane
