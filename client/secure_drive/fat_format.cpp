/*
 * Computes the layout of a FAT12, FAT16 or FAT32 file system from a sector count and writes its
 * empty structures. ComputeFatParameters must run first, because it fills the parameters that the
 * boot sector and the writer rely on. WriteFatStructures then sends the reserved sectors, both
 * FATs and an empty root directory to the sink in ascending order without gaps. The data clusters
 * behind them are not written.
 */
#include "client/secure_drive/fat_format.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "client/secure_drive/secure_drive_results.h"
#include "platform/byte_order.h"

namespace Norvane {
namespace {

constexpr uint32_t kFat16RootEntries = 512;
constexpr uint32_t kDirectoryEntrySize = 32;
constexpr uint16_t kFat1216ReservedSectors = 2;
constexpr uint16_t kFat32ReservedSectors = 32;
constexpr uint32_t kFat32FsInfoSector = 1;
constexpr uint32_t kFat32BackupBootSector = 6;
constexpr uint32_t kFat32RootCluster = 2;
constexpr size_t kWritePiece = 64 * 1024;
// With 512-byte sectors the fixed root directory takes 512 * 32 / 512 = 32 sectors.
constexpr uint32_t kFat16RootSectors =
    static_cast<uint32_t>(kFat16RootEntries * kDirectoryEntrySize / kFatSectorSize);

// Larger volumes get larger clusters, which keeps the FATs small. The limits are checked from the
// top down, so the first match wins: 100 MiB passes the 64 MiB limit and gets 4 sectors.
uint8_t SectorsPerCluster(uint64_t volumeBytes) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  if (volumeBytes >= 256 * kGiB) return 128;
  if (volumeBytes >= 64 * kGiB) return 64;
  if (volumeBytes >= 16 * kGiB) return 32;
  if (volumeBytes >= 8 * kGiB) return 16;
  if (volumeBytes >= uint64_t{1} << 27) return 8;
  if (volumeBytes >= uint64_t{1} << 26) return 4;
  if (volumeBytes >= uint64_t{1} << 25) return 2;
  return 1;
}

struct Layout {
  FatType type;
  uint32_t reserved;
  uint32_t rootSectors;  // in the fixed area before the data clusters
  uint32_t sectorsPerFat;
  int64_t clusters;      // final count; -1 when the fixed areas do not fit
};

// One type's layout: its FAT holds the estimated clusters plus the two
// reserved entries; the final count is what the FATs leave over.
Layout LayoutFor(FatType type, uint64_t sectors, uint32_t sectorsPerCluster) {
  // The type's numeric value serves as the number of bits in one FAT entry, so the enum values
  // must not be renumbered.
  const uint64_t bits = static_cast<uint64_t>(type);
  Layout l{type, type == FatType::Fat32 ? kFat32ReservedSectors : kFat1216ReservedSectors,
           type == FatType::Fat32 ? 0 : kFat16RootSectors, 0, -1};
  // Leaves clusters at -1 and also keeps the unsigned subtraction below from wrapping.
  if (sectors <= l.reserved + l.rootSectors) return l;
  const uint64_t available = sectors - l.reserved - l.rootSectors;
  const uint64_t clusterBytes = uint64_t{sectorsPerCluster} * kFatSectorSize;
  // Each cluster costs its bytes plus one entry in each of the two FATs.
  const uint64_t estimate = available * kFatSectorSize * 8 / (clusterBytes * 8 + 2 * bits);
  const uint64_t fatBytes = ((estimate + 2) * bits + 7) / 8;
  l.sectorsPerFat = static_cast<uint32_t>((fatBytes + kFatSectorSize - 1) / kFatSectorSize);
  const uint64_t fats = 2 * uint64_t{l.sectorsPerFat};
  l.clusters = available > fats ? static_cast<int64_t>((available - fats) / sectorsPerCluster) : 0;
  return l;
}

// Fewer clusters than the layout's own count end the file system early.
void Apply(FatFormatParameters& p, const Layout& l, uint32_t clusters) {
  p.type = l.type;
  p.reservedSectors = static_cast<uint16_t>(l.reserved);
  p.rootEntries = l.type == FatType::Fat32 ? 0 : static_cast<uint16_t>(kFat16RootEntries);
  p.sectorsPerFat = l.sectorsPerFat;
  p.clusterCount = clusters;
  const bool endsEarly = clusters < l.clusters;
  p.fileSystemSectors = static_cast<uint32_t>(
      endsEarly ? l.reserved + l.rootSectors + 2 * uint64_t{l.sectorsPerFat} +
                      uint64_t{clusters} * p.sectorsPerCluster
                : p.sectorCount);
  // One of the two total fields is zero and the other is used. FAT32 takes the 32-bit field even
  // for a small volume.
  if (p.fileSystemSectors < 65536 && l.type != FatType::Fat32) {
    p.totalSectors16 = static_cast<uint16_t>(p.fileSystemSectors);
    p.totalSectors32 = 0;
  } else {
    p.totalSectors16 = 0;
    p.totalSectors32 = p.fileSystemSectors;
  }
}

}  // namespace

