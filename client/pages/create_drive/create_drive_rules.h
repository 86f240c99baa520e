// The entry rules of the create-drive dialog, kept apart from its window
// so that they are tested without a display (the primary-drive dialog
// shares the size entry).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace Norvane {

inline constexpr size_t kShortNameMax = 11;  // a FAT volume label
inline constexpr size_t kDescriptionMax = 127;
inline constexpr uint64_t kMinimumDriveSize = 65536;
inline constexpr uint64_t kDefaultDriveSize = 52428800;  // 50 MiB

enum SizeUnit : int { kUnitKb = 0, kUnitMb = 1, kUnitGb = 2 };

// The short name as typed, filtered: a space becomes "_", letters, digits
// and "_" are kept up to eleven, everything else goes. The caret or
// selection [from, to) moves back by one for each character dropped in
// front of it.
std::u32string FilterShortName(std::u32string_view typed, long& from, long& to);

// A size shown in the largest unit that holds it whole.
struct SizeEntry {
  uint64_t value = 0;
  SizeUnit unit = kUnitKb;
};
SizeEntry SizeEntryOfBytes(uint64_t bytes);

enum class SizeCheck { kOk, kNotANumber, kTooBig, kTooSmall };
// The size field and unit against the free bytes (0: unknown, when every
// size is too big) and the minimum; `bytes` holds the size on kOk and
// kTooSmall. A size whose bytes overflow 64 bits is too big.
SizeCheck CheckDriveSize(std::string_view text, SizeUnit unit, uint64_t available, uint64_t& bytes);

// A chosen location gets ".nrv" unless it holds ".nrv" anywhere.
std::string WithChosenExtension(std::string name);
// The final path gets ".nrv" unless it ends in ".nrv" or ".NRV".
std::string WithContainerExtension(std::string path);

// A description the container's area can hold: no character above U+00FF.
bool DescriptionFitsLatin1(std::u32string_view description);

}  // namespace Norvane
