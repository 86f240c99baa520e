/*
 * Sizes up to 32 pixels are decided without the name; above that its extension can hold the icon
 * at large.
 */
#include "vault/formats/file_icons.h"

#include <strings.h>

#include <string>

namespace Norvane {
namespace {

constexpr std::string_view kLargeOnlyExtensions[] = {"pfx", "cer", "p12", "msi"};

}  // namespace

IconList IconListForSize(std::string_view name, uint32_t pixels) {
  if (pixels <= 16) return IconList::kSmall;
  if (pixels <= 32) return IconList::kLarge;
  const size_t dot = name.rfind('.');
  const std::string extension(dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1));
  // Lengths are compared first, since strncasecmp over three characters alone would also accept
  // "pfxx". A name without a dot gives an empty extension and matches nothing.
  for (const std::string_view e : kLargeOnlyExtensions)
    if (extension.size() == e.size() && strncasecmp(extension.c_str(), e.data(), e.size()) == 0) return IconList::kLarge;
  return pixels <= 48 ? IconList::kExtraLarge : IconList::kJumbo;
}

}  // namespace Norvane
