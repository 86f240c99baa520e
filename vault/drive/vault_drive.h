// The vault drive: the vault mounted as a file system on the kit, so that
// any program reads and writes vault files with ordinary file calls. Its
// handlers do no vault work of their own: each maps its path to a vault
// link and calls the sessions' listings and the buffered vault files.
//
// Mounted on $XDG_DATA_HOME/nrv, or nrv1 ... nrv5 when that is taken; the
// mount and the unmount hold the drive lock of the library's state.
#pragma once
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/vault/vault_file_info.h"
#include "platform/fs_kit/fs_kit.h"
#include "vault/open_files/vault_open_file.h"
#include "vault/state/vault_module_state.h"

namespace Norvane {

inline constexpr uint32_t kVaultDriveFileTag = 0x1748;
inline constexpr uint32_t kVaultEnumTag = 0x7532;
inline constexpr uint32_t kVaultVolumeId = 0xA2445570;
inline constexpr std::string_view kVaultVolumeLabel = "NorvaneVault";
inline constexpr std::string_view kVaultFileSystemName = "exFAT";
inline constexpr std::string_view kVaultMountSource = "NorvaneVault";
inline constexpr std::string_view kVaultMountSubtype = "nrvfs";
inline constexpr std::string_view kTileImagesName = ".VaultTileImages";
// The source of the drive's reports in the user's journal.
inline constexpr std::string_view kVaultJournalSource = "NorvaneVault";
inline constexpr uint32_t kVaultMountTimeoutMs = 30000;
inline constexpr unsigned kVaultDriveThreads = 8;
// The numbered folders tried after the first: nrv1 ... nrv5.
inline constexpr int kVaultMountRetries = 5;

// One open file or folder of the drive, shared by all its opens.
struct VaultDriveFileContext : KitUserContext {
  uint32_t tag = kVaultDriveFileTag;
  VaultOpenFile file;
  uint32_t openCount = 1;
  bool folderKey = false;  // answered from a snapshot: never written
  std::string drivePath;   // follows renames
  // Deleted while open: kept on the server under a hidden name until the
  // last close.
  bool deleteOnClose = false;
  bool writer = false;  // written through: an upload until the last close
};

// The longest name the drive takes (statfs says so).
inline constexpr size_t kVaultNameMax = 255;
// Open files deleted by name wait under this prefix for their last close;
// listings never show such names.
inline constexpr std::string_view kDeletedOpenPrefix = ".nrv-deleted-";

struct VaultEnumContext : KitUserContext {
  uint32_t tag = kVaultEnumTag;
  std::vector<VaultFileInfo> entries;
  uint8_t readOnly = 0;
  int32_t next = 0;
};

// "nrv:/" + the path, with "%" and "#" escaped so that names keep them
// through the link parser; one trailing "/" dropped ("/" gives "nrv:/").
// 87 for a name holding "\" (a separator in links), "*" (a listing in the
// wire form) or "?" (never part of a vault name).
[[nodiscard]] uint32_t DrivePathToUrl(std::string_view path, std::string& url);
// The link of a path below the drive's mount as the drive's events map it:
// the home server's port put in, names over 255 bytes refused (206).
[[nodiscard]] uint32_t DriveLinkOf(std::string_view path, std::string& url);
// The code the kit reports for a vault failure: time-outs, lost
// connections, nobody signed in and a declined sign-in are I/O errors
// (never "not found": tools would take the files for deleted).
[[nodiscard]] uint32_t RaiseDriveError(uint32_t code);
KitFileInfo FillKitFileInfo(const VaultFileInfo& entry, bool readOnly);

class VaultDrive final : public VaultDriveHooks, public FsKitHandlers {
 public:
  VaultDrive();
  ~VaultDrive() override;

  // The mount thread's answer, waiting up to waitMs for it; none when no
  // mount was started (or it has not ended yet).
  std::optional<uint32_t> WaitMounted(uint32_t waitMs);
  void MountEnded(uint32_t code);

  // The hooks of the library.
  void StartMount() override;
  void DirectoryChanged(std::string_view drivePath, int action) override;
  void SignedOut() override;
  uint32_t FlushBufferedFiles(int32_t sessionSequence) override;
  void Unmount() override;

  // The kit's events.
  uint32_t GetVolumeSize(int64_t& totalSectors, int64_t& freeSectors) override;
  uint32_t GetVolumeLabel(std::string& label) override;
  uint32_t GetVolumeId(uint32_t& id) override;
  uint32_t CreateFile(const std::string& path, uint32_t attributes, KitFile& file) override;
  uint32_t OpenFile(const std::string& path, KitFile& file) override;
  uint32_t CloseFile(KitFile& file) override;
  uint32_t GetFileInfo(const std::string& path, bool& exists, KitFileInfo& info) override;
  uint32_t GetOpenFileInfo(KitFile& file, const std::string& path, bool& exists, KitFileInfo& info) override;
  uint32_t EnumerateDirectory(const std::string& path, std::string_view mask, bool restart,
                              KitEnumeration& enumeration, bool& found, std::string& name,
                              KitFileInfo& info) override;
  void CloseDirectoryEnumeration(KitEnumeration& enumeration) override;
  uint32_t SetEndOfFile(KitFile& file, int64_t size) override;
  uint32_t SetFileAttributes(KitFile& file, uint32_t attributes, std::optional<int64_t> lastWriteTime) override;
  uint32_t DeleteFile(const std::string& path) override;
  uint32_t RenameOrMoveFile(const std::string& from, const std::string& to) override;
  uint32_t ReadFile(KitFile& file, int64_t offset, void* buffer, uint32_t count, uint32_t& done) override;
  uint32_t WriteFile(KitFile& file, int64_t offset, const void* buffer, uint32_t count, uint32_t& done) override;
  uint32_t IsDirectoryEmpty(const std::string& path, bool& empty) override;
  uint32_t FlushFile(KitFile& file) override;

  FsKit& Kit() { return kit_; }

 private:
  uint32_t Open(const std::string& path, KitFile& file, int32_t flags, int32_t access);
  // hidden: also a deleted open file's hidden name.
  uint32_t Stat(const std::string& path, bool hidden, bool& exists, KitFileInfo& info);
  // The open contexts at or below a drive path, each under its event lock.
  bool ForEachOpenBelow(const std::string& path, const std::function<void(VaultDriveFileContext&)>& fn);

  FsKit kit_;
  std::mutex mountMutex_;
  std::condition_variable mountDone_;
  bool mountStarted_ = false;
  std::optional<uint32_t> mountResult_;
};

// Mounts the drive (under the drive lock): 0, also when it is mounted
// already; 5 when the kit fails; 3 without a data folder; 31 when no
// folder could be mounted.
[[nodiscard]] uint32_t MountVaultDrive(VaultDrive& drive);
// The mount thread's work: mounts and lowers the library's use count.
void MountVaultDriveThread(VaultDrive& drive);

}  // namespace Norvane
