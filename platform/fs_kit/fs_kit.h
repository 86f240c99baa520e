// The user-mode file-system kit a program's file system runs on: a storage
// served by libfuse3's high-level API, mounted on one folder, whose events
// go to one handler each. Handlers answer Win32 codes; the kit turns them
// into errno values for the kernel (KitErrno).
//
// Every open of one path shares one KitFile (its user context with it),
// and the kit hands a KitFile to one event at a time. A renamed file keeps
// its KitFile under the new path; a deleted one keeps it until its last
// close. The kit itself answers the mount folder's root (a folder), the
// volume size (statfs) and the volume query: the extended attributes
// kKitQueryName, kKitQueryLabel and kKitQueryId of the root.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Norvane {

inline constexpr uint32_t kKitAttributeReadOnly = 0x1;
inline constexpr uint32_t kKitAttributeDirectory = 0x10;
inline constexpr uint32_t kKitAttributeNormal = 0x80;
inline constexpr uint32_t kKitSectorSize = 512;

inline constexpr char kKitQueryName[] = "user.kit.name";
inline constexpr char kKitQueryLabel[] = "user.kit.label";
inline constexpr char kKitQueryId[] = "user.kit.id";

// A file's outputs of the information and enumeration events; times are
// FILETIME values.
struct KitFileInfo {
  int64_t creationTime = 0;
  int64_t lastAccessTime = 0;
  int64_t lastWriteTime = 0;
  int64_t endOfFile = 0;
  int64_t allocationSize = 0;
  int64_t fileId = 0;
  uint32_t attributes = 0;
};

// What a handler set attaches to an open file or an enumeration.
class KitUserContext {
 public:
  virtual ~KitUserContext() = default;
};

struct KitFile {
  bool directory = false;
  std::unique_ptr<KitUserContext> context;
};

struct KitEnumeration {
  std::unique_ptr<KitUserContext> context;
};

// One handler per event. Paths are the file system's own, "/" separated
// ("/" the root). Every handler answers 0 or a Win32 code.
class FsKitHandlers {
 public:
  virtual ~FsKitHandlers() = default;
  virtual uint32_t GetVolumeSize(int64_t& totalSectors, int64_t& freeSectors) = 0;
  virtual uint32_t GetVolumeLabel(std::string& label) = 0;
  virtual uint32_t GetVolumeId(uint32_t& id) = 0;
  // attributes: kKitAttributeDirectory for a folder.
  virtual uint32_t CreateFile(const std::string& path, uint32_t attributes, KitFile& file) = 0;
  // Called for every open, also of a file already open (file.context set).
  virtual uint32_t OpenFile(const std::string& path, KitFile& file) = 0;
  // Called once per open.
  virtual uint32_t CloseFile(KitFile& file) = 0;
  // A missing file sets exists false and answers 0.
  virtual uint32_t GetFileInfo(const std::string& path, bool& exists, KitFileInfo& info) = 0;
  // The same for an open file (fstat, and whatever the kernel asks of an
  // open file, also after its delete); path is the kit's last path of it.
  virtual uint32_t GetOpenFileInfo(KitFile&, const std::string& path, bool& exists, KitFileInfo& info) {
    return GetFileInfo(path, exists, info);
  }
  // One entry per call, found false after the last.
  virtual uint32_t EnumerateDirectory(const std::string& path, std::string_view mask, bool restart,
                                      KitEnumeration& enumeration, bool& found, std::string& name,
                                      KitFileInfo& info) = 0;
  virtual void CloseDirectoryEnumeration(KitEnumeration& enumeration) = 0;
  virtual uint32_t SetEndOfFile(KitFile& file, int64_t size) = 0;
  virtual uint32_t SetFileAttributes(KitFile& file, uint32_t attributes, std::optional<int64_t> lastWriteTime) = 0;
  virtual uint32_t DeleteFile(const std::string& path) = 0;
  // Replaces an existing target.
  virtual uint32_t RenameOrMoveFile(const std::string& from, const std::string& to) = 0;
  virtual uint32_t ReadFile(KitFile& file, int64_t offset, void* buffer, uint32_t count, uint32_t& done) = 0;
  virtual uint32_t WriteFile(KitFile& file, int64_t offset, const void* buffer, uint32_t count, uint32_t& done) = 0;
  virtual uint32_t IsDirectoryEmpty(const std::string& path, bool& empty) = 0;
  // close(2) and fsync(2) report its failure.
  virtual uint32_t FlushFile(KitFile& file) = 0;
};

struct FsKitSettings {
  std::string fileSystemName;  // what the volume query names
  std::string fsname;          // the mount table's source
  std::string subtype;
  unsigned maxThreads = 8;
};

// The errno the kernel gets for a handler's code; rename turns 50 (copy
// and delete needed) into EXDEV.
int KitErrno(uint32_t code, bool rename = false);

class FsKit {
 public:
  FsKit(FsKitHandlers& handlers, FsKitSettings settings);
  ~FsKit();  // unmounts and deletes the storage
  FsKit(const FsKit&) = delete;
  FsKit& operator=(const FsKit&) = delete;

  [[nodiscard]] uint32_t CreateStorage();
  // The time-out bounds how long adding a mounting point waits for the
  // kernel to start serving it, and how long deleting it waits for the
  // handlers in progress.
  [[nodiscard]] uint32_t MountMedia(uint32_t timeoutMs);
  // Mounts on an existing empty folder (one mounting point at most); a
  // crashed process's stale mount there is detached first. 183 when the
  // folder is taken (not a folder, or a mount already).
  [[nodiscard]] uint32_t AddMountingPoint(const std::string& folder);
  // Ends the mount also while files or working folders inside are in use
  // (they get ENOTCONN). 1460 when handlers still ran at the time-out: the
  // storage then stays, unusable, and is never deleted.
  [[nodiscard]] uint32_t DeleteMountingPoint();
  [[nodiscard]] uint32_t UnmountMedia();
  void DeleteStorage();

  bool StorageCreated() const;
  bool Active() const;  // media mounted
  std::string MountingPoint() const;

  // The kernel forgets what it keeps of the path and its name in its
  // folder (sent from a thread of the kit, never blocking the caller).
  void NotifyDirectoryChange(const std::string& path);
  // The kernel drops the data it keeps of every file opened so far (at a
  // sign-out); sent from the kit's thread like the change notices.
  void DropFileData();

  // Runs fn on each open file whose event lock is free within waitMs;
  // false when some file stayed busy.
  bool ForEachOpenFile(const std::function<void(KitFile&)>& fn, uint32_t waitMs);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Detaches a dead FUSE mount (the process behind it gone) on folder:
// true when there was one.
bool DetachStaleMount(const std::string& folder);

}  // namespace Norvane
