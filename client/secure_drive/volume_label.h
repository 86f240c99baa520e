// The label of a mounted drive's FAT volume, read and set with mtools on
// the volume file the daemon serves (<run dir>/volumes/NorvaneVolumeX);
// the kernel here has no FAT driver of its own.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace Norvane {

inline constexpr size_t kMaxFatLabel = 11;

std::string VolumeFileOfDrive(int32_t driveNumber);

// False when the tool could not read the volume. A volume without a label
// reads as empty.
bool ReadVolumeLabel(int32_t driveNumber, std::u16string& label);
// The free bytes and the cluster size of the volume, from its FAT (for a
// drive folder whose file system does not tell them). False when the
// tool could not read the volume.
bool ReadVolumeFreeSpace(int32_t driveNumber, uint64_t& freeBytes, uint32_t& clusterBytes);
// Sets the first eleven characters, in upper case, as the label.
bool SetVolumeLabel(int32_t driveNumber, std::u16string_view label);

// The drive's items to copy out of its folder (full paths, sorted): every
// entry but the volume label, which fusefat lists as an empty file named
// like a short name ("SECURE_FILE" as "SECURE_F.ILE"). Empty when the
// folder cannot be listed.
std::vector<std::string> DriveFolderItems(int32_t driveNumber, const std::string& folder);

}  // namespace Norvane
