// Writing a new container file: a sparse file of the planned size, the
// header area at 0, then the FAT structures of the volume encrypted with the
// volume's master keys from file offset 3072. Data clusters stay holes.
//
// A failure once the file exists leaves it empty (0 bytes): an empty
// container is one that waits for a drive, never one that looks usable. If
// even the cut to 0 bytes fails, the file is removed.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "client/secure_drive/container_layout.h"
#include "client/secure_drive/fat_format.h"
#include "client/secure_drive/header_writer.h"

namespace Norvane {

// Why the file could not be given its size, for the "File Size Not
// Supported" warning.
enum class SizeWarning {
  None,        // it could, or it failed for another reason
  FatLimit,    // the host is full or cannot hold the size, and is FAT
  DoesNotFit,  // the host is full or cannot hold the size
};

// Writes the formatted sectors at file offset 3072 + 512 x sector,
// encrypted as data unit 6 + sector.
class ContainerVolumeSink final : public VolumeSectorSink {
 public:
  ContainerVolumeSink(int fd, const VolumeWriteKeys& keys) : fd_(fd), keys_(keys) {}
  [[nodiscard]] bool Begin() override;
  [[nodiscard]] bool Write(uint64_t first, std::span<uint8_t> sectors) override;

 private:
  int fd_;
  const VolumeWriteKeys& keys_;
};

// Creates (or replaces) the container at `path`, opened without sharing,
// and fills it. Returns 0 or the CreateDriveResult of the step that failed:
// -4 the file could not be created or is held by another open (a mounted
// container) or is no plain file of this user (a link at the name is never
// followed), all left as they were, -6 not given its size (*warning says why), -7 header area not
// written, -8 the volume has 2^32 sectors or more, -9 FAT not written or
// not flushed.
[[nodiscard]] int WriteContainerFile(const std::string& path, const ContainerPlan& plan,
                                     std::span<const uint8_t, kHeaderAreaSize> headerArea,
                                     const VolumeWriteKeys& keys, uint32_t volumeId,
                                     SizeWarning* warning);

namespace detail {
// Test hook: consulted before each I/O call of the container writer; a
// nonzero answer fails that call with it as errno. Null in production.
enum class ContainerIo { Create, SetLength, Seek, Write, Flush, Close, Discard };
extern int (*g_containerIoFaultHook)(ContainerIo call);
}  // namespace detail

}  // namespace Norvane
