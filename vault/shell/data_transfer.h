// Vault files leaving and entering the namespace: the data object of
// selected vault files with its formats built on demand, the stream of one
// file's content read over its own file API object, the drop target of a
// vault folder, and the clipboard operations of the context menu. The
// clipboard is one slot of the process holding a data object, as the
// shell's clipboard holds one.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/vault/nrv_file_system.h"
#include "vault/formats/transfer_formats.h"
#include "vault/shell/shell_object.h"

namespace Norvane {

inline constexpr uint32_t TYMED_HGLOBAL = 1;
inline constexpr uint32_t TYMED_ISTREAM = 4;
inline constexpr uint32_t DVASPECT_CONTENT = 1;
inline constexpr uint32_t MK_SHIFT = 4;
inline constexpr uint32_t MK_CONTROL = 8;

// A request for one format: its name (CF_HDROP as "CF_HDROP"), media,
// aspect and index.
struct FormatEtc {
  std::string format;
  uint32_t tymed = TYMED_HGLOBAL;
  uint32_t aspect = DVASPECT_CONTENT;
  int32_t index = -1;
};
inline constexpr std::string_view kHdropFormat = "CF_HDROP";

// What GetData hands out: a copy of a block, or a stream (one reference,
// the caller's).
struct StgMedium {
  uint32_t tymed = 0;
  std::vector<uint8_t> global;
  Ref<ShellObject> stream;
};

class DataObject : public ShellObject {
 public:
  [[nodiscard]] virtual HRESULT GetData(const FormatEtc& format, StgMedium& out) = 0;
  [[nodiscard]] virtual HRESULT QueryGetData(const FormatEtc& format) = 0;
};

class CDropFileDataObject final : public DataObject {
 public:
  CDropFileDataObject(std::vector<std::string> urls, bool cut);
  HRESULT GetData(const FormatEtc& format, StgMedium& out) override;
  HRESULT QueryGetData(const FormatEtc& format) override;
  [[nodiscard]] HRESULT GetDataHere() { return DV_E_FORMATETC; }
  [[nodiscard]] HRESULT SetData() { return E_NOTIMPL; }
  // The formats offered, in slot order.
  std::vector<FormatEtc> EnumFormatEtc() const;
  // The asynchronous capability: flags stored and returned, nothing else.
  void SetAsyncMode(bool on) { asyncMode_ = on; }
  bool GetAsyncMode() const { return asyncMode_; }
  void StartOperation() { inOperation_ = true; }
  bool InOperation() const { return inOperation_; }
  void EndOperation() { inOperation_ = false; }
  // The shell ID-list array, stored at creation outside the drive role.
  void StoreIdListArray(std::vector<uint8_t> block) { slots_[2] = std::move(block); }

 protected:
  std::span<const Iid> Interfaces() const override;

 private:
  int FindSlot(const FormatEtc& format) const;
  void BuildDescriptor();
  std::vector<std::string> urls_;
  std::vector<std::string> descriptorUrls_;
  std::vector<VaultFileInfo> descriptorEntries_;
  bool descriptorBuilt_ = false;
  NrvFileSystem fs_;
  std::optional<std::vector<uint8_t>> slots_[6];
  bool asyncMode_ = true;
  bool inOperation_ = false;
};

// STREAM_SEEK_*
enum class SeekOrigin { kSet = 0, kCurrent = 1, kEnd = 2 };

class CDropFileStream final : public ShellObject {
 public:
  CDropFileStream(std::string url, uint64_t size);
  ~CDropFileStream() override;
  [[nodiscard]] HRESULT Read(void* buffer, uint32_t count, uint32_t* read);
  [[nodiscard]] HRESULT Seek(int64_t move, SeekOrigin origin, uint64_t* position);
  [[nodiscard]] HRESULT Write() { return E_NOTIMPL; }
  [[nodiscard]] HRESULT Stat() { return E_NOTIMPL; }

 protected:
  std::span<const Iid> Interfaces() const override;

 private:
  NrvFileSystem fs_;
  std::string url_;
  uint64_t size_;
  int32_t handle_ = 0;
  uint64_t position_ = 0;
};

class CDropFileTarget final : public ShellObject {
 public:
  CDropFileTarget(uintptr_t owner, std::string folderUrl, IdList folderList);
  [[nodiscard]] HRESULT DragEnter(DataObject* data, uint32_t keys, uint32_t& effect);
  [[nodiscard]] HRESULT DragOver(uint32_t keys, uint32_t& effect);
  [[nodiscard]] HRESULT DragLeave() { return S_OK; }
  // Hands a non-empty drop to a transfer thread and reports no effect, so
  // that the source never deletes anything itself.
  [[nodiscard]] HRESULT Drop(DataObject* data, uint32_t keys, uint32_t& effect);
  // The copy or move onto the folder's drive path.
  void TransferDropped(const std::vector<std::string>& sources, bool move);
  const std::string& folderUrl() const { return folderUrl_; }

 protected:
  std::span<const Iid> Interfaces() const override;

 private:
  uintptr_t owner_;
  std::string folderUrl_;
  IdList folderList_;
  bool accepted_ = false;
  bool vaultData_ = false;
};

// The drive paths of a drop's "QuilloVaultFiles" links: only links of
// configured vault hosts whose paths stay below the mount folder.
bool ReadDroppedVaultUrls(DataObject* data, std::vector<std::string>& paths);
bool ReadDroppedFiles(DataObject* data, std::vector<std::string>& paths);

// The clipboard's data object (one reference, the caller's); null when
// empty.
Ref<DataObject> OleGetClipboard();
[[nodiscard]] HRESULT OleSetClipboard(DataObject* data);

bool CanPasteIntoVault();
int PasteIntoVaultFolder(uintptr_t owner, std::string_view folderUrl, std::span<const uint8_t> folderList);
int CopyVaultItemsToClipboard(std::string_view parentUrl, const std::vector<VaultFileInfo>& entries, bool cut);

// Drop transfers run on the library's threads (joined at unload); this
// waits up to 30 seconds for those running to end.
void WaitForDropTransfers();

}  // namespace Norvane
