/*
 * Checks the text conversions and the product wording against fixed tables and single calls. The
 * conversion tests compare exact code units and bytes, down to how many U+FFFD a broken sequence
 * gives. The wording tests share process-wide state, so they run in a fixture that clears it after
 * each test.
 */
#include "core/token/codec/text.h"

#include <gtest/gtest.h>

namespace Norvane {
namespace {

TEST(Text, Utf8ToWide) {
  struct Case {
    std::string utf8;
    std::u16string wide;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: an e or A
  // straight after the escape would become part of it. In the surrogate case ED allows at most 9F
  // next, so A0 is left unread, and A0 and 80 then each fail as a lead byte, giving three U+FFFD.
  const Case cases[] = {
      {"", u""},
      {"Gr\xC3\xB6\xC3\x9F" "e", u"Gr\u00F6\u00DFe"},  // five letters, two non-ASCII
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      // Ill-formed input: each maximal bad subpart becomes U+FFFD.
      {"\xFF", u"\uFFFD"},
      {"a\xC3", u"a\uFFFD"},
      {"\xE2\x82" "A", u"\uFFFD" "A"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << testing::PrintToString(c.utf8);
  }
}

TEST(Text, WideToUtf8) {
  EXPECT_EQ(WideToUtf8(static_cast<const char16_t*>(nullptr)), "");
  EXPECT_EQ(WideToUtf8(u""), "");
  EXPECT_EQ(WideToUtf8(u"Gr\u00F6\u00DFe"), "Gr\xC3\xB6\xC3\x9F" "e");
  EXPECT_EQ(WideToUtf8(u"\U0001F600\u20AC"), "\xF0\x9F\x98\x80\xE2\x82\xAC");
  EXPECT_EQ(WideToUtf8(u"a\xD800z"), "a\xEF\xBF\xBDz");  // lone surrogate
  EXPECT_EQ(WideToUtf8(u"\xDC00"), "\xEF\xBF\xBD");
  const char16_t withNul[] = u"ab\0cd";
  EXPECT_EQ(WideToUtf8(withNul), "ab");  // the pointer form stops at the terminator
  EXPECT_EQ(Utf8ToWide(WideToUtf8(u"\u00E9t\u00E9 \U00010348")), u"\u00E9t\u00E9 \U00010348");
}

class TokenWording : public testing::Test {
 protected:
  // Empty wordings are accepted and switch replacement off, which the next test relies on when it
  // starts unset.
  void TearDown() override { SetTokenWording("", ""); }
};

TEST_F(TokenWording, ReplacesPhrases) {
  ASSERT_TRUE(SetTokenWording("Norvane", "Norvane Token"));
  const std::pair<std::string, std::string> cases[] = {
      {"Insert the USB token. Is the USB token locked?", "Insert the Norvane. Is the Norvane locked?"},
      {"Your USB security token", "Your Norvane Token"},
      {"USB Token", "USB Token"},
      {"two USB tokens", "two Norvanes"},
      {"USB tokenUSB security token", "NorvaneNorvane Token"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ApplyTokenWording(in), out) << in;
  EXPECT_EQ(ApplyTokenWordingW(u"Gr\u00FC\u00DFe, USB token"), u"Gr\u00FC\u00DFe, Norvane");
}

TEST_F(TokenWording, UnsetOrRefusedLeavesTextAlone) {
  EXPECT_EQ(ApplyTokenWording("USB token"), "USB token");
  ASSERT_TRUE(SetTokenWording("", "Norvane Token"));
  EXPECT_EQ(ApplyTokenWording("USB token, USB security token"), "USB token, USB security token");
  // A wording holding its own phrase would never stop being replaced.
  EXPECT_FALSE(SetTokenWording("my USB token", "Norvane Token"));
  // The long wording alone is refused here, and the short one must not be stored either.
  EXPECT_FALSE(SetTokenWording("Norvane", "a USB security token"));
  EXPECT_EQ(ApplyTokenWording("USB token"), "USB token");
  // A wording that ends where the phrase starts still terminates.
  ASSERT_TRUE(SetTokenWording("USB", "L"));
  // The short pass turns the first nine characters into USB and goes on at offset 3, so the USB
  // token formed with the remaining text is not matched again.
  EXPECT_EQ(ApplyTokenWording("USB token token"), "USB token");
}

}  // namespace
}  // namespace Norvane
