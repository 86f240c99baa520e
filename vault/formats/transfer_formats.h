// The clipboard and drag formats of vault files, byte for byte as every
// holder of them (the shell adapter, the vault explorer) builds and reads
// them: the private list of vault links "QuilloVaultFiles", the dropped-file
// block, the file group descriptor, the shell ID-list array and the
// preferred drop effect. Pure functions over bytes; numbers little-endian,
// wide text UTF-16LE.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/vault/vault_file_info.h"

namespace Norvane {

inline constexpr std::string_view kVaultFilesFormat = "QuilloVaultFiles";
inline constexpr std::string_view kShellIdListFormat = "Shell IDList Array";
inline constexpr std::string_view kFileGroupDescriptorFormat = "FileGroupDescriptorW";
inline constexpr std::string_view kFileContentsFormat = "FileContents";
inline constexpr std::string_view kPreferredDropEffectFormat = "Preferred DropEffect";
inline constexpr uint32_t CF_HDROP = 15;

inline constexpr uint32_t DROPEFFECT_NONE = 0;
inline constexpr uint32_t DROPEFFECT_COPY = 1;
inline constexpr uint32_t DROPEFFECT_MOVE = 2;

inline constexpr size_t kDropFilesHeaderBytes = 20;
inline constexpr size_t kFileDescriptorBytes = 592;
// A descriptor name of this many UTF-8 bytes empties the whole descriptor.
inline constexpr size_t kMaxDescriptorNameBytes = 200;
inline constexpr uint32_t kDescriptorFlags = 0x80004064;  // unicode, progress, size, write time, attributes
inline constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY_BIT = 0x10;
inline constexpr uint32_t FILE_ATTRIBUTE_NORMAL_BIT = 0x80;

// Each link as UTF-16 with a NUL, in order, then 12 zero bytes.
std::vector<uint8_t> BuildVaultFilesBlock(const std::vector<std::string>& urls);
// The links up to the first empty one (or the end of the block), UTF-8.
std::vector<std::string> ReadVaultFilesBlock(std::span<const uint8_t> block);

// DROPFILES (list at 20, the point, non-client 1, wide 1), the non-empty
// paths each with a NUL, the closing NUL; 20 + 12 + the paths' bytes.
std::vector<uint8_t> BuildDropFilesBlock(const std::vector<std::string>& paths, int32_t x, int32_t y);
// The paths of a wide dropped-file block; none for a malformed block.
std::vector<std::string> ReadDropFilesBlock(std::span<const uint8_t> block);

// One entry described: its name relative to the selection's parent ("\"
// between components) and its listing record.
struct DescriptorEntry {
  std::string relativeName;
  VaultFileInfo info;
};
// Whether every name is below 200 bytes; else the descriptor stays empty.
bool DescriptorNamesFit(const std::vector<DescriptorEntry>& entries);
// The count, then 592 bytes per entry; 596 zero-count bytes for none.
std::vector<uint8_t> BuildFileGroupDescriptor(const std::vector<DescriptorEntry>& entries);

// The count, count + 1 offsets, the parent's list, each child's list, each
// list followed by 4 zero bytes. Lists are given with their terminators.
std::vector<uint8_t> BuildShellIdListArray(std::span<const uint8_t> parent,
                                           const std::vector<std::vector<uint8_t>>& children);

// 1 (copy) for a drag and for Copy, 2 (move) for Cut.
std::vector<uint8_t> BuildPreferredDropEffect(bool cut);
std::optional<uint32_t> ReadPreferredDropEffect(std::span<const uint8_t> block);

// A link taken from a drop or the clipboard, which any program of the
// display may have offered: its path below the mount folder when it names a
// file in a vault of an allowed host and the joined path stays below the
// mount folder; empty otherwise.
std::string CheckedDropPath(std::string_view url, std::string_view mountFolder,
                            const std::function<bool(std::string_view host)>& hostAllowed);

}  // namespace Norvane
