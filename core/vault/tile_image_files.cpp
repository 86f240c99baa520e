// Reading, appending and rewriting a folder's tile file through the file
// API, so that the folder may be local or in a vault.
#include <algorithm>

#include "core/vault/nrv_file_system.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

// A folder link may end with its separator (a parent link does).
std::string TileFilePath(std::string_view folder) {
  // A folder given as "a" becomes "a/.VaultTileImages", while "a/" and "a\" keep their own
  // separator. An empty folder gives "/.VaultTileImages".
  std::string path(folder);
  if (path.empty() || (path.back() != '/' && path.back() != '\\')) path += '/';
  return path + std::string(kTileFileName);
}

}  // namespace

// A folder without a tile file is no error: the result is success with an empty map. A caller that
// already holds the folder's listing passes it in and saves a second one.
uint32_t NrvFileSystem::LoadTileImages(std::string_view folder, TileImageMap& out,
                                       const std::vector<VaultFileInfo>* listing) {
  out.clear();
  std::vector<VaultFileInfo> own;
  if (listing == nullptr) {
    if (const uint32_t r = ListDirectory(folder, own, false); r != ERROR_SUCCESS) return r;
    listing = &own;
  }
  const auto entry = std::find_if(listing->begin(), listing->end(),
                                  [](const VaultFileInfo& e) { return e.name == kTileFileName; });
  if (entry == listing->end()) return ERROR_SUCCESS;
  const std::string path = TileFilePath(folder);
  int32_t handle = 0;
  if (const uint32_t r = Open(handle, path, 0, kVaultAccessRead, kVaultDenyRead); r != ERROR_SUCCESS) return r;
  // A negative size counts as 0 and a large one is cut to 0x500000 bytes, so the length also fits
  // the 32-bit count that Read takes.
  const size_t n = std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(entry->size, 0)), TILE_FILE_READ_LIMIT);
  std::vector<uint8_t> data(n);
  uint32_t read = 0;
  const uint32_t r = Read(handle, data.data(), static_cast<uint32_t>(n), 0, &read);
  (void)Close(handle);
  if (r != ERROR_SUCCESS) return r;
  // Read may deliver fewer bytes than the listing promised. The unread zero bytes must go before
  // the records are walked.
  data.resize(std::min<size_t>(read, n));
  // The tile file's own record goes in first, because ReadTileRecords starts its count from what
  // the map already holds.
  out[std::string(kTileFileName)] = {static_cast<uint64_t>(entry->size), entry->modified, entry->name, {}};
  // A failed rewrite is ignored, as the map is complete without it.
  if (ReadTileRecords(data, *listing, out)) (void)SaveTileImages(folder, out);
  return ERROR_SUCCESS;
}

// An older record of the same name stays in the file. The next load keeps the later one and
// rewrites the file.
uint32_t NrvFileSystem::AppendTileImage(std::string_view folder, const VaultTileImage& image) {
  const std::vector<uint8_t> record = SerializeTileImage(image);
  const std::string path = TileFilePath(folder);
  VaultFileInfo info;
  int32_t handle = 0;
  uint64_t offset = 0;
  if (Stat(path, &info) != ERROR_SUCCESS) {
    if (const uint32_t r = Open(handle, path, kOpenCreate, 3, 3); r != ERROR_SUCCESS) return r;
    (void)SetInfo(handle, 0, FILE_ATTRIBUTE_HIDDEN, 0, kSetAttributes);
  } else {
    if (const uint32_t r = Open(handle, path, 0, 3, 3); r != ERROR_SUCCESS) return r;
    // The record goes right behind the existing bytes, so a file of 900 bytes is written from
    // offset 900.
    offset = static_cast<uint64_t>(std::max<int64_t>(info.size, 0));
  }
  const uint32_t r = Write(handle, record.data(), static_cast<uint32_t>(record.size()), offset, nullptr);
  (void)Close(handle);
  return r;
}

uint32_t NrvFileSystem::SaveTileImages(std::string_view folder, const TileImageMap& map) {
  const std::string path = TileFilePath(folder);
  if (map.empty()) return Delete(path, false);
  int32_t handle = 0;
  if (const uint32_t r = Open(handle, path, kOpenCreate | kOpenTruncate, 3, 3); r != ERROR_SUCCESS) return r;
  uint32_t result = ERROR_SUCCESS;
  uint64_t offset = 0;
  for (const auto& [name, image] : map) {
    const std::vector<uint8_t> record = SerializeTileImage(image);
    result = Write(handle, record.data(), static_cast<uint32_t>(record.size()), offset, nullptr);
    if (result != ERROR_SUCCESS) break;
    // A record that could not be encoded is empty and moves the offset by 0, so it leaves no gap
    // between its neighbours.
    offset += record.size();
  }
  (void)Close(handle);
  return result;
}

}  // namespace Norvane
