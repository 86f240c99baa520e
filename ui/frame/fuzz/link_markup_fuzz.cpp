// Arbitrary UTF-16 text as link markup (server and portal texts reach the
// link control): the parser stays inside the text, every run points at a
// link that exists, and the shown words are no longer than the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/token/codec/text.h"
#include "platform/web_link.h"
#include "ui/frame/link_markup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | data[i + 1] << 8);
  const Norvane::LinkMarkup markup = Norvane::ParseLinkMarkup(text);
  size_t shown = 0;
  for (const auto& run : markup.runs) {
    if (run.link >= static_cast<int>(markup.links.size())) std::abort();
    shown += run.text.size();
  }
  if (shown > text.size()) std::abort();
  for (const auto& link : markup.links) {
    const std::string href = Norvane::WideToUtf8(link.href);
    if (Norvane::IsWebAddress(href) &&
        href.find_first_of(std::string(" \t\r\n\0", 5)) != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
