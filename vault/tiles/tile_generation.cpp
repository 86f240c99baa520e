#include "vault/tiles/tile_generation.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "core/vault/nrv_file_system.h"
#include "core/vault/vault_url.h"
#include "platform/win32_errors.h"
#include "vault/paths/shell_paths.h"
#include "vault/sessions/vault_sessions.h"
#include "vault/state/vault_module_state.h"
#include "vault/tiles/thumbnail_cache.h"
#include "vault/tiles/tile_helper.h"
#include "vault/tiles/tile_pictures.h"

namespace Norvane {
namespace {

// More folders than this and the cache starts again.
constexpr size_t kMostCachedFolders = 4;
constexpr PixelSize kThumbnailSides[] = {{kThumbnailNormal, kThumbnailNormal}, {kThumbnailLarge, kThumbnailLarge}};
constexpr std::string_view kThumbnailFolders[] = {kThumbnailFolderNormal, kThumbnailFolderLarge};
// Tiles framed by one helper run (its output stays well below its limit).
constexpr size_t kThumbnailBatch = 16;

struct TileJob {
  std::string folder;
  std::vector<VaultFileInfo> entries;
};

// The drive's side: where each listed vault folder lies on the drive, the
// URIs that may have thumbnails, and the thumbnails written (by URI, time
// and size) so that a listing does not write them again.
struct DriveThumbnails {
  std::mutex mutex;
  struct Place {
    std::string drivePath;    // below the mount folder
    std::string localFolder;  // on this machine
  };
  std::map<std::string, Place> driveFolders;  // by folder link
  std::set<std::string> listedUris;
  std::set<std::string> written;
  int uploads = 0;
};

DriveThumbnails& Drive() {
  static DriveThumbnails drive;
  return drive;
}

std::string Slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// A name the server lists is one name in the folder: never a way to
// another local file (whose tile would go to the server, or whose
// thumbnail would be replaced).
bool PlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The file's path on this machine; empty for a name that is not plain.
std::string LocalPathOf(const std::string& folder, const std::string& name) {
  if (!PlainName(name)) return {};
  {
    DriveThumbnails& d = Drive();
    std::lock_guard hold(d.mutex);
    if (const auto it = d.driveFolders.find(folder); it != d.driveFolders.end())
      return it->second.localFolder + "/" + name;
  }
  return VaultUrlToDrivePath(folder + "/" + name);
}

// Writes the framed thumbnails of tiles for their files on the drive,
// once per file time and size; a helper run frames a batch of tiles.
void WriteDriveThumbnails(const std::string& folder, const std::vector<VaultTileImage>& tiles) {
  struct Wanted {
    const VaultTileImage* tile;
    std::string uri;
    std::string key;
  };
  std::vector<Wanted> wanted;
  for (const VaultTileImage& tile : tiles) {
    if (tile.jpeg.empty()) continue;
    const std::string local = LocalPathOf(folder, tile.name);
    if (local.empty()) continue;
    std::string uri = ThumbnailUri(local);
    if (uri.empty()) continue;
    std::string key = uri + "\n" + std::to_string(tile.modified) + "\n" + std::to_string(tile.size);
    DriveThumbnails& d = Drive();
    std::lock_guard hold(d.mutex);
    if (!d.written.contains(key)) wanted.push_back({&tile, std::move(uri), std::move(key)});
  }
  for (size_t first = 0; first < wanted.size(); first += kThumbnailBatch) {
    const size_t end = std::min(wanted.size(), first + kThumbnailBatch);
    std::vector<std::span<const uint8_t>> batch;
    for (size_t i = first; i < end; ++i) batch.emplace_back(wanted[i].tile->jpeg);
    std::vector<std::vector<std::vector<uint8_t>>> pngs;
    if (!MakeFramedThumbnails(batch, kThumbnailSides, pngs)) continue;
    for (size_t i = first; i < end; ++i) {
      const Wanted& w = wanted[i];
      bool all = true;
      for (size_t s = 0; s < std::size(kThumbnailFolders); ++s) {
        const std::vector<uint8_t> png = AddThumbnailTexts(pngs[i - first][s], w.uri, w.tile->modified, w.tile->size);
        all = !png.empty() && WriteThumbnail(kThumbnailFolders[s], w.uri, png) && all;
      }
      // A thumbnailer's earlier failure for the file no longer holds.
      if (all) ::unlink(ThumbnailCachePath(kThumbnailFailFolder, w.uri).c_str());
      DriveThumbnails& d = Drive();
      std::lock_guard hold(d.mutex);
      d.listedUris.insert(w.uri);
      if (all) d.written.insert(w.key);
    }
  }
}

// Whether the thread should stop: unload, or the folder is no longer the
// one looked at.
bool FolderLeft(const std::string& folder) {
  VaultModuleState& state = VaultState();
  if (state.stopping.load()) return true;
  BusyLockGuard hold(state.tiles.lock);
  return state.tiles.lastFolder != folder;
}

void TileGeneratorThread(const TileJob& job) {
  VaultModuleState& state = VaultState();
  struct Ended {
    VaultModuleState& state;
    ~Ended() {
      if (state.options.tileStep) state.options.tileStep({});
    }
  } ended{state};
  for (const VaultFileInfo& entry : job.entries) {
    if (state.stopping.load()) return;
    const std::string fileUrl = job.folder + "/" + entry.name;
    if (state.options.tileStep) state.options.tileStep(fileUrl);
    const std::string local = LocalPathOf(job.folder, entry.name);
    if (local.empty()) continue;
    const uint32_t r = MakeTileImage(job.folder, local, &entry, false);
    if (r == kNoTileImage) continue;
    if (r != ERROR_SUCCESS) return;
    PostShellChange(kShellEventUpdateItem, fileUrl);
    // The kernel's entries of the folder go: the next look at it sees the
    // new thumbnail's file as it is.
    if (const auto& drive = state.options.drive) {
      std::string driveFolder;
      {
        DriveThumbnails& d = Drive();
        std::lock_guard hold(d.mutex);
        if (const auto it = d.driveFolders.find(job.folder); it != d.driveFolders.end())
          driveFolder = it->second.drivePath;
      }
      if (!driveFolder.empty()) drive->DirectoryChanged(driveFolder, kDriveChangeContent);
    }
    if (FolderLeft(job.folder)) return;
  }
}

// Looking at a folder: when it is not the current one (and no upload
// runs) its tiles are loaded and the missing ones made. listing null: the
// folder is listed here. False when listing or loading failed.
bool LookAtFolder(const std::string& folder, const std::vector<VaultFileInfo>* listing) {
  VaultModuleState& state = VaultState();
  bool wanted = false;
  {
    BusyLockGuard hold(state.tiles.lock);
    if (state.tiles.lastFolder != kTileFolderBusy) {
      wanted = state.tiles.lastFolder != folder;
      state.tiles.lastFolder = folder;
    }
  }
  if (!wanted) return true;
  std::vector<VaultFileInfo> listed;
  if (listing == nullptr) {
    if (ListVaultDirectory(0, listed, nullptr, folder) != ERROR_SUCCESS) return false;
    listing = &listed;
  }
  std::vector<VaultFileInfo> missing;
  if (LoadFolderTiles(folder, *listing, missing) != ERROR_SUCCESS) return false;
  if (!missing.empty()) {
    auto job = std::make_shared<TileJob>(TileJob{folder, std::move(missing)});
    StartVaultThread([job] { TileGeneratorThread(*job); });
  }
  return true;
}

}  // namespace

uint32_t GetTileImage(std::string_view folderPath, std::string_view name, VaultTileImage& out) {
  if (!IsExplorerProcess()) return ERROR_FILE_NOT_FOUND;
  const std::string folder = Slashes(folderPath);
  if (!LookAtFolder(folder, nullptr)) return ERROR_FILE_NOT_FOUND;
  TileImageCache& tiles = VaultState().tiles;
  BusyLockGuard hold(tiles.lock);
  const auto f = tiles.folders.find(folder);
  if (f == tiles.folders.end()) return ERROR_FILE_NOT_FOUND;
  const auto t = f->second.find(std::string(name));
  if (t == f->second.end()) return ERROR_FILE_NOT_FOUND;
  out = t->second;
  return ERROR_SUCCESS;
}

uint32_t LoadFolderTiles(std::string_view folder, const std::vector<VaultFileInfo>& listing,
                         std::vector<VaultFileInfo>& missing) {
  missing.clear();
  TileImageMap map;
  {
    VaultSessionGuard guard;
    if (const uint32_t r = FindVaultSession(guard, ParseVaultUrl(folder)); r != ERROR_SUCCESS) return r;
    if (const uint32_t r = guard.fs->LoadTileImages(folder, map, &listing); r != ERROR_SUCCESS) return r;
  }
  for (const VaultFileInfo& entry : listing) {
    if (entry.isFolder || entry.name == kTileFileName) continue;
    const auto it = map.find(entry.name);
    if (it == map.end() || it->second.jpeg.empty()) missing.push_back(entry);
  }
  TileImageCache& tiles = VaultState().tiles;
  BusyLockGuard hold(tiles.lock);
  if (tiles.folders.size() >= kMostCachedFolders) tiles.folders.clear();
  tiles.folders[std::string(folder)] = std::move(map);
  return ERROR_SUCCESS;
}

uint32_t MakeTileImage(std::string_view folder, const std::string& localPath, const VaultFileInfo* entry,
                       bool replace) {
  VaultTileImage tile;
  if (!MakeJpegTile(localPath, tile.jpeg) || tile.jpeg.empty()) return kNoTileImage;
  VaultFileInfo stated;
  if (entry == nullptr) {
    stated.name = LastPathComponent(localPath);
    if (const uint32_t r = StatVaultPath(std::string(folder) + "/" + stated.name, &stated, nullptr); r != ERROR_SUCCESS)
      return r;
    entry = &stated;
  }
  tile.size = static_cast<uint64_t>(entry->size);
  tile.modified = entry->modified;
  tile.name = entry->name.empty() ? stated.name : entry->name;
  const uint32_t r = StoreTileImage(folder, tile, replace);
  if (r == ERROR_SUCCESS) WriteDriveThumbnails(Slashes(folder), {tile});
  return r;
}

uint32_t StoreTileImage(std::string_view folderPath, const VaultTileImage& tile, bool replace) {
  const std::string folder = Slashes(folderPath);
  {
    TileImageCache& tiles = VaultState().tiles;
    BusyLockGuard hold(tiles.lock);
    if (const auto f = tiles.folders.find(folder); f != tiles.folders.end()) {
      if (!replace && f->second.contains(tile.name)) return ERROR_ALREADY_EXISTS;
      f->second[tile.name] = tile;
    }
  }
  VaultSessionGuard guard;
  if (const uint32_t r = FindVaultSession(guard, ParseVaultUrl(folder)); r != ERROR_SUCCESS) return r;
  const uint32_t r = guard.fs->AppendTileImage(folder, tile);
  // The session's listings learn the tile file's new size, so that the
  // next load reads all of it.
  const std::string tileUrl = folder + "/" + std::string(kTileFileName);
  VaultFileInfo info;
  if (guard.fs->Stat(tileUrl, &info) == ERROR_SUCCESS) NoteVaultEntry(guard.session, tileUrl, info, true);
  return r;
}

void SetTileGenerationBusy(bool done) {
  // Uploads may overlap (drops, files written through the drive): the
  // last one to end clears the mark.
  {
    DriveThumbnails& d = Drive();
    std::lock_guard hold(d.mutex);
    if (!done) ++d.uploads;
    else if (d.uploads > 0 && --d.uploads > 0) return;
  }
  TileImageCache& tiles = VaultState().tiles;
  BusyLockGuard hold(tiles.lock);
  tiles.lastFolder = done ? std::string() : std::string(kTileFolderBusy);
}

void ForgetTileImages() {
  TileImageCache& tiles = VaultState().tiles;
  BusyLockGuard hold(tiles.lock);
  tiles.folders.clear();
  if (tiles.lastFolder != kTileFolderBusy) tiles.lastFolder.clear();
}

void TilesFolderListed(std::string_view folderUrl, std::string_view drivePath, std::string localFolder,
                       const std::vector<VaultFileInfo>& listing) {
  if (VaultState().stopping.load()) return;
  VaultUrl parsed;
  std::string key;
  if (ClassifyVaultPath(folderUrl, parsed, key) != VAULT_PATH_IN_VAULT) return;
  const std::string folder = Slashes(folderUrl);
  // Every file's URI may get a thumbnail, from here or from the file
  // manager's own thumbnailer reading it through the drive.
  std::vector<std::string> uris;
  for (const VaultFileInfo& e : listing)
    if (!e.isFolder && e.name != kTileFileName && PlainName(e.name))
      uris.push_back(ThumbnailUri(localFolder + "/" + e.name));
  {
    DriveThumbnails& d = Drive();
    std::lock_guard hold(d.mutex);
    d.driveFolders[folder] = {std::string(drivePath), std::move(localFolder)};
    for (std::string& uri : uris)
      if (!uri.empty()) d.listedUris.insert(std::move(uri));
  }
  if (!LookAtFolder(folder, &listing)) return;
  std::vector<VaultTileImage> held;
  {
    TileImageCache& tiles = VaultState().tiles;
    BusyLockGuard hold(tiles.lock);
    if (const auto f = tiles.folders.find(folder); f != tiles.folders.end())
      for (const auto& [name, tile] : f->second)
        if (name != kTileFileName && !tile.jpeg.empty()) held.push_back(tile);
  }
  WriteDriveThumbnails(folder, held);
}

void ForgetDriveThumbnails() {
  std::set<std::string> uris;
  {
    DriveThumbnails& d = Drive();
    std::lock_guard hold(d.mutex);
    uris.swap(d.listedUris);
    d.written.clear();
    d.driveFolders.clear();
  }
  for (const std::string& uri : uris) RemoveThumbnails(uri);
}

}  // namespace Norvane
