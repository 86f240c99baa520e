// Tiles of the vault folders that are looked at: kept in the library's
// tile cache (at most four folders), answered to thumbnail requests, and
// made in the background for the pictures that lack one, one folder at a
// time: looking at another folder (or an upload) stops the work after the
// current file.
//
// On the drive, a listing of a vault folder is what looking at it means:
// the drive calls TilesFolderListed, which writes the freedesktop
// thumbnails of the tiles it holds before the listing is answered, so
// file managers take them instead of reading the pictures.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/vault/tile_images.h"
#include "core/vault/vault_file_info.h"

namespace Norvane {

// What the tile of a file that is no picture answers.
inline constexpr uint32_t kNoTileImage = 0x8010006E;
inline constexpr std::string_view kTileFolderBusy = "busy";

// 0 with a copy of the tile, or 2 (no tile; outside the drive role too).
// Asking in a folder other than the last one loads its tiles and starts
// making the missing ones.
[[nodiscard]] uint32_t GetTileImage(std::string_view folder, std::string_view name, VaultTileImage& out);
// Reads the folder's tile file against the listing into the cache; the
// listing's files without a tile (or with an empty one) go to `missing`.
[[nodiscard]] uint32_t LoadFolderTiles(std::string_view folder, const std::vector<VaultFileInfo>& listing,
                                       std::vector<VaultFileInfo>& missing);
// Makes and stores the tile of a local file; entry null: the name is the
// path's last name and the vault's entry is asked for. kNoTileImage when
// the file gives no tile.
[[nodiscard]] uint32_t MakeTileImage(std::string_view folder, const std::string& localPath,
                                     const VaultFileInfo* entry, bool replace);
// Puts a tile in the cache (when the folder is there) and appends it to
// the folder's tile file; 183 when the file has a tile and replace is off.
[[nodiscard]] uint32_t StoreTileImage(std::string_view folder, const VaultTileImage& tile, bool replace);
// false: an upload begins (nothing is made until it ends); true: it ended.
// Counted: the mark goes when the last of overlapping uploads ends. The
// drive calls it for files written through it.
void SetTileGenerationBusy(bool done);
// Drops every folder's tiles; the current folder is forgotten unless an
// upload runs.
void ForgetTileImages();

// --- The drive's face ------------------------------------------------------
// A vault folder was listed through the drive at drivePath (below the
// mount folder), localFolder on this machine; listing holds every entry,
// the tile file's too. Takes no lock of the library's drive state (an
// unmount holds it while it waits for the drive's handlers).
void TilesFolderListed(std::string_view folder, std::string_view drivePath, std::string localFolder,
                       const std::vector<VaultFileInfo>& listing);
// Removes the thumbnails of every drive file listed so far (sign-out,
// unmount): plaintext pictures must not outlive the session.
void ForgetDriveThumbnails();

}  // namespace Norvane
