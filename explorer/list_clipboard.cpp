/*
 * Carries vault files to and from the clipboard in three formats. Going out, PutFilesOnClipboard
 * wraps one CDropFileDataObject in a VaultFilesData, whose size and data calls both build the
 * requested block through Bytes. Coming in, ReadClipboardFiles tries the formats in a fixed order
 * and fills one OfferedFiles. The clipboard is held by a wxClipboardLocker for the length of each
 * such call, and ClipboardBytes relies on its caller's.
 */
#include "explorer/list_clipboard.h"

#include <wx/clipbrd.h>

#include <cstring>

#include "explorer/explorer_panel.h"
#include "explorer/uri_text.h"
#include "explorer/list_drop.h"
#include "vault/formats/transfer_formats.h"

namespace Norvane {
namespace {

constexpr char kUriList[] = "text/uri-list";
constexpr char kCopiedFiles[] = "x-special/gnome-copied-files";

// The bytes of a custom format on the clipboard (open); false without.
bool ClipboardBytes(const wxDataFormat& format, std::string& out) {
  if (!wxTheClipboard->IsSupported(format)) return false;
  wxCustomDataObject data(format);
  if (!wxTheClipboard->GetData(data)) return false;
  // Copied by length, so NUL bytes inside a block don't cut it short.
  out.assign(static_cast<const char*>(data.GetData()), data.GetSize());
  return true;
}

}  // namespace

wxDataFormat VaultFilesFormat() { return wxDataFormat(wxString(kVaultFilesFormat.data(), kVaultFilesFormat.size())); }
wxDataFormat UriListFormat() { return wxDataFormat(kUriList); }
wxDataFormat CopiedFilesFormat() { return wxDataFormat(kCopiedFiles); }

wxDataFormat VaultFilesData::GetPreferredFormat(Direction) const { return VaultFilesFormat(); }

// Must match the number of entries GetAllFormats writes, because the array it fills is sized by
// this count.
size_t VaultFilesData::GetFormatCount(Direction dir) const { return dir == Get ? 3 : 0; }

void VaultFilesData::GetAllFormats(wxDataFormat* formats, Direction dir) const {
  if (dir != Get) return;
  formats[0] = VaultFilesFormat();
  formats[1] = UriListFormat();
  formats[2] = CopiedFilesFormat();
}

// A format not listed here gives no bytes, which GetDataHere answers with false.
std::vector<uint8_t> VaultFilesData::Bytes(const wxDataFormat& format) const {
  std::vector<uint8_t> bytes;
  if (format == VaultFilesFormat()) {
    (void)data_->GetData(kVaultFilesFormat, bytes);
  } else if (format == UriListFormat()) {
    const std::string text = data_->UriList();
    bytes.assign(text.begin(), text.end());
  } else if (format == CopiedFilesFormat()) {
    const std::string text = data_->GnomeCopiedFiles();
    bytes.assign(text.begin(), text.end());
  }
  return bytes;
}

size_t VaultFilesData::GetDataSize(const wxDataFormat& format) const { return Bytes(format).size(); }

// The buffer must hold GetDataSize bytes for the same format; the block is built anew here rather
// than kept from that call.
bool VaultFilesData::GetDataHere(const wxDataFormat& format, void* buffer) const {
  const std::vector<uint8_t> bytes = Bytes(format);
  if (bytes.empty()) return false;
  std::memcpy(buffer, bytes.data(), bytes.size());
  return true;
}

int PutFilesOnClipboard(const std::vector<std::string>& urls, NrvExplorerPanel& panel, bool move) {
  // Tested before the clipboard is touched, so an empty list leaves its content alone.
  if (urls.empty()) return 0;
  wxClipboardLocker open;
  if (!open) return -1;
  auto data = std::make_shared<CDropFileDataObject>(urls, panel.Gui(), move);
  // The clipboard takes ownership of the raw pointer, so it is not deleted here.
  return wxTheClipboard->SetData(new VaultFilesData(std::move(data))) ? 0 : -1;
}

OfferedFiles ReadClipboardFiles() {
  OfferedFiles out;
  wxClipboardLocker open;
  if (!open) return out;
  std::string bytes;
  // Read first for its cut flag, which stays set when the vault list below replaces the sources.
  if (ClipboardBytes(CopiedFilesFormat(), bytes)) {
    CopiedFiles copied = ParseGnomeCopiedFiles(bytes);
    out.offered = true;
    out.cut = copied.cut;
    out.sources = std::move(copied.paths);
  }
  if (ClipboardBytes(VaultFilesFormat(), bytes)) {
    // The vault list decides; its refused links are not replaced by paths.
    out.offered = true;
    out.vaultSource = true;
    const auto* begin = reinterpret_cast<const uint8_t*>(bytes.data());
    out.sources = AcceptedVaultLinks(ReadVaultFilesBlock(std::span<const uint8_t>(begin, bytes.size())));
    return out;
  }
  // Copied-files text rules out the URI list even when it gave no paths.
  if (out.offered) return out;
  if (ClipboardBytes(UriListFormat(), bytes)) {
    out.offered = true;
    out.sources = ParseUriList(bytes);
  }
  return out;
}

// Looks only at the formats, not the data, so a paste can still end up with no sources.
bool ClipboardHasFiles(const NrvExplorerPanel& panel) {
  if (panel.listMode != 1) return false;
  wxClipboardLocker open;
  if (!open) return false;
  return wxTheClipboard->IsSupported(VaultFilesFormat()) || wxTheClipboard->IsSupported(CopiedFilesFormat()) ||
         wxTheClipboard->IsSupported(UriListFormat());
}

}  // namespace Norvane