uint32_t VolumeIdNow() { return static_cast<uint32_t>(std::time(nullptr)); }

uint32_t FatFormatParameters::RootDirectorySectors() const {
  // FAT32 has no fixed root area; its root starts as one ordinary cluster.
  return type == FatType::Fat32 ? sectorsPerCluster
                                : static_cast<uint32_t>(rootEntries * kDirectoryEntrySize / kFatSectorSize);
}

uint32_t FatFormatParameters::FirstDataSector() const {
  // The FAT32 root is cluster 2 and so part of the data area, which is why it is left out here but
  // counted in MetadataSectors.
  return reservedSectors + uint32_t{fatCount} * sectorsPerFat +
         (type == FatType::Fat32 ? 0 : RootDirectorySectors());
}

uint32_t FatFormatParameters::MetadataSectors() const {
  // Equals the number of sectors WriteFatStructures writes, so the two must change together.
  return reservedSectors + uint32_t{fatCount} * sectorsPerFat + RootDirectorySectors();
}

// Takes sectorCount as input and tries the types from the narrowest entry up. The label and volume
// id are left to the caller. False means the volume is too large or cannot hold a single cluster.
bool ComputeFatParameters(FatFormatParameters& p) {
  // The boot sector stores the total in 32 bits.
  if (p.sectorCount >= (uint64_t{1} << 32)) return false;
  p.bytesPerSector = kFatSectorSize;
  p.sectorsPerCluster = SectorsPerCluster(p.sectorCount * kFatSectorSize);
  p.fatCount = 2;
  p.media = 0xF8;
  p.sectorsPerTrack = 1;
  p.heads = 1;
  p.hiddenSectors = 0;

  const Layout fat12 = LayoutFor(FatType::Fat12, p.sectorCount, p.sectorsPerCluster);
  if (fat12.clusters < 1) return false;
  if (fat12.clusters <= kFat12MaxClusters) {
    Apply(p, fat12, static_cast<uint32_t>(fat12.clusters));
    return true;
  }
  const Layout fat16 = LayoutFor(FatType::Fat16, p.sectorCount, p.sectorsPerCluster);
  // Readers tell the FAT type from the cluster count alone. Just above the FAT12 limit, the larger
  // FAT16 tables can push the count back under it, and such a volume would be read as FAT12. It
  // therefore stays FAT12, capped at the limit, with some sectors unused at the end.
  if (fat16.clusters <= kFat12MaxClusters) {
    Apply(p, fat12, kFat12MaxClusters);  // neither fits its own count
    return true;
  }
  if (fat16.clusters <= kFat16MaxClusters) {
    Apply(p, fat16, static_cast<uint32_t>(fat16.clusters));
    return true;
  }
  const Layout fat32 = LayoutFor(FatType::Fat32, p.sectorCount, p.sectorsPerCluster);
  // The same gap at the border between FAT16 and FAT32, closed in the same way.
  if (fat32.clusters <= kFat16MaxClusters) {
    Apply(p, fat16, kFat16MaxClusters);
    return true;
  }
  Apply(p, fat32, static_cast<uint32_t>(fat32.clusters));
  return true;
}

