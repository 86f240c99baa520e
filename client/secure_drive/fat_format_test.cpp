/*
 * Checks the computed FAT geometry and the sectors written from it, all in memory. Geometry turns
 * a container size into parameters; the geometry tests compare these with a table and with rules
 * recomputed from the cluster count. The sector tests pass them on to BuildBootSector or
 * WriteFatStructures. What the writer produces lands in a MemorySink, which insists on gapless
 * order, and is then read back at sector offsets.
 */
#include "client/secure_drive/fat_format.h"

#include <gtest/gtest.h>

#include <vector>

#include "client/secure_drive/secure_drive_results.h"
#include "client/secure_drive/test_containers.h"

namespace Norvane {
namespace {

// Takes the size of the container file, not of the volume: 104857600 bytes are 204800 sectors, of
// which the plan leaves 204794. The size must be one that PlanContainer accepts, since its result
// is dereferenced unchecked.
FatFormatParameters Geometry(uint64_t containerSize, bool* computed = nullptr) {
  FatFormatParameters p;
  p.sectorCount = PlanContainer(containerSize)->sectorCount;
  const bool ok = ComputeFatParameters(p);
  if (computed != nullptr) *computed = ok;
  return p;
}

// The value of FatType is the width of an entry in bits, so 200 sectors of FAT16 give 200 * 4096 /
// 16 = 51200 entries. The product is 64 bits wide because it passes 32 bits from 2^20 sectors on.
uint32_t Entries(const FatFormatParameters& p) {
  return static_cast<uint32_t>(uint64_t{p.sectorsPerFat} * kFatSectorSize * 8 /
                               static_cast<uint32_t>(p.type));
}

TEST(FatGeometry, Table) {
  for (const test::GeometryRow& row : test::LoadGeometryTable()) {
    SCOPED_TRACE(testing::Message() << "fat_geometry.txt:" << row.line << " size " << row.size);
    bool computed = false;
    const FatFormatParameters p = Geometry(row.size, &computed);
    // A row without an expected geometry asserts that the size is refused.
    ASSERT_EQ(row.expected.has_value(), computed);
    if (!computed) continue;
    const FatFormatParameters& e = *row.expected;
    EXPECT_EQ(static_cast<int>(e.type), static_cast<int>(p.type));
    EXPECT_EQ(e.sectorsPerCluster, p.sectorsPerCluster);
    EXPECT_EQ(e.reservedSectors, p.reservedSectors);
    EXPECT_EQ(e.sectorsPerFat, p.sectorsPerFat);
    EXPECT_EQ(e.clusterCount, p.clusterCount);
    EXPECT_EQ(e.fileSystemSectors, p.fileSystemSectors);
    // The total goes into one of two fields and the other stays 0; FAT32 uses the 32-bit one
    // whatever its size.
    const bool small = p.fileSystemSectors < 65536 && p.type != FatType::Fat32;
    EXPECT_EQ(small ? p.fileSystemSectors : 0u, p.totalSectors16);
    EXPECT_EQ(small ? 0u : p.fileSystemSectors, p.totalSectors32);
    EXPECT_EQ(p.type == FatType::Fat32 ? 0 : 512, p.rootEntries);
  }
}

// What a checker reads back from any geometry: the FAT holds every cluster
// plus the two reserved entries, the type is the one the cluster count
// implies, and the clusters fill the file system, which fits the volume.
// Only the two bands end the file system early.
void ExpectConsistent(uint64_t size) {
  // A failed ASSERT leaves just this helper, so a sweep goes on with the next size.
  SCOPED_TRACE(testing::Message() << "container size " << size);
  const FatFormatParameters p = Geometry(size);
  ASSERT_GE(Entries(p), p.clusterCount + 2);
  const FatType implied = p.clusterCount <= kFat12MaxClusters   ? FatType::Fat12
                          : p.clusterCount <= kFat16MaxClusters ? FatType::Fat16
                                                                : FatType::Fat32;
  ASSERT_EQ(static_cast<int>(implied), static_cast<int>(p.type));
  ASSERT_EQ(p.clusterCount, (p.fileSystemSectors - p.FirstDataSector()) / p.sectorsPerCluster);
  ASSERT_LE(p.fileSystemSectors, p.sectorCount);
  // The first band lies at the border of FAT12 and FAT16, the second at that of FAT16 and FAT32.
  // Lower bounds are outside the band: 268672000 bytes still fill the volume with 65524 clusters.
  const bool inBand = (size > 2123776 && size <= 2127872) || (size > 268672000 && size <= 268933120);
  ASSERT_EQ(inBand, p.fileSystemSectors < p.sectorCount);
  // Without the band's end, the unused tail is less than one cluster.
  if (!inBand) {
    ASSERT_LT(p.sectorCount - p.FirstDataSector() - uint64_t{p.clusterCount} * p.sectorsPerCluster,
              p.sectorsPerCluster);
  }
}

TEST(FatGeometry, EverySizeUpTo300MBIsConsistent) {
  for (uint64_t size = kMinimumContainerSize; size <= 300ull << 20; size += kContainerSizeStep)
    ExpectConsistent(size);
}

TEST(FatGeometry, LargeSizesAreConsistent) {
  // Steps that are not a power of two land on every alignment of the FAT.
  for (uint64_t size = 300ull << 20; size < (uint64_t{1} << 41); size += 1'234'567'168)
    ExpectConsistent(size);
}

TEST(FatGeometry, RefusesWhatCannotHoldACluster) {
  FatFormatParameters p;
  // 2 reserved sectors + 32 for the root + 2 FATs of one sector = 36, which leaves nothing for
  // data; 40 leaves four one-sector clusters.
  p.sectorCount = 36;  // reserved sectors, root directory and a FAT sector each
  EXPECT_FALSE(ComputeFatParameters(p));
  p.sectorCount = 40;
  EXPECT_TRUE(ComputeFatParameters(p));
  EXPECT_EQ(4u, p.clusterCount);
}

uint32_t Le16(const uint8_t* p) { return p[0] | (p[1] << 8); }
// Le16 returns an unsigned value, so the upper half can be shifted into the top bit without
// overflow.
uint32_t Le32(const uint8_t* p) { return Le16(p) | (Le16(p + 2) << 16); }

TEST(BootSector, FieldsOfFat16AndFat32) {
  std::array<uint8_t, kFatSectorSize> s{};
  FatFormatParameters p = Geometry(104857600);
  p.volumeId = 0x12345678;
  BuildBootSector(p, s);
  EXPECT_EQ(test::ToHex(std::vector<uint8_t>(s.begin(), s.begin() + 11)), "eb3c904d53444f53352e30");
  EXPECT_EQ(512u, Le16(&s[11]));
  EXPECT_EQ(4, s[13]);
  EXPECT_EQ(2u, Le16(&s[14]));
  EXPECT_EQ(2, s[16]);
  EXPECT_EQ(512u, Le16(&s[17]));
  EXPECT_EQ(0u, Le16(&s[19]));  // 204794 sectors need the 32-bit field
  EXPECT_EQ(0xF8, s[21]);
  // 51090 clusters and the two reserved entries need 51092 of the 51200 entries that 200 sectors
  // hold.
  EXPECT_EQ(200u, Le16(&s[22]));
  EXPECT_EQ(1u, Le16(&s[24]));
  EXPECT_EQ(1u, Le16(&s[26]));
  EXPECT_EQ(204794u, Le32(&s[32]));
  EXPECT_EQ(0x29, s[38]);
  EXPECT_EQ(0x12345678u, Le32(&s[39]));
  EXPECT_EQ("NO NAME    FAT16   ", std::string(reinterpret_cast<char*>(&s[43]), 19));
  EXPECT_EQ(0x55, s[510]);
  EXPECT_EQ(0xAA, s[511]);

  p = Geometry(1073741824);
  // The array still holds the FAT16 sector, so the zeros expected at 17 and 22 also show that its
  // 512 and 200 were overwritten.
  BuildBootSector(p, s);
  EXPECT_EQ(0u, Le16(&s[17]));
  EXPECT_EQ(0u, Le16(&s[22]));
  EXPECT_EQ(2044u, Le32(&s[36]));
  EXPECT_EQ(0u, Le32(&s[40]));
  EXPECT_EQ(2u, Le32(&s[44]));
  // FSInfo in sector 1 and the backup boot sector in 6, the places where the writer's test looks
  // for them.
  EXPECT_EQ(1u, Le16(&s[48]));
  EXPECT_EQ(6u, Le16(&s[50]));
  EXPECT_EQ(0x29, s[66]);
  EXPECT_EQ("NO NAME    FAT32   ", std::string(reinterpret_cast<char*>(&s[71]), 19));
}

// Keeps every sector written and can fail the Begin or the n-th Write.
class MemorySink : public VolumeSectorSink {
 public:
  bool Begin() override { return !failBegin; }
  bool Write(uint64_t first, std::span<uint8_t> sectors) override {
    // Counted before the comparison, so 1 fails the first write and the default 0 fails none. A
    // failed write stores nothing.
    if (++writes == failWrite) return false;
    // A piece must start where the last one ended; a gap or an overlap shows here.
    EXPECT_EQ(first * kFatSectorSize, bytes.size());
    EXPECT_LE(sectors.size(), 64u * 1024);
    EXPECT_EQ(0u, sectors.size() % kFatSectorSize);
    bytes.insert(bytes.end(), sectors.begin(), sectors.end());
    return true;
  }
  const uint8_t* Sector(size_t i) const { return bytes.data() + i * kFatSectorSize; }
  bool failBegin = false;
  int failWrite = 0;
  int writes = 0;
  std::vector<uint8_t> bytes;
};

bool IsZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST(WriteFatStructures, Fat32ReservedAreaFatsAndRoot) {
  FatFormatParameters p = Geometry(1073741824);
  MemorySink sink;
  ASSERT_EQ(kFatWritten, WriteFatStructures(p, sink));
  ASSERT_EQ(uint64_t{p.MetadataSectors()} * kFatSectorSize, sink.bytes.size());
  EXPECT_EQ(0, std::memcmp(sink.Sector(0), sink.Sector(6), kFatSectorSize));
  EXPECT_EQ(0, std::memcmp(sink.Sector(1), sink.Sector(7), kFatSectorSize));
  EXPECT_EQ(0, std::memcmp(sink.Sector(1), "RRaA", 4));
  EXPECT_EQ(0, std::memcmp(sink.Sector(1) + 484, "rrAa", 4));
  EXPECT_EQ(0xFFFFFFFFu, Le32(sink.Sector(1) + 488));
  EXPECT_EQ(0xFFFFFFFFu, Le32(sink.Sector(1) + 492));
  for (size_t i = 2; i <= 5; ++i) {
    EXPECT_TRUE(IsZero(sink.Sector(i), 510));
    EXPECT_EQ(0x55, sink.Sector(i)[510]);
    EXPECT_EQ(0xAA, sink.Sector(i)[511]);
  }
  // Sectors 8 to 31 carry no signature, unlike 2 to 5, and end the 32 reserved sectors.
  EXPECT_TRUE(IsZero(sink.Sector(8), 24 * kFatSectorSize));
  for (uint32_t fat = 0; fat < 2; ++fat) {
    const uint8_t* first = sink.Sector(32 + fat * p.sectorsPerFat);
    // Three entries of 32 bits: the two reserved ones and the end-of-chain mark of cluster 2,
    // which the root directory occupies.
    EXPECT_EQ("f8ffff0fffffff0fffffff0f", test::ToHex(first, 12));
    EXPECT_TRUE(IsZero(first + 12, p.sectorsPerFat * kFatSectorSize - 12));
  }
  EXPECT_TRUE(IsZero(sink.Sector(32 + 2 * p.sectorsPerFat), p.sectorsPerCluster * kFatSectorSize));
}

TEST(WriteFatStructures, Fat12AndFat16FirstFatSectors) {
  for (uint64_t size : {65536ull, 10485760ull}) {
    FatFormatParameters p = Geometry(size);
    MemorySink sink;
    ASSERT_EQ(kFatWritten, WriteFatStructures(p, sink));
    ASSERT_EQ(uint64_t{p.MetadataSectors()} * kFatSectorSize, sink.bytes.size());
    EXPECT_TRUE(IsZero(sink.Sector(1), kFatSectorSize));
    // Two reserved entries take 3 bytes in FAT12 and 4 in FAT16. The zero byte after them belongs
    // to cluster 2, still free because the root lies outside the clusters.
    const std::string marks = p.type == FatType::Fat12 ? "f8ffff" : "f8ffffff";
    for (uint32_t fat = 0; fat < 2; ++fat)
      EXPECT_EQ(marks + "00", test::ToHex(sink.Sector(2 + fat * p.sectorsPerFat), marks.size() / 2 + 1));
    // 512 root entries of 32 bytes are 16384 bytes, or 32 sectors.
    EXPECT_TRUE(IsZero(sink.Sector(2 + 2 * p.sectorsPerFat), 32 * kFatSectorSize));
  }
}

TEST(WriteFatStructures, FailuresOfTheSink) {
  FatFormatParameters p = Geometry(1073741824);  // several 64 KB pieces
  MemorySink clean;
  ASSERT_EQ(kFatWritten, WriteFatStructures(p, clean));
  ASSERT_GT(clean.writes, 2);

  MemorySink noStart;
  noStart.failBegin = true;
  EXPECT_EQ(kFatSeekFailed, WriteFatStructures(p, noStart));
  EXPECT_EQ(0, noStart.writes);
  // Fails every write of the clean run in turn; the count afterwards shows that the writer stops
  // at the first failure.
  for (int n = 1; n <= clean.writes; ++n) {
    MemorySink failing;
    failing.failWrite = n;
    EXPECT_EQ(kFatWriteFailed, WriteFatStructures(p, failing)) << "write " << n;
    EXPECT_EQ(n, failing.writes);
  }
}

}  // namespace
}  // namespace Norvane
