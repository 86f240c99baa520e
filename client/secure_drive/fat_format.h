// The FAT file system written inside a new volume: its geometry, the boot
// and FSInfo sectors, and the writer of the reserved area, both FATs and
// the root directory. Data clusters are never written; in a sparse
// container they stay holes.
//
// Geometry: sectors per cluster by volume size; each type's FAT is sized
// for its clusters plus the two reserved entries, and the type is the first
// of FAT12, FAT16, FAT32 whose final cluster count lies in its own range
// (FAT12 below 4085, FAT16 below 65525). Where the next type's count falls
// below its range while the smaller type's lies above its own, the smaller
// type is kept and the file system ends at the last cluster it can address.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace Norvane {

inline constexpr size_t kFatSectorSize = 512;
inline constexpr uint32_t kFat12MaxClusters = 4084;
inline constexpr uint32_t kFat16MaxClusters = 65524;

enum class FatType : uint8_t { Fat12 = 12, Fat16 = 16, Fat32 = 32 };

// The file system to be written; counts in 512-byte sectors. The caller
// sets label, sectorCount and volumeId; ComputeFatParameters the rest.
struct FatFormatParameters {
  std::array<char, 11> label{'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};
  uint64_t sectorCount = 0;  // N: volume size / 512
  uint32_t volumeId = 0;     // low 32 bits of the time in seconds since 1970

  uint16_t bytesPerSector = kFatSectorSize;
  uint8_t sectorsPerCluster = 0;
  uint16_t reservedSectors = 0;
  uint8_t fatCount = 2;
  uint16_t rootEntries = 0;  // 512; 0 for FAT32, whose root is cluster 2
  uint8_t media = 0xF8;
  uint16_t sectorsPerTrack = 1;
  uint16_t heads = 1;
  uint32_t hiddenSectors = 0;

  FatType type = FatType::Fat12;
  uint32_t clusterCount = 0;       // data clusters as fsck counts them
  uint32_t sectorsPerFat = 0;
  uint32_t fileSystemSectors = 0;  // N, or fewer where the type ends early
  uint16_t totalSectors16 = 0;
  uint32_t totalSectors32 = 0;

  // Sectors before the data clusters: reserved area, FATs, FAT12/16 root.
  uint32_t RootDirectorySectors() const;
  uint32_t FirstDataSector() const;
  // Sectors WriteFatStructures writes, from volume sector 0 (FAT32: up to
  // the end of the root directory's cluster).
  uint32_t MetadataSectors() const;
};

// The low 32 bits of the current time in seconds since 1970.
uint32_t VolumeIdNow();

// Fills the computed fields from sectorCount. False when the count is 2^32
// or more, or too small to hold one data cluster.
[[nodiscard]] bool ComputeFatParameters(FatFormatParameters& parameters);

void BuildBootSector(const FatFormatParameters& parameters, std::span<uint8_t, kFatSectorSize> sector);
void BuildFsInfoSector(std::span<uint8_t, kFatSectorSize> sector);

// Where formatted sectors go, in order from volume sector 0.
class VolumeSectorSink {
 public:
  virtual ~VolumeSectorSink() = default;
  // Readies the sink for volume sector 0; false when it cannot.
  [[nodiscard]] virtual bool Begin() = 0;
  // Whole sectors starting at volume sector `first`. The sink may change
  // the bytes (an encrypting sink works in place). False when writing fails.
  [[nodiscard]] virtual bool Write(uint64_t first, std::span<uint8_t> sectors) = 0;
};

// Writes boot sector, (FAT32) FSInfo and backups, the rest of the reserved
// area, both FATs and the root directory, in pieces of at most 64 KB.
// Returns a FatWriteResult: 11 when Begin fails, 1 when a write fails.
[[nodiscard]] int WriteFatStructures(const FatFormatParameters& parameters, VolumeSectorSink& sink);

}  // namespace Norvane