void BuildBootSector(const FatFormatParameters& p, std::span<uint8_t, kFatSectorSize> s) {
  std::fill(s.begin(), s.end(), 0);
  uint8_t* b = s.data();
  b[0] = 0xEB;
  b[1] = 0x3C;
  b[2] = 0x90;
  std::memcpy(b + 3, "MSDOS5.0", 8);
  auto le16 = [&](size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  le16(11, p.bytesPerSector);
  b[13] = p.sectorsPerCluster;
  le16(14, p.reservedSectors);
  b[16] = p.fatCount;
  le16(17, p.rootEntries);
  le16(19, p.totalSectors16);
  b[21] = p.media;
  const bool fat32 = p.type == FatType::Fat32;
  // Zero here sends readers to the 32-bit FAT size at offset 36, which only FAT32 has.
  le16(22, fat32 ? 0 : p.sectorsPerFat);
  le16(24, p.sectorsPerTrack);
  le16(26, p.heads);
  StoreLe32(b + 28, p.hiddenSectors);
  StoreLe32(b + 32, p.totalSectors32);
  // The closing fields have the same order in each type but start at 36, or at 64 behind the extra
  // FAT32 fields. The volume id thus lands at 39 or 67.
  size_t e = 36;
  if (fat32) {
    StoreLe32(b + 36, p.sectorsPerFat);
    StoreLe32(b + 40, 0);
    StoreLe32(b + 44, kFat32RootCluster);
    le16(48, kFat32FsInfoSector);
    le16(50, kFat32BackupBootSector);
    e = 64;
  }
  b[e] = 0;         // drive number
  b[e + 2] = 0x29;  // extended boot signature
  StoreLe32(b + e + 3, p.volumeId);
  // The label has room for 11 bytes, from e + 7 up to the type name at e + 18.
  std::memcpy(b + e + 7, p.label.data(), p.label.size());
  const char* name = p.type == FatType::Fat12 ? "FAT12   " : p.type == FatType::Fat16 ? "FAT16   " : "FAT32   ";
  std::memcpy(b + e + 18, name, 8);
  b[510] = 0x55;
  b[511] = 0xAA;
}

void BuildFsInfoSector(std::span<uint8_t, kFatSectorSize> s) {
  std::fill(s.begin(), s.end(), 0);
  std::memcpy(s.data(), "RRaA", 4);
  std::memcpy(s.data() + 484, "rrAa", 4);
  StoreLe32(s.data() + 488, 0xFFFFFFFF);  // free clusters unknown
  StoreLe32(s.data() + 492, 0xFFFFFFFF);  // no next-free hint
  s[510] = 0x55;
  s[511] = 0xAA;
}

namespace {

// Collects sectors in order and hands them to the sink in 64 KB pieces.
class PieceWriter {
 public:
  // The buffer's size must be a whole number of sectors, because Next looks for an exactly full
  // buffer; 64 KB holds 128.
  PieceWriter(VolumeSectorSink& sink, std::vector<uint8_t>& buffer) : sink_(sink), buffer_(buffer) {}

  // The next sector to fill, or null when a write failed.
  uint8_t* Next() {
    if (used_ == buffer_.size() && !Flush()) return nullptr;
    uint8_t* sector = buffer_.data() + used_;
    // Cleared at each use, since the buffer is reused and still holds the sectors of the piece
    // before. The returned pointer is good only until the following call, which may flush and
    // start over.
    std::memset(sector, 0, kFatSectorSize);
    used_ += kFatSectorSize;
    return sector;
  }

  bool Flush() {
    if (used_ == 0) return true;
    // A failed write leaves the position and the collected sectors as they were.
    if (!sink_.Write(next_, std::span<uint8_t>(buffer_.data(), used_))) return false;
    next_ += used_ / kFatSectorSize;
    used_ = 0;
    return true;
  }

 private:
  VolumeSectorSink& sink_;
  std::vector<uint8_t>& buffer_;
  size_t used_ = 0;
  uint64_t next_ = 0;
};

}  // namespace

int WriteFatStructures(const FatFormatParameters& p, VolumeSectorSink& sink) {
  if (!sink.Begin()) return kFatSeekFailed;
  std::vector<uint8_t> buffer;
  try {
    buffer.resize(kWritePiece);
  } catch (const std::bad_alloc&) {
    // Running out of memory is reported as a failed write.
    return kFatWriteFailed;
  }
  PieceWriter out(sink, buffer);

  std::array<uint8_t, kFatSectorSize> boot{};
  std::array<uint8_t, kFatSectorSize> fsInfo{};
  BuildBootSector(p, boot);
  BuildFsInfoSector(fsInfo);
  const bool fat32 = p.type == FatType::Fat32;

  for (uint32_t i = 0; i < p.reservedSectors; ++i) {
    uint8_t* s = out.Next();
    if (s == nullptr) return kFatWriteFailed;
    // FAT32 keeps a copy of the first two sectors at 6 and 7, so a damaged boot sector can be
    // restored. The sectors between carry just the end signature, and the remaining reserved ones
    // stay zero.
    if (i == 0 || (fat32 && i == kFat32BackupBootSector)) {
      std::memcpy(s, boot.data(), kFatSectorSize);
    } else if (fat32 && (i == kFat32FsInfoSector || i == kFat32BackupBootSector + 1)) {
      std::memcpy(s, fsInfo.data(), kFatSectorSize);
    } else if (fat32 && i < kFat32BackupBootSector) {
      s[510] = 0x55;
      s[511] = 0xAA;
    }
  }

  // Both FATs get the same content, and only the first sector of each is not all zero, which marks
  // the clusters as free.
  for (uint32_t fat = 0; fat < p.fatCount; ++fat) {
    for (uint32_t i = 0; i < p.sectorsPerFat; ++i) {
      uint8_t* s = out.Next();
      if (s == nullptr) return kFatWriteFailed;
      if (i != 0) continue;
      // Entries 0 and 1: the media descriptor and end-of-chain marks; FAT32
      // also closes the root directory's cluster 2.
      switch (p.type) {
        case FatType::Fat12:
          // Two 12-bit entries share three bytes: F8 FF FF reads as 0xFF8 and 0xFFF.
          s[0] = p.media;
          s[1] = 0xFF;
          s[2] = 0xFF;
          break;
        case FatType::Fat16:
          StoreLe32(s, 0xFFFFFF00u | p.media);
          break;
        case FatType::Fat32:
          // FAT32 entries use 28 bits, so the top four stay zero.
          StoreLe32(s, 0x0FFFFF00u | p.media);
          StoreLe32(s + 4, 0x0FFFFFFF);
          StoreLe32(s + 8, 0x0FFFFFFF);
          break;
      }
    }
  }

  // Next already hands out cleared sectors, and an all-zero directory is an empty one, so there is
  // nothing to fill in.
  for (uint32_t i = 0; i < p.RootDirectorySectors(); ++i) {
    if (out.Next() == nullptr) return kFatWriteFailed;
  }
  // The last piece is usually not full and reaches the sink only through this call.
  return out.Flush() ? kFatWritten : kFatWriteFailed;
}

}  // namespace Norvane
