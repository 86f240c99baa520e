/*
 * Turns numbers into UTF-16 display text: byte sizes, privilege names and grouped digits. The
 * numeric formatters build each piece as narrow printf-style text in Printed, which widens it.
 */
#include "ui/controller/value_formats.h"

#include <array>
#include <cstdio>

#include "core/token/codec/text.h"

namespace Norvane {
namespace {

// Text beyond 63 characters would be cut off; the pieces made here are far shorter.
std::u16string Printed(const char* format, auto... values) {
  char text[64];
  std::snprintf(text, sizeof text, format, values...);
  return Utf8ToWide(text);
}

}  // namespace

std::u16string FormatByteSize(uint64_t bytes) {
  struct Unit {
    int shift;
    const char* name;
  };
  constexpr std::array<Unit, 4> kUnits{{{50, "PB"}, {40, "TB"}, {30, "GB"}, {20, "MB"}}};
  for (const Unit& unit : kUnits) {
    // Both comparisons are strict: exactly 1048576 bytes fall through to "1024 KB", while 1572864
    // give "1.5 MB".
    const uint64_t one = uint64_t{1} << unit.shift;
    if (bytes > 99 * one) return Printed("%llu %s", static_cast<unsigned long long>(bytes >> unit.shift), unit.name);
    if (bytes > one) return Printed("%.1f %s", static_cast<double>(bytes) / static_cast<double>(one), unit.name);
  }
  if (bytes >= 1 && bytes <= 1023) return u"1 KB";
  return Printed("%llu %s", static_cast<unsigned long long>(bytes >> 10), "KB");
}

std::u16string VaultPrivilegeName(uint8_t privilege) {
  switch (privilege) {
    case 0: return u"None";
    case 1: return u"Read-Only";
    case 2: return u"Read/Write";
    default: return u"Manager";
  }
}

std::u16string FormatThousands(uint64_t number) {
  if (number <= 999) return Printed("%llu", static_cast<unsigned long long>(number));
  std::u16string text;
  while (number >= 1000) {
    // Padding keeps inner zeros: 1002003 gives ",003", then ",002,003", and the remaining 1 goes
    // in front.
    text = Printed(",%03u", static_cast<unsigned>(number % 1000)) + text;
    number /= 1000;
  }
  return Printed("%llu", static_cast<unsigned long long>(number)) + text;
}

}  // namespace Norvane
