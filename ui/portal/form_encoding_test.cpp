/*
 * Runs the encoder, the decoder and the reply parser over a shared case file, and checks the field
 * list and the PIN hint code by hand-picked values. One test also watches freed memory while a
 * body is built.
 */
#include "ui/portal/form_encoding.h"

#include <gtest/gtest.h>

#include <string_view>

#include "testing/support/freed_memory_watch.h"
#include "testing/support/test_support.h"
#include "ui/portal/portal_client.h"

namespace Norvane {
namespace {

TEST(FormEncoding, TableCases) {
  int checked = 0;
  for (const auto& line : test::ReadDataFile("portal_cases.txt")) {
    const auto& f = line.fields;
    if (f[0] == "encode") {
      ASSERT_EQ(f.size(), 3u) << "line " << line.number;
      EXPECT_EQ(UrlEncode(f[1]), f[2]) << "line " << line.number;
      // An encode line is checked in both directions.
      EXPECT_EQ(UrlDecode(f[2]), f[1]) << "line " << line.number;
      ++checked;
    } else if (f[0] == "decode") {
      ASSERT_EQ(f.size(), 3u) << "line " << line.number;
      EXPECT_EQ(UrlDecode(f[1]), f[2]) << "line " << line.number;
      ++checked;
    } else if (f[0] == "reply") {
      // The same bodies parsed directly; the exchange test sends them.
      PortalFields fields;
      // The parser must drop this field, as it replaces the list and does not add to it.
      fields.Set("stale", "x");
      ParsePortalReply(f[2], fields);
      PortalFields expected;
      for (size_t i = 3; i + 1 < f.size(); i += 2) expected.Set(f[i], f[i + 1]);
      EXPECT_EQ(std::vector(fields.begin(), fields.end()), std::vector(expected.begin(), expected.end()))
          << "line " << line.number;
      ++checked;
    }
  }
  // A data file without a known case word would otherwise pass unnoticed.
  EXPECT_GT(checked, 0);
}

TEST(FormEncoding, BodyListsKeysInByteOrder) {
  PortalFields fields;
  fields.Set("v", "2");
  fields.Set("name", "a b&c");
  fields.Set("Zed", "1");
  fields.Set("EncData", "x");
  // Upper-case letters sort before lower-case ones in byte order, so "Zed" comes before "name"
  // whatever the order of the Set calls.
  EXPECT_EQ(BuildPortalBody(fields).view(), "EncData=x&Zed=1&name=a+b%26c&v=2");
  EXPECT_EQ(BuildPortalBody(PortalFields()).view(), "");
}

// A security answer among many fields: the body is built without leaving
// a clear copy of it in memory given back.
TEST(FormEncoding, ABodyLeavesNoClearCopyInFreedMemory) {
  PortalFields fields;
  fields.Set("Answer", "blue whale&7");
  // Values of 0 to 273 bytes, 5460 in all, so a buffer that grew as it went would move several
  // times and free its old blocks.
  for (int i = 0; i < 40; ++i) fields.Set("k" + std::to_string(100 + i), std::string(static_cast<size_t>(i) * 7, 'x'));
  int clearCopies = 0;
  {
    // Looks for the answer's tail both as typed and as encoded. The watch starts after the fields
    // are set, so that setting them does not count.
    test::FreedMemoryWatch watch({"whale&7", "whale%267"}, test::FreedMemoryWatch::Threads::kAll);
    {
      const SecretBuffer body = BuildPortalBody(fields);
      EXPECT_NE(body.view().find("Answer=blue+whale%267&"), std::string_view::npos);
    }
    // Read after the body is gone, so its own release is covered too.
    clearCopies = watch.Found();
  }
  EXPECT_EQ(clearCopies, 0);
}

TEST(FormEncoding, FieldsReplaceAndErase) {
  PortalFields fields;
  fields.Set("a", "1");
  fields.Set("a", "2");
  EXPECT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields.Get("a"), "2");
  EXPECT_FALSE(fields.Find("b").has_value());
  EXPECT_EQ(fields.Get("b"), "");
  PortalFields copy = fields;
  fields.Erase("a");
  EXPECT_TRUE(fields.empty());
  // The copy holds its own fields and keeps "a" after the erase.
  EXPECT_TRUE(copy.Contains("a"));
}

TEST(PinHintCode, FirstTwentyBitsOfTheDigest) {
  // The digest begins ba 78 16; 0xBA7816 shifted right by four bits is 0xBA781.
  EXPECT_EQ(PinHintCode("abc"), 0xBA781u);
  EXPECT_EQ(PinHintCode("abc"), 763777u);
  // SHA-256("") begins e3 b0 c4.
  EXPECT_EQ(PinHintCode(""), 0xE3B0Cu);
  for (const char* pin : {"1234", "correct horse", "\xC3\xA9t\xC3\xA9"}) EXPECT_LE(PinHintCode(pin), 0xFFFFFu);
}

}  // namespace
}  // namespace Norvane
