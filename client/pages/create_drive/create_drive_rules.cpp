/*
 * Turns what the user types into a short name, a size in bytes and file names, and tells the
 * dialog which entries to refuse. The functions share no state and show nothing; results come back
 * as values or through reference parameters. The two extension rules are meant to run in turn, the
 * looser on a picked name and the stricter on the final path.
 */
#include "client/pages/create_drive/create_drive_rules.h"

namespace Norvane {

std::u32string FilterShortName(std::u32string_view typed, long& from, long& to) {
  // Characters from the sixteenth on are dropped even when fewer than eleven have been kept.
  constexpr size_t kLookedAt = 15;
  std::u32string out;
  long dropFrom = 0, dropTo = 0;
  for (size_t i = 0; i < typed.size(); ++i) {
    char32_t c = typed[i];
    if (c == U' ') c = U'_';
    const bool keep = i < kLookedAt && out.size() < kShortNameMax &&
                      ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'_');
    if (keep) {
      out.push_back(c);
      continue;
    }
    // Counted against the original positions; from and to change only after the loop, so the
    // comparisons stay valid.
    if (long(i) < from) ++dropFrom;
    if (long(i) < to) ++dropTo;
  }
  from -= dropFrom;
  to -= dropTo;
  return out;
}

SizeEntry SizeEntryOfBytes(uint64_t bytes) {
  if (bytes != 0 && bytes % (uint64_t{1} << 30) == 0) return {bytes >> 30, kUnitGb};
  if (bytes != 0 && bytes % (uint64_t{1} << 20) == 0) return {bytes >> 20, kUnitMb};
  return {bytes / 1024, kUnitKb};
}

SizeCheck CheckDriveSize(std::string_view text, SizeUnit unit, uint64_t available, uint64_t& bytes) {
  if (text.empty()) return SizeCheck::kNotANumber;
  uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return SizeCheck::kNotANumber;
    const uint64_t digit = uint64_t(c - '0');
    // Scanning goes on after an overflow, so a later letter still makes the text no number instead
    // of too big.
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    else value = value * 10 + digit;
  }
  const int shift = unit == kUnitGb ? 30 : unit == kUnitMb ? 20 : 10;
  // Tests the value before shifting, as the shift would silently lose high bits: for GB the
  // largest value is 2^34 - 1.
  if (overflow || value > (UINT64_MAX >> shift)) return SizeCheck::kTooBig;
  bytes = value << shift;
  if (bytes > available) return SizeCheck::kTooBig;
  if (bytes < kMinimumDriveSize) return SizeCheck::kTooSmall;
  return SizeCheck::kOk;
}

std::string WithChosenExtension(std::string name) {
  if (name.find(".nrv") == std::string::npos) name += ".nrv";
  return name;
}

std::string WithContainerExtension(std::string path) {
  const bool has = path.size() >= 4 && (path.compare(path.size() - 4, 4, ".nrv") == 0 ||
                                        path.compare(path.size() - 4, 4, ".NRV") == 0);
  if (!has) path += ".nrv";
  return path;
}

bool DescriptionFitsLatin1(std::u32string_view description) {
  for (char32_t c : description)
    if (c > 0xFF) return false;
  return true;
}

}  // namespace Norvane
