/*
 * Runs ParseLinkMarkup over a table of markup strings and compares each result as one line of
 * text. Show writes plain runs as they are and links as [words|href|id], so a missing attribute
 * leaves an empty field: a bare <a> link gives "[SysLink1||]".
 */
#include "ui/frame/link_markup.h"

#include <gtest/gtest.h>

#include "core/token/codec/text.h"

namespace Norvane {
namespace {

std::string Show(const LinkMarkup& m) {
  std::string out;
  for (const auto& r : m.runs) {
    if (r.link < 0) {
      out += WideToUtf8(r.text);
      continue;
    }
    // link is used as an index unchecked, so the parser must keep it below links.size().
    const LinkTarget& t = m.links[r.link];
    out += "[" + WideToUtf8(r.text) + "|" + WideToUtf8(t.href) + "|" + WideToUtf8(t.id) + "]";
  }
  return out;
}

TEST(LinkMarkup, ReadsLinksAndLeavesTheRestAsItStands) {
  const struct {
    std::u16string markup;
    std::string shown;
  } cases[] = {
      {u"Plain text", "Plain text"},
      {u"See <a href=\"https://x.example/a?b=1\">the page</a>.", "See [the page|https://x.example/a?b=1|]."},
      {u"<a>SysLink1</a>", "[SysLink1||]"},
      {u"<a ID=\"add\">Add New User</a> | <a ID=\"del\">Delete User</a>", "[Add New User||add] | [Delete User||del]"},
      {u"<A HREF='https://q' id=pin>Change</A>", "[Change|https://q|pin]"},
      {u"<a href=\"https://x\">open to the end", "[open to the end|https://x|]"},
      {u"x <a", "x <a"},
      {u"1<a2 and <b>bold</b>", "1<a2 and <b>bold</b>"},
      {u"<a href=\"unclosed>never", "<a href=\"unclosed>never"},
      {u"<a href=\"file:///etc/passwd\">f</a>", "[f|file:///etc/passwd|]"},
  };
  // All cases share this one assertion, so the markup is added to the message to tell which of
  // them failed.
  for (const auto& c : cases) EXPECT_EQ(Show(ParseLinkMarkup(c.markup)), c.shown) << WideToUtf8(c.markup);
}

}  // namespace
}  // namespace Norvane
