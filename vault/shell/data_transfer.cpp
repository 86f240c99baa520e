/*
 * Carries vault files through the clipboard and drag and drop. A copy wraps vault URLs in a data
 * object that builds most of its blocks on request and caches them. A paste or drop goes through a
 * drop target: DragEnter picks the format, DragOver the effect, and Drop reads the sources and
 * hands them to a thread running TransferDropped. DragEnter must come first, since the later steps
 * rely on its flags. One mutex guards the clipboard slot, another the count of running transfers.
 */
#include "vault/shell/data_transfer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/vault/vault_url.h"
#include "platform/win32_errors.h"
#include "vault/file_operations/message_box_file_ui.h"
#include "vault/items/item_ids.h"
#include "vault/paths/shell_paths.h"
#include "vault/servers/vault_servers.h"
#include "vault/shell/shell_module.h"
#include "vault/shell/shell_surface.h"
#include "vault/state/vault_module_state.h"
#include "vault/tiles/tile_generation.h"

namespace Norvane {
namespace {

// The slot number indexes this table, kSlotMedia and slots_ alike, so their order must agree.
// StoreIdListArray writes slot 2 by its bare number.
constexpr std::string_view kSlotFormats[6] = {kHdropFormat,
                                              kVaultFilesFormat,
                                              kShellIdListFormat,
                                              kFileGroupDescriptorFormat,
                                              kFileContentsFormat,
                                              kPreferredDropEffectFormat};
constexpr uint32_t kSlotMedia[6] = {TYMED_HGLOBAL, TYMED_HGLOBAL, TYMED_HGLOBAL,
                                    TYMED_HGLOBAL, TYMED_ISTREAM, TYMED_HGLOBAL};
constexpr int kHdropSlot = 0, kUrlSlot = 1, kDescriptorSlot = 3, kContentsSlot = 4, kEffectSlot = 5;

std::mutex clipboardMutex;
Ref<DataObject> clipboard;

constexpr auto kTransferWait = std::chrono::seconds(30);
std::mutex transfersMutex;
std::condition_variable transfersDone;
int runningTransfers = 0;

HRESULT Take(StgMedium& out, DataObject* data, std::string_view format, std::vector<uint8_t>& block) {
  out = {};
  const HRESULT r = data->GetData(FormatEtc{std::string(format)}, out);
  if (r == S_OK) block = std::move(out.global);
  return r;
}

}  // namespace

// ---------------------------------------------------------------- data object

CDropFileDataObject::CDropFileDataObject(std::vector<std::string> urls, bool cut) : urls_(std::move(urls)) {
  slots_[kEffectSlot] = BuildPreferredDropEffect(cut);
}

std::span<const Iid> CDropFileDataObject::Interfaces() const {
  static constexpr Iid kTable[] = {Iid::kDataObject, Iid::kDataObjectAsyncCapability};
  return kTable;
}

std::vector<FormatEtc> CDropFileDataObject::EnumFormatEtc() const {
  std::vector<FormatEtc> out;
  for (int i = 0; i < 6; ++i) out.push_back(FormatEtc{std::string(kSlotFormats[i]), kSlotMedia[i]});
  return out;
}

// tymed is a mask, so one shared bit is enough, while name and aspect must match exactly. The
// default TYMED_HGLOBAL never finds the contents slot, which takes TYMED_ISTREAM.
int CDropFileDataObject::FindSlot(const FormatEtc& format) const {
  for (int i = 0; i < 6; ++i)
    if ((kSlotMedia[i] & format.tymed) && format.format == kSlotFormats[i] && format.aspect == DVASPECT_CONTENT)
      return i;
  return -1;
}

// Says only that the format is known: an ID-list array that was never stored gives S_OK here but
// DV_E_FORMATETC in GetData.
HRESULT CDropFileDataObject::QueryGetData(const FormatEtc& format) {
  return FindSlot(format) < 0 ? DV_E_FORMATETC : S_OK;
}

// Fills descriptorUrls_, descriptorEntries_ and entries in step, so position n in the descriptor
// names the same file as index n of a contents request. One listing that fails or is empty clears
// all three, and since descriptorBuilt_ is already set, it is not retried.
void CDropFileDataObject::BuildDescriptor() {
  descriptorBuilt_ = true;
  std::vector<DescriptorEntry> entries;
  for (const std::string& url : urls_) {
    std::vector<VaultFileInfo> listed;
    if (fs_.ListDirectory(url, listed, true) != ERROR_SUCCESS || listed.empty()) {
      descriptorUrls_.clear();
      descriptorEntries_.clear();
      entries.clear();
      break;
    }
    // The item's parent with its separator: the URL less the first name.
    const std::string prefix = url.substr(0, url.size() - std::min(url.size(), listed[0].name.size()));
    // For a URL ending in /docs/pics whose first name is pics, prefix ends in /docs/. An entry
    // pics/one.png then gets a URL ending in /docs/pics/one.png and the descriptor name
    // pics\one.png.
    for (VaultFileInfo& entry : listed) {
      std::string relative = entry.name, urlName = entry.name;
      for (char& c : relative)
        if (c == '/') c = '\\';
      for (char& c : urlName)
        if (c == '\\') c = '/';
      descriptorUrls_.push_back(prefix + urlName);
      // entry is copied here and moved from on the next line, so the two must keep this order.
      entries.push_back({relative, entry});
      descriptorEntries_.push_back(std::move(entry));
    }
  }
  if (!DescriptorNamesFit(entries)) {
    descriptorUrls_.clear();
    descriptorEntries_.clear();
    entries.clear();
  }
  slots_[kDescriptorSlot] = BuildFileGroupDescriptor(entries);
}

// Blocks are kept in slots_ after the first request, but contents get a new stream each time. The
// descriptor must be fetched before contents: until then descriptorEntries_ is empty and no index
// is accepted.
HRESULT CDropFileDataObject::GetData(const FormatEtc& format, StgMedium& out) {
  const int slot = FindSlot(format);
  if (slot < 0) return DV_E_FORMATETC;
  out = {};
  out.tymed = kSlotMedia[slot];
  if (slot == kHdropSlot && !slots_[slot]) {
    std::vector<std::string> paths;
    for (const std::string& url : urls_) paths.push_back(VaultUrlToDrivePath(url));
    slots_[slot] = BuildDropFilesBlock(paths, 0, 0);
  } else if (slot == kUrlSlot && !slots_[slot]) {
    slots_[slot] = BuildVaultFilesBlock(urls_);
  } else if (slot == kDescriptorSlot && !descriptorBuilt_) {
    BuildDescriptor();
  } else if (slot == kContentsSlot) {
    if (format.index < 0 || size_t(format.index) >= descriptorEntries_.size()) return DV_E_FORMATETC;
    out.stream.reset(new CDropFileStream(descriptorUrls_[size_t(format.index)],
                                         uint64_t(descriptorEntries_[size_t(format.index)].size)));
    return S_OK;
  }
  if (!slots_[slot]) return DV_E_FORMATETC;
  out.global = *slots_[slot];
  return S_OK;
}

// ---------------------------------------------------------------- stream

CDropFileStream::CDropFileStream(std::string url, uint64_t size) : url_(std::move(url)), size_(size) {}

CDropFileStream::~CDropFileStream() {
  if (handle_ != 0) (void)fs_.Close(handle_);
}

std::span<const Iid> CDropFileStream::Interfaces() const {
  static constexpr Iid kTable[] = {Iid::kStream};
  return kTable;
}

HRESULT CDropFileStream::Read(void* buffer, uint32_t count, uint32_t* read) {
  if (read) *read = 0;
  // The first Read opens the file, so an open error shows up here and not when the stream is made.
  // With handle_ back at 0 the next Read tries again and the destructor has nothing to close.
  if (handle_ == 0 && fs_.Open(handle_, url_, 0, kVaultAccessRead, kVaultDenyWrite) != ERROR_SUCCESS) {
    handle_ = 0;
    return STG_E_ACCESSDENIED;
  }
  if (position_ >= size_) return S_OK;
  // Size 10, position 8 and count 4 give n = 2. The minimum never exceeds count, so the narrowing
  // cast loses nothing.
  const uint32_t n = uint32_t(std::min<uint64_t>(count, size_ - position_));
  uint32_t done = 0;
  if (fs_.Read(handle_, buffer, n, position_, &done) != ERROR_SUCCESS) return STG_E_INVALIDPOINTER;
  if (read) *read = done;
  position_ += done;
  return S_OK;
}

// A negative move works through unsigned wrap-around: size 10, kEnd and -3 give 7. A position past
// the end is accepted, and Read then returns no bytes.
HRESULT CDropFileStream::Seek(int64_t move, SeekOrigin origin, uint64_t* position) {
  const uint64_t base = origin == SeekOrigin::kSet ? 0 : origin == SeekOrigin::kEnd ? size_ : position_;
  position_ = base + uint64_t(move);
  if (position) *position = position_;
  return S_OK;
}

// ---------------------------------------------------------------- drop target

CDropFileTarget::CDropFileTarget(uintptr_t owner, std::string folderUrl, IdList folderList)
    : owner_(owner), folderUrl_(std::move(folderUrl)), folderList_(std::move(folderList)) {}

std::span<const Iid> CDropFileTarget::Interfaces() const {
  static constexpr Iid kTable[] = {Iid::kDropTarget};
  return kTable;
}

HRESULT CDropFileTarget::DragEnter(DataObject* data, uint32_t keys, uint32_t& effect) {
  accepted_ = vaultData_ = false;
  // CDropFileDataObject offers both formats, so the vault format is tested first; vaultData_ then
  // makes DragOver lean towards a move and Drop read links.
  if (data != nullptr && data->QueryGetData(FormatEtc{std::string(kVaultFilesFormat)}) == S_OK) {
    accepted_ = vaultData_ = true;
  } else if (data != nullptr && data->QueryGetData(FormatEtc{std::string(kHdropFormat)}) == S_OK) {
    accepted_ = true;
  } else {
    effect = DROPEFFECT_NONE;
    return S_OK;
  }
  return DragOver(keys, effect);
}

// effect comes in as the set of allowed effects and leaves as one choice. With copy and move both
// allowed and no keys held, vault data gives a move and CF_HDROP data a copy; Control wins over
// Shift.
HRESULT CDropFileTarget::DragOver(uint32_t keys, uint32_t& effect) {
  const bool copy = effect & DROPEFFECT_COPY, move = effect & DROPEFFECT_MOVE;
  if (!accepted_) effect = DROPEFFECT_NONE;
  else if ((keys & MK_CONTROL) && copy) effect = DROPEFFECT_COPY;
  else if (((keys & MK_SHIFT) || vaultData_) && move) effect = DROPEFFECT_MOVE;
  else effect = copy ? DROPEFFECT_COPY : move ? DROPEFFECT_MOVE : DROPEFFECT_NONE;
  return S_OK;
}

HRESULT CDropFileTarget::Drop(DataObject* data, uint32_t keys, uint32_t& effect) {
  (void)DragOver(keys, effect);
  std::vector<std::string> sources;
  if (vaultData_) ReadDroppedVaultUrls(data, sources);
  else if (accepted_) ReadDroppedFiles(data, sources);
  if (sources.empty()) {
    effect = DROPEFFECT_NONE;
    return S_OK;
  }
  if (effect != DROPEFFECT_NONE && !VaultState().stopping) {
    const bool move = effect == DROPEFFECT_MOVE;
    // The thread uses this after Drop has returned, so it needs its own reference. The count goes
    // up before the thread starts, or a waiter could see zero with a transfer pending.
    AddRef();
    {
      std::lock_guard lock(transfersMutex);
      ++runningTransfers;
    }
    StartVaultThread([this, sources = std::move(sources), move] {
      TransferDropped(sources, move);
      // Released before the count drops, so the thread has finished with the target when a waiter
      // sees zero.
      Release();
      std::lock_guard lock(transfersMutex);
      --runningTransfers;
      transfersDone.notify_all();
    });
    // The source never deletes anything itself: a move is the transfer's.
    effect = DROPEFFECT_NONE;
  }
  return S_OK;
}

void CDropFileTarget::TransferDropped(const std::vector<std::string>& sources, bool move) {
  const std::string destination = VaultUrlToDrivePath(folderUrl_);
  if (destination.empty()) return;
  SetTileGenerationBusy(false);
  MessageBoxFileUi ui(nullptr);
  std::vector<std::string> tiled;
  // The first source alone decides for the whole set whether tiles are made.
  if (CopyFilesWithProgress(ui, sources, destination, move) == ERROR_SUCCESS && !sources.empty() &&
      ParseVaultUrl(sources.front()).type == VAULT_URL_NONE) {
    // Local pictures bring their tiles along.
    for (const std::string& source : sources)
      if (MakeTileImage(folderUrl_, source, nullptr, true) == ERROR_SUCCESS)
        tiled.push_back(folderUrl_ + "/" + LastPathComponent(source));
  }
  SetTileGenerationBusy(true);
  for (const std::string& url : tiled) PostShellChange(kShellEventUpdateItem, url);
}

// Waiting lets go of the mutex, so the threads can lower the count. A timeout looks the same to
// the caller as a finished wait.
void WaitForDropTransfers() {
  std::unique_lock lock(transfersMutex);
  transfersDone.wait_for(lock, kTransferWait, [] { return runningTransfers == 0; });
}

bool ReadDroppedVaultUrls(DataObject* data, std::vector<std::string>& paths) {
  StgMedium medium;
  std::vector<uint8_t> block;
  if (Take(medium, data, kVaultFilesFormat, block) == S_OK) {
    const std::string mount = GetVaultMountFolder();
    for (const std::string& url : ReadVaultFilesBlock(block)) {
      // Any program of the display can offer the format: only our hosts'
      // links, and only paths that stay below the mount folder.
      const std::string path = CheckedDropPath(url, mount, [](std::string_view host) {
        return IsConfiguredVaultHost(host);
      });
      if (!path.empty()) paths.push_back(path);
    }
  }
  return !paths.empty();
}

bool ReadDroppedFiles(DataObject* data, std::vector<std::string>& paths) {
  StgMedium medium;
  std::vector<uint8_t> block;
  if (Take(medium, data, kHdropFormat, block) == S_OK)
    for (std::string& path : ReadDropFilesBlock(block)) paths.push_back(std::move(path));
  return !paths.empty();
}

// ---------------------------------------------------------------- clipboard

Ref<DataObject> OleGetClipboard() {
  // The reference is taken under the lock, so a concurrent OleSetClipboard cannot free the object
  // between the test and AddRef.
  std::lock_guard lock(clipboardMutex);
  if (!clipboard) return {};
  clipboard->AddRef();
  return Ref<DataObject>(clipboard.get());
}

HRESULT OleSetClipboard(DataObject* data) {
  std::lock_guard lock(clipboardMutex);
  // AddRef comes before reset drops the old reference, so setting the object already held does not
  // destroy it. Null empties the clipboard.
  if (data) data->AddRef();
  clipboard.reset(data);
  return S_OK;
}

// Tries DragEnter on a throwaway target. Only the offered formats are checked, so true does not
// promise that Drop will find sources.
bool CanPasteIntoVault() {
  Ref<DataObject> data = OleGetClipboard();
  if (!data) return false;
  Ref<CDropFileTarget> target(new CDropFileTarget(0, {}, {}));
  uint32_t effect = DROPEFFECT_COPY | DROPEFFECT_MOVE;
  return target->DragEnter(data.get(), 0, effect) == S_OK && effect != DROPEFFECT_NONE;
}

// Returns -3 for an empty clipboard, -2 when no format or effect fits and -1 when Drop fails. 0
// does not mean the files have arrived, since the transfer runs on its own thread.
int PasteIntoVaultFolder(uintptr_t owner, std::string_view folderUrl, std::span<const uint8_t> folderList) {
  Ref<CDropFileTarget> target(new CDropFileTarget(owner, std::string(folderUrl), IdList(folderList.begin(), folderList.end())));
  Ref<DataObject> data = OleGetClipboard();
  if (!data) return -3;
  uint32_t effect = DROPEFFECT_COPY;
  StgMedium medium;
  std::vector<uint8_t> block;
  // Without a readable preferred effect the paste is a copy. An effect of copy alone also keeps
  // DragOver from choosing a move for vault data.
  if (Take(medium, data.get(), kPreferredDropEffectFormat, block) == S_OK)
    if (const auto e = ReadPreferredDropEffect(block)) effect = *e;
  uint32_t chosen = effect;
  if (target->DragEnter(data.get(), 0, chosen) != S_OK || chosen == DROPEFFECT_NONE) return -2;
  // Drop overwrites its effect with DROPEFFECT_NONE when it hands over, so the decision stays in
  // chosen.
  uint32_t dropped = effect;
  const HRESULT r = target->Drop(data.get(), 0, dropped);
  // After a move is handed over the clipboard is emptied, so cut files are not pasted a second
  // time.
  if (chosen == DROPEFFECT_MOVE && r == S_OK) (void)OleSetClipboard(nullptr);
  return r == S_OK ? 0 : -1;
}

int CopyVaultItemsToClipboard(std::string_view parentUrl, const std::vector<VaultFileInfo>& entries, bool cut) {
  if (entries.empty()) return 0;
  std::vector<std::string> urls;
  for (const VaultFileInfo& entry : entries) urls.push_back(std::string(parentUrl) + "/" + entry.name);
  auto* data = new CDropFileDataObject(std::move(urls), cut);
  const HRESULT r = OleSetClipboard(data);
  // The clipboard holds its own reference by now; this gives up the creator's.
  data->Release();
  return r == S_OK ? 0 : -1;
}

// ---------------------------------------------------------------- creators

HRESULT CreateVaultDataObject(std::span<const uint8_t> parentList, std::span<const IdList> items, Iid iid,
                              ShellObject** out) {
  *out = nullptr;
  std::vector<std::string> urls;
  std::vector<std::vector<uint8_t>> children;
  for (const IdList& id : items) {
    VaultFileInfo entry;
    std::string url;
    if (!ReadFilePidl(id, entry, &url)) return E_FAIL;
    urls.push_back(std::move(url));
    children.push_back(CloneFirst(id));
  }
  auto* data = new CDropFileDataObject(std::move(urls), false);
  const HRESULT r = data->QueryInterface(iid, out);
  // The creator's reference still holds the object here. In the Explorer process the array is not
  // stored, so GetData refuses that format there.
  if (r == S_OK && !IsExplorerProcess())
    data->StoreIdListArray(BuildShellIdListArray(std::vector<uint8_t>(parentList.begin(), parentList.end()), children));
  data->Release();
  return r;
}

HRESULT CreateVaultDropTarget(uintptr_t owner, std::string_view folderUrl, std::span<const uint8_t> folderList,
                              Iid iid, ShellObject** out) {
  *out = nullptr;
  auto* target = new CDropFileTarget(owner, std::string(folderUrl), IdList(folderList.begin(), folderList.end()));
  const HRESULT r = target->QueryInterface(iid, out);
  // After a failed QueryInterface this frees the target; after success the caller's reference
  // remains.
  target->Release();
  return r;
}

}  // namespace Norvane
