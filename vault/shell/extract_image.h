// Thumbnails and icons of vault files as the shell asks for them: the
// thumbnail is the folder's tile of the file, framed at the size asked
// for (none: the answer is S_OK without a bitmap, so the icon shows); the
// icon is the desktop's icon of
// the file's type, chosen by the name alone, from the list of the size
// asked for.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/vault/vault_file_info.h"
#include "vault/formats/file_icons.h"
#include "vault/shell/shell_object.h"

namespace Norvane {

inline constexpr uint32_t GIL_NOTFILENAME = 0x8;


struct ExtractedIcon {
  std::string iconName;  // the desktop theme's name for the type's icon
  IconList list = IconList::kSmall;
  bool operator==(const ExtractedIcon&) const = default;
};

// A framed thumbnail: its size and its pixels as PNG; no bytes: none.
struct ThumbnailBitmap {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> png;
};

class CVaultExtractImage final : public ShellObject {
 public:
  CVaultExtractImage(VaultFileInfo entry, std::string folderUrl);
  // IExtractImage
  [[nodiscard]] HRESULT GetLocation(std::u16string& path, uint32_t size, int32_t width, int32_t height);
  // No tile to give: S_OK with no bitmap.
  [[nodiscard]] HRESULT Extract(ThumbnailBitmap& bitmap);
  // IExtractIconW
  [[nodiscard]] HRESULT GetIconLocation(std::u16string& location, int32_t& index, uint32_t& flagsOut);
  // sizes: low word the large icon's pixels, high word the small one's.
  [[nodiscard]] HRESULT ExtractIcon(int32_t index, ExtractedIcon* large, ExtractedIcon* small, uint32_t sizes);

 protected:
  std::span<const Iid> Interfaces() const override;

 private:
  VaultFileInfo entry_;
  std::string folderUrl_;
  int32_t width_ = 0, height_ = 0;
};

}  // namespace Norvane
