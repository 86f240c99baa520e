// Known answers read from the data files in testdata/.
#include <gtest/gtest.h>

#include "core/token/crypto/crypto.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

using test::FromHex;
using test::ToHex;

// Each line holds an operation name, its inputs in hex and the expected output as the last field;
// the name picks the branch. A file that yields no lines fails instead of passing with nothing
// checked.
TEST(KnownAnswers, Crypto) {
  InitCryptoLibrary();
  auto lines = test::ReadDataFile("crypto_vectors.txt");
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    const auto& f = line.fields;
    SCOPED_TRACE(testing::Message() << "crypto_vectors.txt:" << line.number << " " << f[0]);
    if (f[0] == "sha256") {
      // Checked before the fields are used, since a short line would be indexed past its end.
      ASSERT_EQ(f.size(), 3u);
      auto msg = FromHex(f[1]);
      uint8_t digest[32];
      ASSERT_EQ(Sha256(msg.data(), msg.size(), digest), 0);
      EXPECT_EQ(ToHex(digest, 32), f[2]);
    } else if (f[0] == "md4") {
      ASSERT_EQ(f.size(), 3u);
      auto msg = FromHex(f[1]);
      uint8_t whole[16], pieces[16];
      Md4 md;
      ASSERT_EQ(md.Add(msg.data(), msg.size()), 0);
      ASSERT_EQ(md.Finish(whole), 0);
      EXPECT_EQ(ToHex(whole, 16), f[2]);
      // Fed a byte at a time into the same object: the state restarts.
      for (uint8_t b : msg) ASSERT_EQ(md.Add(&b, 1), 0);
      // For an empty message the loop adds nothing, so this is the digest of a freshly restarted
      // state.
      ASSERT_EQ(md.Finish(pieces), 0);
      EXPECT_EQ(ToHex(pieces, 16), f[2]);
    } else if (f[0] == "aes256-ecb") {
      ASSERT_EQ(f.size(), 4u);
      auto key = FromHex(f[1]), plain = FromHex(f[2]);
      // Output is as long as the input because nothing is padded, so the vectors must hold whole
      // blocks.
      std::vector<uint8_t> out(plain.size()), back(plain.size());
      ASSERT_EQ(AesEcbCrypt(1, key.data(), plain.data(), out.data(), plain.size()), 0);
      EXPECT_EQ(ToHex(out), f[3]);
      ASSERT_EQ(AesEcbCrypt(0, key.data(), out.data(), back.data(), out.size()), 0);
      EXPECT_EQ(back, plain);
    } else if (f[0] == "aes256-cbc-decrypt") {
      ASSERT_EQ(f.size(), 5u);
      auto key = FromHex(f[1]), iv = FromHex(f[2]), sealed = FromHex(f[3]);
      std::vector<uint8_t> out(sealed.size());
      // AesCbcCrypt only decrypts, so there is no way back to compare as with ECB.
      ASSERT_EQ(AesCbcCrypt(key.data(), iv.data(), sealed.data(), out.data(), sealed.size()), 0);
      EXPECT_EQ(ToHex(out), f[4]);
    } else if (f[0] == "aes256-ctr") {
      ASSERT_EQ(f.size(), 5u);
      auto key = FromHex(f[1]), ctr = FromHex(f[2]), in = FromHex(f[3]);
      std::vector<uint8_t> out(in.size());
      // One direction is enough, as the flag does not alter the result.
      ASSERT_EQ(AesCtrCrypt(1, key.data(), ctr.data(), in.data(), out.data(), in.size()), 0);
      EXPECT_EQ(ToHex(out), f[4]);
    } else if (f[0] == "3des-ecb") {
      ASSERT_EQ(f.size(), 4u);
      auto key = FromHex(f[1]), plain = FromHex(f[2]);
      // One block: 8 bytes of plain are read, whatever its length.
      uint8_t out[8];
      ASSERT_EQ(Des3EcbCrypt(key.data(), plain.data(), out), 0);
      EXPECT_EQ(ToHex(out, 8), f[3]);
    } else {
      // A misspelt name is reported rather than skipped, and the loop goes on with the next line.
      ADD_FAILURE() << "unknown operation";
    }
  }
}

}  // namespace
}  // namespace Norvane
