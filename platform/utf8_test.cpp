/*
 * Checks the UTF-16 to UTF-8 direction against fixed byte strings, once for each way of treating
 * unpaired surrogates.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace Norvane {
namespace {

TEST(Utf8, FromUtf16) {
  const struct {
    std::u16string in;
    std::string replaced, kept;
  } cases[] = {
      {u"", "", ""},
      {u"A\u00E9\u20AC", "A\xC3\xA9\xE2\x82\xAC", "A\xC3\xA9\xE2\x82\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {u"a\xD800z", "a\xEF\xBF\xBDz", "a\xED\xA0\x80z"},        // lone high surrogate
      {u"\xDC00", "\xEF\xBF\xBD", "\xED\xB0\x80"},               // lone low surrogate
      {u"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xED\xB0\x80\xED\xA0\x80"},  // pair in the wrong order
  };
  // Well-formed rows expect the same bytes from both modes, so keepLone may change nothing but
  // unpaired surrogates.
  for (const auto& c : cases) {
    EXPECT_EQ(Utf16ToUtf8(c.in), c.replaced);
    EXPECT_EQ(Utf16ToUtf8(c.in, true), c.kept);
  }
}

}  // namespace
}  // namespace Norvane
