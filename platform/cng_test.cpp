/*
 * Checks the AES calls of a CNG-shaped interface against stored vectors and against misuse.
 * TestKey brings up one provider and one key in the order the calls need: open, set the chaining
 * mode, generate the key. ECB vectors are encrypted in place with both kinds of key object, while
 * GCM vectors go through Gcm for encryption, decryption and a refused tag. The last test expects
 * exact status codes for algorithms, modes, handles and sizes that must be turned down.
 */
#include "platform/cng.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "testing/support/test_support.h"

namespace Norvane {
namespace {

using Bytes = std::vector<uint8_t>;

using test::FromHex;

// A provider and key with the given mode; the key object is either the
// caller's buffer or, with callerBuffer false, allocated by the provider.
struct TestKey {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_KEY_HANDLE key = nullptr;
  std::vector<uint8_t> object;

  // The steps are checked with EXPECT because a fatal ASSERT cannot be used in a constructor;
  // after a failed step the later ones still run. The mode has to be set before the key is
  // generated, since a provider left in its default mode refuses to make one.
  TestKey(const wchar_t* mode, const Bytes& secret, bool callerBuffer = true) {
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&alg, BCRYPT_AES_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptSetProperty(alg, BCRYPT_CHAINING_MODE, reinterpret_cast<const uint8_t*>(mode),
                                static_cast<uint32_t>((std::wcslen(mode) + 1) * sizeof(wchar_t)), 0),
              STATUS_SUCCESS);
    uint32_t length = 0, got = 0;
    EXPECT_EQ(BCryptGetProperty(alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<uint8_t*>(&length),
                                sizeof length, &got, 0),
              STATUS_SUCCESS);
    // Without a caller buffer the vector stays empty, so a size of 0 reaches the key call below.
    if (callerBuffer) object.resize(length);
    EXPECT_EQ(BCryptGenerateSymmetricKey(alg, &key, object.data(), static_cast<uint32_t>(object.size()),
                                         secret.data(), static_cast<uint32_t>(secret.size()), 0),
              STATUS_SUCCESS);
  }
  ~TestKey() {
    // The key goes before its provider; the null checks cover a setup that failed half way.
    if (key != nullptr) (void)BCryptDestroyKey(key);
    if (alg != nullptr) (void)BCryptCloseAlgorithmProvider(alg, 0);
  }
};

// The nonce and the additional data come by value because the info structure takes non-const
// pointers. The tag is written when encrypting and read when decrypting, and its size on entry
// sets the tag length either way.
NTSTATUS Gcm(TestKey& k, bool encrypt, Bytes nonce, Bytes aad, const Bytes& in, Bytes& out, Bytes& tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  info.pbNonce = nonce.data();
  info.cbNonce = static_cast<uint32_t>(nonce.size());
  info.pbAuthData = aad.empty() ? nullptr : aad.data();
  info.cbAuthData = static_cast<uint32_t>(aad.size());
  info.pbTag = tag.data();
  info.cbTag = static_cast<uint32_t>(tag.size());
  // GCM output is as long as its input, so the tag never needs room here.
  out.resize(in.size());
  uint32_t done = 0;
  auto n = static_cast<uint32_t>(in.size());
  return encrypt ? BCryptEncrypt(k.key, in.data(), n, &info, nullptr, 0, out.data(), n, &done, 0)
                 : BCryptDecrypt(k.key, in.data(), n, &info, nullptr, 0, out.data(), n, &done, 0);
}

TEST(Cng, KnownAnswers) {
  int cases = 0;
  for (const test::DataLine& line : test::ReadDataFile("cng_vectors.txt")) {
    std::vector<std::string> f = line.fields;
    // Short lines are padded with empty fields before the references below are bound; resizing
    // afterwards could leave them dangling.
    f.resize(7);
    const std::string &kind = f[0], &key = f[1], &a = f[2], &b = f[3], &c = f[4], &d = f[5], &e = f[6];
    SCOPED_TRACE("line " + std::to_string(line.number));
    ++cases;
    // An ecb line gives key, input and expected output; a line of another kind is read as GCM with
    // nonce, additional data, plaintext, ciphertext and tag.
    if (kind == "ecb") {
      for (bool callerBuffer : {true, false}) {
        TestKey k(BCRYPT_CHAIN_MODE_ECB, FromHex(key), callerBuffer);
        Bytes data = FromHex(a);
        uint32_t done = 0;
        auto n = static_cast<uint32_t>(data.size());
        ASSERT_EQ(BCryptEncrypt(k.key, data.data(), n, nullptr, nullptr, 0, data.data(), n, &done, 0),
                  STATUS_SUCCESS);  // in place
        EXPECT_EQ(done, n);
        EXPECT_EQ(data, FromHex(b));
      }
      continue;
    }
    Bytes nonce = FromHex(a), aad = FromHex(b), plain = FromHex(c), cipher = FromHex(d), tag = FromHex(e);
    TestKey k(BCRYPT_CHAIN_MODE_GCM, FromHex(key));
    Bytes out, gotTag(tag.size());
    ASSERT_EQ(Gcm(k, true, nonce, aad, plain, out, gotTag), STATUS_SUCCESS);
    EXPECT_EQ(out, cipher);
    EXPECT_EQ(gotTag, tag);
    ASSERT_EQ(Gcm(k, false, nonce, aad, cipher, out, tag), STATUS_SUCCESS);
    EXPECT_EQ(out, plain);
    // A flipped tag bit: refused, and nothing unverified comes out.
    tag[0] ^= 1;
    EXPECT_EQ(Gcm(k, false, nonce, aad, cipher, out, tag), STATUS_AUTH_TAG_MISMATCH);
    // The buffer still held the correct plaintext from the decryption before, and a resize to the
    // same size keeps it, so zeros prove that the refused call cleared it.
    EXPECT_EQ(out, Bytes(plain.size(), 0));
  }
  // An empty vector file would otherwise pass without testing anything.
  EXPECT_GT(cases, 0);
}

TEST(Cng, RefusesWhatItDoesNotOffer) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  EXPECT_EQ(BCryptOpenAlgorithmProvider(&alg, L"DES", nullptr, 0), STATUS_NOT_FOUND);
  EXPECT_EQ(alg, nullptr);
  ASSERT_EQ(BCryptOpenAlgorithmProvider(&alg, BCRYPT_AES_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
  // 32 bytes is a valid AES-256 key length, so the refusal below comes from the mode and not from
  // the key.
  const Bytes secret(32, 7);
  BCRYPT_KEY_HANDLE key = nullptr;
  // The provider's default chaining mode (CBC) is not offered.
  EXPECT_EQ(BCryptGenerateSymmetricKey(alg, &key, nullptr, 0, secret.data(), 32, 0), STATUS_NOT_SUPPORTED);
  const wchar_t* cbc = L"ChainingModeCBC";
  EXPECT_EQ(BCryptSetProperty(alg, BCRYPT_CHAINING_MODE, reinterpret_cast<const uint8_t*>(cbc),
                              static_cast<uint32_t>((std::wcslen(cbc) + 1) * sizeof(wchar_t)), 0),
            STATUS_NOT_SUPPORTED);
  // A key handle is not a provider handle and the other way round.
  EXPECT_EQ(BCryptDestroyKey(alg), STATUS_INVALID_HANDLE);
  EXPECT_EQ(BCryptCloseAlgorithmProvider(alg, 0), STATUS_SUCCESS);

  TestKey ecb(BCRYPT_CHAIN_MODE_ECB, secret);
  EXPECT_EQ(BCryptCloseAlgorithmProvider(ecb.key, 0), STATUS_INVALID_HANDLE);
  // 17 is no multiple of the 16-byte AES block, and the flags ask for no padding.
  uint8_t data[17] = {};
  uint32_t done = 0;
  EXPECT_EQ(BCryptEncrypt(ecb.key, data, 17, nullptr, nullptr, 0, data, 17, &done, 0),
            STATUS_INVALID_BUFFER_SIZE);
  // The input is one whole block this time, but the output has room for only 15 of its 16 bytes.
  EXPECT_EQ(BCryptEncrypt(ecb.key, data, 16, nullptr, nullptr, 0, data, 15, &done, 0),
            STATUS_BUFFER_TOO_SMALL);

  BCRYPT_KEY_HANDLE bad = nullptr;
  // AES keys have 16, 24 or 32 bytes. The provider used here already has ECB set, so only the
  // length can be at fault.
  const Bytes shortSecret(31, 1);
  EXPECT_EQ(BCryptGenerateSymmetricKey(ecb.alg, &bad, nullptr, 0, shortSecret.data(), 31, 0),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(bad, nullptr);
}

}  // namespace
}  // namespace Norvane
