// Vault files leaving the explorer: the data object of selected vault items
// with its four formats (built on demand by the shared byte builders), the
// stream of one file's content read from the vault on demand, and the
// Linux texts file managers take (file URIs of the items' drive paths).
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/vault/vault_file_info.h"
#include "platform/hresult.h"

namespace Norvane {

class NrvFileSystem;

// STREAM_SEEK_*
enum class SeekOrigin { kSet = 0, kCurrent = 1, kEnd = 2 };

// One vault file's content. While it lives it counts as an outgoing data
// transfer (the explorer then stays in the vault).
class CDropFileStream {
 public:
  CDropFileStream(NrvFileSystem& files, std::string url, uint64_t size);
  ~CDropFileStream();
  CDropFileStream(const CDropFileStream&) = delete;
  CDropFileStream& operator=(const CDropFileStream&) = delete;

  // Opens the file on the first read; 0 bytes and S_OK at or past the end.
  [[nodiscard]] HRESULT Read(void* buffer, uint32_t count, uint32_t* read);
  // No range check.
  [[nodiscard]] HRESULT Seek(int64_t move, SeekOrigin origin, uint64_t* position);
  const std::string& url() const { return url_; }

 private:
  NrvFileSystem& files_;
  std::string url_;
  uint64_t size_;
  int32_t handle_ = 0;
  uint64_t position_ = 0;
};

// The offered formats, in slot order.
inline constexpr size_t kDropFormatCount = 4;
enum DropFormatSlot : size_t { kSlotDescriptor = 0, kSlotContents = 1, kSlotVaultFiles = 2, kSlotDropEffect = 3 };
const std::array<std::string_view, kDropFormatCount>& DropFormats();

class CDropFileDataObject {
 public:
  // urls: the vault items in selection order; move: made by Cut.
  CDropFileDataObject(std::vector<std::string> urls, NrvFileSystem& files, bool move);

  // A copy of a block format (descriptor, vault list, drop effect);
  // DV_E_FORMATETC for a format not offered or not a block.
  [[nodiscard]] HRESULT GetData(std::string_view format, std::vector<uint8_t>& out);
  // The content of the descriptor's entry at `index`; DV_E_FORMATETC
  // outside the entries (so the descriptor is built first).
  [[nodiscard]] HRESULT GetContents(int32_t index, std::unique_ptr<CDropFileStream>& out);

  bool move() const { return move_; }
  const std::vector<std::string>& urls() const { return urls_; }
  // The expanded entries' full links, in descriptor order.
  const std::vector<std::string>& entryUrls() const { return entryUrls_; }

  // "text/uri-list": the drive path of every item as a file URI, each
  // line ended by CR LF.
  std::string UriList() const;
  // "x-special/gnome-copied-files": "copy" or "cut", then a line per URI.
  std::string GnomeCopiedFiles() const;

 private:
  void BuildDescriptor();
  std::vector<std::string> FileUris() const;

  std::vector<std::string> urls_;
  NrvFileSystem& files_;
  bool move_;
  std::vector<VaultFileInfo> entries_;
  std::vector<std::string> entryUrls_;
  std::optional<std::vector<uint8_t>> blocks_[kDropFormatCount];
};

// The outgoing transfers counted now (streams alive).
int32_t OutgoingTransfers();

}  // namespace Norvane
