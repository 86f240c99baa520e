/*
 * Answers the shell's questions about the picture of one vault entry. For a thumbnail, GetLocation
 * notes the wanted size and must come before Extract, which fetches the folder's tile, has the
 * helper frame it and returns the PNG with its size. For an icon, ExtractIcon looks up the theme
 * icon of the content type guessed from the file name. A missing tile is no error, while a missing
 * theme icon gives E_FAIL.
 */
#include "vault/shell/extract_image.h"

#include <gio/gio.h>

#include "core/token/codec/text.h"
#include "vault/items/item_ids.h"
#include "vault/shell/shell_surface.h"
#include "vault/tiles/tile_generation.h"
#include "vault/tiles/tile_helper.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

// The theme's first icon name for a content type; empty when it has none.
std::string ThemeIconName(const char* contentType) {
  std::string name;
  if (GIcon* icon = g_content_type_get_icon(contentType)) {
    if (G_IS_THEMED_ICON(icon)) {
      const gchar* const* names = g_themed_icon_get_names(G_THEMED_ICON(icon));
      if (names && names[0]) name = names[0];
    }
    // The names belong to the icon, so the first one is copied into a std::string before this
    // release.
    g_object_unref(icon);
  }
  return name;
}

}  // namespace

CVaultExtractImage::CVaultExtractImage(VaultFileInfo entry, std::string folderUrl)
    : entry_(std::move(entry)), folderUrl_(std::move(folderUrl)) {}

std::span<const Iid> CVaultExtractImage::Interfaces() const {
  static constexpr Iid kTable[] = {Iid::kExtractImage, Iid::kExtractIconW};
  return kTable;
}

HRESULT CVaultExtractImage::GetLocation(std::u16string& path, uint32_t size, int32_t width, int32_t height) {
  path = Utf8ToWide(folderUrl_ + "/" + entry_.name);
  // Cut to the caller's limit without an error. Extract works from folderUrl_ and the entry's
  // name, so a shortened path does not change the thumbnail.
  if (path.size() > size) path.resize(size);
  width_ = width;
  height_ = height;
  return S_OK;
}

HRESULT CVaultExtractImage::Extract(ThumbnailBitmap& bitmap) {
  bitmap = {};
  if (entry_.name.empty()) return S_OK;
  VaultTileImage tile;
  if (GetTileImage(folderUrl_, entry_.name, tile) != ERROR_SUCCESS || tile.jpeg.empty()) return S_OK;
  // Tiles come from whoever wrote the folder's tile file: decoded by the
  // helper only.
  const PixelSize requested[] = {{width_, height_}};
  std::vector<std::vector<uint8_t>> pngs;
  if (!MakeFramedThumbnails(tile.jpeg, requested, pngs)) return S_OK;
  // The size from the PNG's header: 8 signature bytes, then IHDR's length
  // and type, then width and height big-endian.
  constexpr size_t kIhdrSizeAt = 16;
  const std::vector<uint8_t>& png = pngs.front();
  // Both numbers end at byte 24, so a shorter PNG is dropped before be32 can read past its end.
  // Bytes 00 00 01 00 at offset 16 give a width of 256.
  if (png.size() < kIhdrSizeAt + 8) return S_OK;
  auto be32 = [&](size_t at) {
    return static_cast<int32_t>((uint32_t{png[at]} << 24) | (uint32_t{png[at + 1]} << 16) |
                                (uint32_t{png[at + 2]} << 8) | png[at + 3]);
  };
  bitmap.width = be32(kIhdrSizeAt);
  bitmap.height = be32(kIhdrSizeAt + 4);
  bitmap.png = png;
  return S_OK;
}

HRESULT CVaultExtractImage::GetIconLocation(std::u16string& location, int32_t& index, uint32_t& flagsOut) {
  if (entry_.isFolder) {
    const std::string name = ThemeIconName("inode/directory");
    if (name.empty()) return E_FAIL;
    location = Utf8ToWide(name);
    index = 0;
    flagsOut = 0;
    return S_OK;
  }
  flagsOut = GIL_NOTFILENAME;
  location = Utf8ToWide(FileExtension(entry_.name, false));
  index = 0;
  return S_OK;
}

HRESULT CVaultExtractImage::ExtractIcon(int32_t index, ExtractedIcon* large, ExtractedIcon* small, uint32_t sizes) {
  if (index != 0) return S_FALSE;
  gchar* type = g_content_type_guess(entry_.name.c_str(), nullptr, 0, nullptr);
  const std::string name = type ? ThemeIconName(type) : std::string();
  g_free(type);
  if (name.empty()) return E_FAIL;
  // A sizes value of 0x00100020 asks for 32 pixels large and 16 small.
  if (large != nullptr) {
    *large = {name, IconListForSize(entry_.name, sizes & 0xFFFF)};
    if (small != nullptr) *small = {name, IconListForSize(entry_.name, sizes >> 16)};
  }
  return S_OK;
}

HRESULT CreateVaultExtractImage(const VaultFileInfo& entry, std::string_view folderUrl, Iid iid, ShellObject** out) {
  *out = nullptr;
  auto* object = new CVaultExtractImage(entry, std::string(folderUrl));
  const HRESULT r = object->QueryInterface(iid, out);
  // Drops the reference held since new. The one QueryInterface added keeps the object alive; after
  // a refused iid none is left.
  object->Release();
  return r;
}

}  // namespace Norvane
