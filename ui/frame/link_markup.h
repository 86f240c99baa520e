// The markup of link texts: plain text with links written
// <a href="address" id="name">words</a> (attribute names in any case,
// values in double or single quotes; both attributes optional). Anything
// else, including a "<a" that is not a tag, is shown as it stands.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace Norvane {

struct LinkRun {
  std::u16string text;
  int link = -1;  // index into LinkMarkup::links, -1 for plain text
};

struct LinkTarget {
  std::u16string href;
  std::u16string id;
  std::u16string words;
};

struct LinkMarkup {
  std::vector<LinkRun> runs;
  std::vector<LinkTarget> links;
};

LinkMarkup ParseLinkMarkup(std::u16string_view markup);

}  // namespace Norvane
