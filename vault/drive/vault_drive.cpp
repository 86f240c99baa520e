#include "vault/drive/vault_drive.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "core/net/server_address.h"
#include "core/vault/nrv_file_system.h"
#include "core/vault/vault_url.h"
#include "platform/win32_errors.h"
#include "vault/paths/shell_paths.h"
#include "vault/sessions/vault_sessions.h"

namespace Norvane {
namespace {

// Read and write, asked and offered for files.
constexpr int32_t kDriveReadWrite = 3;
// Attribute bits the kit adds that the vault does not keep.
constexpr uint32_t kKitOnlyAttributes = 0x23100;
constexpr uint32_t kFolderAttributes = 0x23010;
constexpr uint32_t kFileAttributes = 0x23100;
constexpr int64_t kAllocationUnit = 32768;
constexpr int64_t kFiletimeUnixOffset = 11644473600LL;
constexpr int64_t kFiletimeUnitsPerSecond = 10000000LL;
constexpr uint64_t kVolumeBytes = 1ULL << 40;
// How long a flush for a session waits for a file busy in another event.
constexpr uint32_t kFlushWaitMs = 2000;

VaultDriveFileContext* ContextOf(KitFile& file) {
  auto* c = dynamic_cast<VaultDriveFileContext*>(file.context.get());
  return c != nullptr && c->tag == kVaultDriveFileTag ? c : nullptr;
}

bool IsFolderKey(std::string_view url) {
  VaultUrl parsed;
  std::string key;
  return ClassifyVaultPath(url, parsed, key) == VAULT_PATH_FOLDER_KEY;
}

// A name a listing may hand the kernel.
bool ShowableName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The drive's first level names the home server by its host alone; a home
// server on a port of its own is reached on that port below it.
uint32_t DriveUrl(std::string_view path, std::string& url) {
  if (const uint32_t r = DrivePathToUrl(path, url); r != ERROR_SUCCESS) return r;
  const int32_t port = HomePort();
  if (port == kDefaultServerPort) return ERROR_SUCCESS;
  constexpr size_t kHostStart = 6;  // after "nrv://"
  if (url.size() <= kHostStart) return ERROR_SUCCESS;
  const size_t end = url.find('/', kHostStart);
  if (end == std::string::npos) return ERROR_SUCCESS;
  if (url.compare(kHostStart, end - kHostStart, HomeHost()) != 0) return ERROR_SUCCESS;
  url.insert(end, ":" + std::to_string(port));
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t DrivePathToUrl(std::string_view path, std::string& url) {
  url = "nrv:/";
  for (const char c : path) {
    switch (c) {
      case '\\':
      case '*':
      case '?': return ERROR_INVALID_PARAMETER;
      case '%': url += "%25"; break;
      case '#': url += "%23"; break;
      default: url += c;
    }
  }
  if (url.ends_with('/')) url.pop_back();
  return ERROR_SUCCESS;
}

uint32_t RaiseDriveError(uint32_t code) {
  if (code == ERROR_TIMEOUT || code == ERROR_NOT_CONNECTED || code == kCancelledReportNothing)
    return ERROR_FILE_NOT_FOUND;
  return code;
}

KitFileInfo FillKitFileInfo(const VaultFileInfo& entry, bool readOnly) {
  KitFileInfo info;
  info.lastWriteTime = (entry.modified + kFiletimeUnixOffset) * kFiletimeUnitsPerSecond;
  info.endOfFile = entry.size;
  info.allocationSize = entry.size + entry.size % kAllocationUnit;
  info.attributes = entry.attributes | (entry.isFolder ? kFolderAttributes : kFileAttributes);
  if (readOnly) info.attributes |= kKitAttributeReadOnly;
  return info;
}

VaultDrive::VaultDrive()
    : kit_(*this, FsKitSettings{std::string(kVaultFileSystemName), std::string(kVaultMountSource),
                                std::string(kVaultMountSubtype), kVaultDriveThreads}) {}

VaultDrive::~VaultDrive() = default;

void VaultDrive::StartMount() {
  {
    std::lock_guard hold(mountMutex_);
    mountStarted_ = true;
  }
  StartVaultThread([this] { MountVaultDriveThread(*this); });
}

std::optional<uint32_t> VaultDrive::WaitMounted(uint32_t waitMs) {
  std::unique_lock hold(mountMutex_);
  if (!mountStarted_) return std::nullopt;
  mountDone_.wait_for(hold, std::chrono::milliseconds(waitMs), [this] { return mountResult_.has_value(); });
  return mountResult_;
}

void VaultDrive::MountEnded(uint32_t code) {
  {
    std::lock_guard hold(mountMutex_);
    mountResult_ = code;
  }
  mountDone_.notify_all();
}

void VaultDrive::DirectoryChanged(std::string_view drivePath, int) {
  std::string path(drivePath);
  for (char& c : path)
    if (c == '\\') c = '/';
  kit_.NotifyDirectoryChange(path);
}

void VaultDrive::SignedOut() { kit_.NotifyDirectoryChange("/" + HomeHost()); }

uint32_t VaultDrive::FlushBufferedFiles(int32_t sessionSequence) {
  uint32_t result = ERROR_SUCCESS;
  const bool all = kit_.ForEachOpenFile(
      [&](KitFile& file) {
        VaultDriveFileContext* c = ContextOf(file);
        if (c == nullptr || c->file.handle == 0 || c->file.sequence != sessionSequence || c->file.writeLength == 0)
          return;
        VaultSessionGuard guard;
        uint32_t r = FindVaultSession(guard, c->file.url);
        if (r == ERROR_SUCCESS && (guard.session == nullptr || guard.session->sequence != sessionSequence))
          r = ERROR_INVALID_HANDLE;
        if (r == ERROR_SUCCESS) r = FlushWriteBuffer(c->file, guard);
        if (r != ERROR_SUCCESS && result == ERROR_SUCCESS) result = r;
      },
      kFlushWaitMs);
  return all ? result : ERROR_SHARING_VIOLATION;
}

void VaultDrive::Unmount() {
  VaultDriveState& state = VaultState().drive;
  if (kit_.Active() && !kit_.MountingPoint().empty()) (void)kit_.DeleteMountingPoint();
  if (kit_.Active()) (void)kit_.UnmountMedia();
  if (kit_.StorageCreated()) kit_.DeleteStorage();
  if (!state.mountPoint.empty()) ::rmdir(state.mountPoint.c_str());
  state.mountPoint.clear();
  state.mountedPath.clear();
}

uint32_t VaultDrive::GetVolumeSize(int64_t& totalSectors, int64_t& freeSectors) {
  totalSectors = freeSectors = static_cast<int64_t>(kVolumeBytes / kKitSectorSize);
  return ERROR_SUCCESS;
}

uint32_t VaultDrive::GetVolumeLabel(std::string& label) {
  label = kVaultVolumeLabel;
  return ERROR_SUCCESS;
}

uint32_t VaultDrive::GetVolumeId(uint32_t& id) {
  id = kVaultVolumeId;
  return ERROR_SUCCESS;
}

uint32_t VaultDrive::Open(const std::string& path, KitFile& file, int32_t flags, int32_t access) {
  std::string url;
  if (const uint32_t r = DriveUrl(path, url); r != ERROR_SUCCESS) return r;
  VaultOpenFile fresh;
  if (const uint32_t r = OpenVaultPath(fresh, url, flags, access, access); r != ERROR_SUCCESS)
    return RaiseDriveError(r);
  auto context = std::make_unique<VaultDriveFileContext>();
  context->file = fresh;
  context->folderKey = IsFolderKey(url);
  file.context = std::move(context);
  return ERROR_SUCCESS;
}

uint32_t VaultDrive::CreateFile(const std::string& path, uint32_t attributes, KitFile& file) {
  if (attributes & kKitAttributeDirectory) return Open(path, file, kOpenCreate | kOpenFolder, 0);
  return Open(path, file, kOpenCreate, kDriveReadWrite);
}

uint32_t VaultDrive::OpenFile(const std::string& path, KitFile& file) {
  if (VaultDriveFileContext* c = ContextOf(file)) {
    ++c->openCount;
    return ERROR_SUCCESS;
  }
  if (file.directory) return Open(path, file, kOpenExisting | kOpenFolder, 0);
  return Open(path, file, kOpenExisting, kDriveReadWrite);
}

uint32_t VaultDrive::CloseFile(KitFile& file) {
  VaultDriveFileContext* c = ContextOf(file);
  if (c == nullptr) return ERROR_SUCCESS;
  if (c->openCount > 1) {
    --c->openCount;
    return ERROR_SUCCESS;
  }
  const uint32_t r = CloseVaultOpenFile(c->file);
  file.context.reset();
  return r == ERROR_SUCCESS ? r : RaiseDriveError(r);
}

uint32_t VaultDrive::GetFileInfo(const std::string& path, bool& exists, KitFileInfo& info) {
  exists = false;
  std::string url;
  if (const uint32_t r = DriveUrl(path, url); r != ERROR_SUCCESS) return r;
  VaultFileInfo entry;
  bool readOnly = false;
  // A failure is only "not there", never an error of the event.
  if (const size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0 &&
                                            path.find_first_of("%#", slash) != std::string::npos) {
    // The link parser decodes the escapes the stat's name compare would
    // keep: such a name is looked up in its folder's listing by itself.
    std::string parent;
    if (const uint32_t r = DriveUrl(path.substr(0, slash), parent); r != ERROR_SUCCESS) return r;
    std::vector<VaultFileInfo> entries;
    if (ListVaultDirectory(0, entries, &readOnly, parent) != ERROR_SUCCESS) return ERROR_SUCCESS;
    const std::string name = path.substr(slash + 1);
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const VaultFileInfo& e) { return e.name == name; });
    if (it == entries.end()) return ERROR_SUCCESS;
    entry = *it;
  } else if (StatVaultPath(url, &entry, &readOnly) != ERROR_SUCCESS) {
    return ERROR_SUCCESS;
  }
  exists = true;
  info = FillKitFileInfo(entry, readOnly);
  return ERROR_SUCCESS;
}

uint32_t VaultDrive::EnumerateDirectory(const std::string& path, std::string_view mask, bool restart,
                                        KitEnumeration& enumeration, bool& found, std::string& name,
                                        KitFileInfo& info) {
  found = false;
  if (restart) enumeration.context.reset();
  auto* list = dynamic_cast<VaultEnumContext*>(enumeration.context.get());
  if (list == nullptr) {
    std::string url;
    if (const uint32_t r = DriveUrl(path, url); r != ERROR_SUCCESS) return r;
    std::vector<VaultFileInfo> entries;
    bool readOnly = false;
    if (const uint32_t r = ListVaultDirectory(0, entries, &readOnly, url); r != ERROR_SUCCESS)
      return RaiseDriveError(r);
    auto made = std::make_unique<VaultEnumContext>();
    made->readOnly = readOnly ? 1 : 0;
    const std::string pattern(mask);
    for (VaultFileInfo& e : entries) {
      if (e.name == kTileImagesName || !ShowableName(e.name)) continue;
      if (pattern != "*" && fnmatch(pattern.c_str(), e.name.c_str(), 0) != 0) continue;
      made->entries.push_back(std::move(e));
    }
    list = made.get();
    enumeration.context = std::move(made);
  }
  if (list->next >= static_cast<int32_t>(list->entries.size())) {
    enumeration.context.reset();
    return ERROR_SUCCESS;
  }
  const VaultFileInfo& entry = list->entries[static_cast<size_t>(list->next++)];
  name = entry.name;
  info = FillKitFileInfo(entry, list->readOnly != 0);
  found = true;
  return ERROR_SUCCESS;
}

void VaultDrive::CloseDirectoryEnumeration(KitEnumeration& enumeration) { enumeration.context.reset(); }

uint32_t VaultDrive::SetEndOfFile(KitFile& file, int64_t size) {
  VaultDriveFileContext* c = ContextOf(file);
  if (c == nullptr) return ERROR_INVALID_HANDLE;
  if (c->folderKey) return ERROR_ACCESS_DENIED;
  if (const uint32_t r = SetVaultFileInfo(c->file, size, 0, 0, kSetSize); r != ERROR_SUCCESS)
    return RaiseDriveError(r);
  c->file.sizeBound = size;
  return ERROR_SUCCESS;
}

uint32_t VaultDrive::SetFileAttributes(KitFile& file, uint32_t attributes, std::optional<int64_t> lastWriteTime) {
  VaultDriveFileContext* c = ContextOf(file);
  if (c == nullptr) return ERROR_INVALID_HANDLE;
  if (c->folderKey) return ERROR_ACCESS_DENIED;
  attributes &= ~kKitOnlyAttributes;
  int32_t flags = attributes != 0 ? kSetAttributes : 0;
  int64_t modified = 0;
  if (lastWriteTime) {
    flags |= kSetModified;
    modified = (*lastWriteTime - kFiletimeUnixOffset * kFiletimeUnitsPerSecond) / kFiletimeUnitsPerSecond;
  }
  if (flags == 0) return ERROR_SUCCESS;
  const uint32_t r = SetVaultFileInfo(c->file, 0, attributes, modified, flags);
  return r == ERROR_SUCCESS ? r : RaiseDriveError(r);
}

uint32_t VaultDrive::DeleteFile(const std::string& path) {
  std::string url;
  if (const uint32_t r = DriveUrl(path, url); r != ERROR_SUCCESS) return r;
  const uint32_t r = DeleteVaultPath(url);
  return r == ERROR_SUCCESS ? r : RaiseDriveError(r);
}

uint32_t VaultDrive::RenameOrMoveFile(const std::string& from, const std::string& to) {
  std::string source;
  std::string target;
  if (const uint32_t r = DriveUrl(from, source); r != ERROR_SUCCESS) return r;
  if (const uint32_t r = DriveUrl(to, target); r != ERROR_SUCCESS) return r;
  // A vault's session cannot reach another vault: between vaults the
  // move is a copy and a delete.
  if (ParseVaultUrl(source).vault != ParseVaultUrl(target).vault) return ERROR_NOT_SUPPORTED;
  const uint32_t r = MoveVaultPath(source, target, 1);
  return r == ERROR_SUCCESS ? r : RaiseDriveError(r);
}

uint32_t VaultDrive::ReadFile(KitFile& file, int64_t offset, void* buffer, uint32_t count, uint32_t& done) {
  done = 0;
  VaultDriveFileContext* c = ContextOf(file);
  if (c == nullptr) return ERROR_INVALID_HANDLE;
  const uint32_t r = ReadVaultOpenFile(c->file, buffer, count, offset, &done);
  // The end of the file is a short read, not a failure.
  if (r == ERROR_HANDLE_EOF) {
    done = 0;
    return ERROR_SUCCESS;
  }
  return r == ERROR_SUCCESS ? r : RaiseDriveError(r);
}

uint32_t VaultDrive::WriteFile(KitFile& file, int64_t offset, const void* buffer, uint32_t count, uint32_t& done) {
  done = 0;
  VaultDriveFileContext* c = ContextOf(file);
  if (c == nullptr) return ERROR_INVALID_HANDLE;
  if (c->folderKey) return ERROR_ACCESS_DENIED;
  const uint32_t r = WriteVaultOpenFile(c->file, buffer, count, offset, &done);
  return r == ERROR_SUCCESS ? r : RaiseDriveError(r);
}

uint32_t VaultDrive::IsDirectoryEmpty(const std::string& path, bool& empty) {
  empty = false;
  std::string url;
  if (const uint32_t r = DriveUrl(path, url); r != ERROR_SUCCESS) return r;
  std::vector<VaultFileInfo> entries;
  bool readOnly = false;
  if (const uint32_t r = ListVaultDirectory(0, entries, &readOnly, url); r != ERROR_SUCCESS) return RaiseDriveError(r);
  empty = entries.empty() || (entries.size() == 1 && entries[0].name == kTileImagesName);
  return ERROR_SUCCESS;
}

uint32_t VaultDrive::FlushFile(KitFile& file) {
  VaultDriveFileContext* c = ContextOf(file);
  if (c == nullptr) return ERROR_INVALID_HANDLE;
  VaultOpenFile& f = c->file;
  if (f.handle == 0 && !f.path.empty()) {
    const std::string url = f.path;
    const int32_t access = f.isFolder ? 0 : kDriveReadWrite;
    if (const uint32_t r = OpenVaultPath(f, url, f.isFolder ? kOpenFolder : 0, access, access); r != ERROR_SUCCESS) {
      f.path.clear();
      return RaiseDriveError(r);
    }
  }
  // Nothing gathered: nothing can be lost, whatever became of the session.
  if (f.handle == 0 || f.writeLength == 0) return ERROR_SUCCESS;
  VaultSessionGuard guard;
  // A replaced session has lost what the file gathered: an I/O error for
  // close(2) and fsync(2), not a bad descriptor.
  if (FindVaultSession(guard, f.url) != ERROR_SUCCESS || guard.session == nullptr ||
      guard.session->sequence != f.sequence)
    return ERROR_GEN_FAILURE;
  const uint32_t r = FlushWriteBuffer(f, guard);
  if (r != ERROR_SUCCESS) return RaiseDriveError(r);
  // What a stat shows next comes from a fresh listing.
  guard.session->listedUrl.clear();
  guard.session->listing.clear();
  guard.session->listedAt = 0;
  return ERROR_SUCCESS;
}

uint32_t MountVaultDrive(VaultDrive& drive) {
  VaultDriveState& state = VaultState().drive;
  BusyLockGuard hold(state.lock);
  FsKit& kit = drive.Kit();
  if (!state.mountedPath.empty() || (kit.Active() && !kit.MountingPoint().empty())) return ERROR_SUCCESS;
  if (kit.Active()) return ERROR_ACCESS_DENIED;
  if (kit.CreateStorage() != ERROR_SUCCESS || kit.MountMedia(kVaultMountTimeoutMs) != ERROR_SUCCESS) {
    kit.DeleteStorage();
    return ERROR_ACCESS_DENIED;
  }
  const std::string base = GetVaultMountFolder();
  if (base == "/") return ERROR_PATH_NOT_FOUND;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(base).parent_path(), ec);
  for (int i = 0; i <= kVaultMountRetries; ++i) {
    const std::string folder = i == 0 ? base : base + std::to_string(i);
    // A crashed process's mount answers ENOTCONN: detached, then tried.
    (void)DetachStaleMount(folder);
    const bool made = ::mkdir(folder.c_str(), 0700) == 0;
    if (kit.AddMountingPoint(folder) == ERROR_SUCCESS) {
      state.mountPoint = folder;
      state.mountedPath = folder;
      return ERROR_SUCCESS;
    }
    if (made) ::rmdir(folder.c_str());
  }
  return ERROR_GEN_FAILURE;
}

void MountVaultDriveThread(VaultDrive& drive) {
  const uint32_t r = MountVaultDrive(drive);
  std::string folder;
  {
    BusyLockGuard hold(VaultState().drive.lock);
    folder = VaultState().drive.mountedPath;
  }
  --VaultState().useCount;
  drive.MountEnded(r);
}

}  // namespace Norvane
