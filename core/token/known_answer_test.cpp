// Known answers read from the data files in testdata/.
#include <gtest/gtest.h>

#include <openssl/asn1.h>

#include "core/token/certificates.h"
#include "core/token/crypto.h"
#include "core/token/test_support.h"
#include "core/token/tlv.h"

namespace Norvane {
namespace {

using test::FromHex;
using test::ToHex;

// Takes digits with or without a 0x prefix. Text that does not begin with a number throws, which
// ends the test as failed.
uint64_t HexNumber(const std::string& s) { return std::stoull(s, nullptr, 16); }

// Runs one operation per line of the vector file: the first field names it, the last is the
// expected output and those between are hex inputs. Comparing as hex text makes a mismatch
// readable in the report.
TEST(KnownAnswers, Crypto) {
  InitCryptoLibrary();
  auto lines = test::ReadDataFile("crypto_vectors.txt");
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    const auto& f = line.fields;
    SCOPED_TRACE(testing::Message() << "crypto_vectors.txt:" << line.number << " " << f[0]);
    if (f[0] == "sha256") {
      // ASSERT leaves the test at a line with the wrong field count, before a missing field is
      // indexed.
      ASSERT_EQ(f.size(), 3u);
      auto msg = FromHex(f[1]);
      uint8_t digest[32];
      ASSERT_EQ(Sha256(msg.data(), msg.size(), digest), 0);
      EXPECT_EQ(ToHex(digest, 32), f[2]);
    } else if (f[0] == "aes256-ecb") {
      ASSERT_EQ(f.size(), 4u);
      auto key = FromHex(f[1]), plain = FromHex(f[2]);
      std::vector<uint8_t> out(plain.size()), back(plain.size());
      ASSERT_EQ(AesEcbCrypt(1, key.data(), plain.data(), out.data(), plain.size()), 0);
      EXPECT_EQ(ToHex(out), f[3]);
      // Decrypts the computed output rather than the file's, so this checks that the two
      // directions fit together.
      ASSERT_EQ(AesEcbCrypt(0, key.data(), out.data(), back.data(), out.size()), 0);
      EXPECT_EQ(back, plain);
    } else if (f[0] == "aes256-cbc-decrypt") {
      ASSERT_EQ(f.size(), 5u);
      auto key = FromHex(f[1]), iv = FromHex(f[2]), sealed = FromHex(f[3]);
      std::vector<uint8_t> out(sealed.size());
      ASSERT_EQ(AesCbcCrypt(key.data(), iv.data(), sealed.data(), out.data(), sealed.size()), 0);
      EXPECT_EQ(ToHex(out), f[4]);
    } else if (f[0] == "aes256-ctr") {
      ASSERT_EQ(f.size(), 5u);
      auto key = FromHex(f[1]), ctr = FromHex(f[2]), in = FromHex(f[3]);
      std::vector<uint8_t> out(in.size());
      // The output has the input's length even when that is not a multiple of 16.
      ASSERT_EQ(AesCtrCrypt(1, key.data(), ctr.data(), in.data(), out.data(), in.size()), 0);
      EXPECT_EQ(ToHex(out), f[4]);
    } else if (f[0] == "3des-ecb") {
      ASSERT_EQ(f.size(), 4u);
      auto key = FromHex(f[1]), plain = FromHex(f[2]);
      // Des3EcbCrypt handles exactly one block, so 8 bytes suffice.
      uint8_t out[8];
      ASSERT_EQ(Des3EcbCrypt(key.data(), plain.data(), out), 0);
      EXPECT_EQ(ToHex(out, 8), f[3]);
    } else {
      ADD_FAILURE() << "unknown operation";
    }
  }
}

// Lines have four fields in three forms. "uint" and "header" give two hex numbers and the expected
// encoding; "validate" gives the cardTags switch, the bytes to read and whether they are valid,
// "1" meaning yes.
TEST(KnownAnswers, Tlv) {
  auto lines = test::ReadDataFile("tlv_cases.txt");
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    const auto& f = line.fields;
    SCOPED_TRACE(testing::Message() << "tlv_cases.txt:" << line.number);
    ASSERT_EQ(f.size(), 4u);
    if (f[0] == "uint") {
      TlvWriter w;
      // The first number is cut to 32 bits, while the second is passed on with up to 64.
      w.AddUint(static_cast<uint32_t>(HexNumber(f[1])), HexNumber(f[2]));
      EXPECT_EQ(w.Finish().buffer, FromHex(f[3]));
    } else if (f[0] == "header") {
      auto header = EncodeTlvHeader(static_cast<uint32_t>(HexNumber(f[1])),
                                    static_cast<uint32_t>(HexNumber(f[2])));
      EXPECT_EQ(header, FromHex(f[3]));
    } else if (f[0] == "validate") {
      // Copied to a buffer of exactly its size, so that a stray read shows
      // up under AddressSanitizer.
      auto bytes = FromHex(f[2]);
      // An empty value still gets one byte, while length stays 0.
      auto* exact = new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)];
      std::copy(bytes.begin(), bytes.end(), exact);
      TlvReader r{.data = exact, .length = static_cast<int32_t>(bytes.size()),
                  .cardTags = f[1] == "1"};
      bool valid = r.Validate();
      // EXPECT is used from the allocation to delete[], since a failing ASSERT would return and
      // leak the buffer.
      EXPECT_EQ(valid, f[3] == "1");
      if (valid) {
        EXPECT_EQ(r.cursor, exact + bytes.size());  // at the end, also when empty
      }
      // Walking with Next stays inside the buffer whatever Validate said.
      r.cursor = nullptr;
      while (r.Next()) {
        EXPECT_GE(r.value, exact);
        // The end of a value may equal the end of the buffer but not pass it.
        EXPECT_LE(r.value + r.valueLength, exact + bytes.size());
      }
      delete[] exact;
    } else {
      ADD_FAILURE() << "unknown operation " << f[0];
    }
  }
}

// Each line pairs a time in ASN.1 text form with the number CertificateTimeValue must return for
// it.
TEST(KnownAnswers, CertificateTimes) {
  auto lines = test::ReadDataFile("certificate_times.txt");
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    const auto& f = line.fields;
    SCOPED_TRACE(testing::Message() << "certificate_times.txt:" << line.number);
    ASSERT_EQ(f.size(), 2u);
    ASN1_TIME* t = ASN1_TIME_new();
    // Returns 1 only for a well-formed time, so a mistyped line stops here and is not mistaken for
    // a wrong conversion.
    ASSERT_EQ(ASN1_TIME_set_string(t, f[0].c_str()), 1);
    // Parsed as signed, so the file can also list negative values.
    EXPECT_EQ(CertificateTimeValue(t), std::stoll(f[1]));
    ASN1_TIME_free(t);
  }
}

}  // namespace
}  // namespace Norvane
