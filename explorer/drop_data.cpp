/*
 * Turns a list of vault links into the data that a drop or paste target asks for. The descriptor
 * and the vault list are built on first request and kept. Building the descriptor expands the
 * items into entries_ and entryUrls_, two lists with matching indexes, and GetContents opens
 * streams by those indexes, so the descriptor has to be requested first. Streams read the vault
 * lazily and are counted in the shared background state from construction to destruction. The file
 * URI texts take a separate path that uses only the original links.
 */
#include "explorer/drop_data.h"

#include <algorithm>

#include "core/vault/nrv_file_system.h"
#include "explorer/progress_record.h"
#include "explorer/uri_text.h"
#include "platform/busy_lock.h"
#include "vault/formats/transfer_formats.h"
#include "vault/paths/shell_paths.h"

namespace Norvane {
namespace {

// Applies +1 or -1 under the shared state's lock, since other threads may read or change the
// count. The result is held at 0 or above.
void CountTransfer(int32_t step) {
  BackgroundOperationState& state = BackgroundOperations();
  BusyLockGuard hold(*state.lock);
  state.dragDropTransfers = std::max(0, state.dragDropTransfers + step);
}

}  // namespace

int32_t OutgoingTransfers() {
  BackgroundOperationState& state = BackgroundOperations();
  BusyLockGuard hold(*state.lock);
  return state.dragDropTransfers;
}

const std::array<std::string_view, kDropFormatCount>& DropFormats() {
  static const std::array<std::string_view, kDropFormatCount> formats = {
      kFileGroupDescriptorFormat, kFileContentsFormat, kVaultFilesFormat, kPreferredDropEffectFormat};
  return formats;
}

// ------------------------------------------------------------------ stream

CDropFileStream::CDropFileStream(NrvFileSystem& files, std::string url, uint64_t size)
    : files_(files), url_(std::move(url)), size_(size) {
  CountTransfer(1);
}

CDropFileStream::~CDropFileStream() {
  // A handle of 0 means the file was never opened or the open failed, so there is nothing to
  // close.
  if (handle_ != 0) (void)files_.Close(handle_);
  CountTransfer(-1);
}

HRESULT CDropFileStream::Read(void* buffer, uint32_t count, uint32_t* read) {
  if (read != nullptr) *read = 0;
  if (handle_ == 0 && files_.Open(handle_, url_, 0, kVaultAccessRead, kVaultDenyWrite) != 0) {
    // Back to 0 after a failed open, so the next Read tries again and the destructor closes
    // nothing.
    handle_ = 0;
    return STG_E_ACCESSDENIED;
  }
  if (position_ >= size_) return S_OK;
  const uint64_t left = size_ - position_;
  // Cuts the request to what is left: at position 900 of 1000, a request for 4096 becomes 100. If
  // more than UINT32_MAX bytes are left, any 32-bit count already fits.
  if (left <= UINT32_MAX) count = static_cast<uint32_t>(std::min<uint64_t>(count, left));
  uint32_t got = 0;
  if (files_.Read(handle_, buffer, count, position_, &got) != 0) return STG_E_INVALIDPOINTER;
  position_ += got;
  if (read != nullptr) *read = got;
  return S_OK;
}

HRESULT CDropFileStream::Seek(int64_t move, SeekOrigin origin, uint64_t* position) {
  switch (origin) {
    case SeekOrigin::kSet: position_ = static_cast<uint64_t>(move); break;
    // A negative move works through unsigned wrap-around: position 100 with move -40 gives 60.
    case SeekOrigin::kCurrent: position_ += static_cast<uint64_t>(move); break;
    case SeekOrigin::kEnd: position_ = size_ + static_cast<uint64_t>(move); break;
  }
  if (position != nullptr) *position = position_;
  return S_OK;
}

// ------------------------------------------------------------- data object

CDropFileDataObject::CDropFileDataObject(std::vector<std::string> urls, NrvFileSystem& files, bool move)
    : urls_(std::move(urls)), files_(files), move_(move) {
  blocks_[kSlotDropEffect] = BuildPreferredDropEffect(move);
}

void CDropFileDataObject::BuildDescriptor() {
  if (blocks_[kSlotDescriptor]) return;
  std::vector<DescriptorEntry> described;
  for (const std::string& url : urls_) {
    std::vector<VaultFileInfo> listed;
    // One item that can't be listed empties the whole offer, including items already expanded. The
    // empty descriptor is then kept, so later requests don't list again.
    if (files_.ListDirectory(url, listed, true) != 0 || listed.empty()) {
      entries_.clear();
      entryUrls_.clear();
      described.clear();
      break;
    }
    // The item's parent: its link without the first entry's own name.
    const std::string prefix = url.substr(0, url.size() - std::min(url.size(), listed.front().name.size()));
    for (VaultFileInfo& entry : listed) {
      std::string full = prefix + entry.name;
      std::replace(full.begin(), full.end(), '\\', '/');
      entryUrls_.push_back(std::move(full));
      described.push_back({entry.name, entry});
      // The move comes last because the lines above still read the entry.
      entries_.push_back(std::move(entry));
    }
  }
  if (!DescriptorNamesFit(described)) {
    entries_.clear();
    entryUrls_.clear();
    described.clear();
  }
  blocks_[kSlotDescriptor] = BuildFileGroupDescriptor(described);
}

HRESULT CDropFileDataObject::GetData(std::string_view format, std::vector<uint8_t>& out) {
  const auto& formats = DropFormats();
  const auto found = std::find(formats.begin(), formats.end(), format);
  if (found == formats.end()) return DV_E_FORMATETC;
  const size_t slot = static_cast<size_t>(found - formats.begin());
  // Contents are handed out as streams by GetContents, so that slot never holds a block.
  if (slot == kSlotContents) return DV_E_FORMATETC;
  if (slot == kSlotDescriptor) BuildDescriptor();
  if (slot == kSlotVaultFiles && !blocks_[slot]) blocks_[slot] = BuildVaultFilesBlock(urls_);
  out = *blocks_[slot];
  return S_OK;
}

HRESULT CDropFileDataObject::GetContents(int32_t index, std::unique_ptr<CDropFileStream>& out) {
  if (index < 0 || static_cast<size_t>(index) >= entries_.size()) return DV_E_FORMATETC;
  const size_t i = static_cast<size_t>(index);
  out = std::make_unique<CDropFileStream>(files_, entryUrls_[i], static_cast<uint64_t>(entries_[i].size));
  return S_OK;
}

std::vector<std::string> CDropFileDataObject::FileUris() const {
  std::vector<std::string> uris;
  for (const std::string& url : urls_) {
    const std::string path = VaultUrlToDrivePath(url);
    // Items without a drive path are left out, so there can be fewer URIs than items.
    if (!path.empty()) uris.push_back(FileUriOfPath(path));
  }
  return uris;
}

std::string CDropFileDataObject::UriList() const {
  std::string text;
  for (const std::string& uri : FileUris()) text += uri + "\r\n";
  return text;
}

std::string CDropFileDataObject::GnomeCopiedFiles() const {
  std::string text = move_ ? "cut" : "copy";
  for (const std::string& uri : FileUris()) text += "\n" + uri;
  return text;
}

}  // namespace Norvane
