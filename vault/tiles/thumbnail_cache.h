// The freedesktop thumbnail cache: $XDG_CACHE_HOME/thumbnails/<size>/ +
// the MD5 of the file's file:// URI + ".png", with the Thumb::URI,
// Thumb::MTime and Thumb::Size texts that file managers check against
// the file; files 0600 in folders 0700, written under a temporary name
// and renamed.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Norvane {

inline constexpr std::string_view kThumbnailFolderNormal = "normal";
inline constexpr std::string_view kThumbnailFolderLarge = "large";
// Where the desktop's thumbnailer notes the files it failed on.
inline constexpr std::string_view kThumbnailFailFolder = "fail/gnome-thumbnail-factory";

// The file:// URI of a local path, as GLib spells it.
std::string ThumbnailUri(const std::string& localPath);
// The cache file for a URI in a size folder ("normal", "large", ...).
std::string ThumbnailCachePath(std::string_view sizeFolder, const std::string& uri);

// The PNG with the three texts put after its header chunk; empty when the
// bytes are no PNG.
std::vector<uint8_t> AddThumbnailTexts(std::span<const uint8_t> png, const std::string& uri, int64_t mtime,
                                       uint64_t size);

// Writes a thumbnail (texts already in); false when it cannot.
bool WriteThumbnail(std::string_view sizeFolder, const std::string& uri, std::span<const uint8_t> png);
// Removes the URI's entries from every size folder and the failed ones.
void RemoveThumbnails(const std::string& uri);

}  // namespace Norvane
