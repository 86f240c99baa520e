/*
 * Serves the file-system kit's handlers by turning drive paths into nrv links and handing the work
 * to the vault's file calls. Open attaches a context to the kit's file, and the handlers for open
 * files find it again through ContextOf. Delete and rename walk the open files so that their
 * contexts follow a moved path. Mounting runs on a thread of its own under the drive state's lock
 * and ends in MountEnded, which wakes WaitMounted. Unmount takes down mounting point, media and
 * storage in the reverse of the order in which they were set up.
 */
#include "vault/drive/vault_drive.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>

#include "core/net/server_address.h"
#include "core/vault/nrv_file_system.h"
#include "core/vault/vault_url.h"
#include "platform/event_log.h"
#include "platform/system_random.h"
#include "platform/win32_errors.h"
#include "vault/paths/shell_paths.h"
#include "vault/sessions/vault_sessions.h"
#include "vault/tiles/tile_generation.h"

namespace Norvane {
namespace {

// Read and write, asked and offered for files.
constexpr int32_t kDriveReadWrite = 3;
// Attribute bits the kit adds that the vault does not keep.
constexpr uint32_t kKitOnlyAttributes = 0x23100;
constexpr uint32_t kFolderAttributes = 0x23010;
constexpr uint32_t kFileAttributes = 0x23100;
constexpr int64_t kAllocationUnit = 32768;
// Seconds from 1601, where Windows file times begin, to 1970, where Unix times begin.
constexpr int64_t kFiletimeUnixOffset = 11644473600LL;
// A Windows file time counts steps of 100 nanoseconds.
constexpr int64_t kFiletimeUnitsPerSecond = 10000000LL;
// A fixed 1 TiB, used by GetVolumeSize for both total and free space; the server is not asked.
constexpr uint64_t kVolumeBytes = 1ULL << 40;
// How long a flush for a session waits for a file busy in another event.
constexpr uint32_t kFlushWaitMs = 2000;

// Null when the file has no context, one of another type or one with another tag. Callers have to
// handle null before they touch the file.
VaultDriveFileContext* ContextOf(KitFile& file) {
  auto* c = dynamic_cast<VaultDriveFileContext*>(file.context.get());
  return c != nullptr && c->tag == kVaultDriveFileTag ? c : nullptr;
}

// A file being written is an upload: no tiles are made meanwhile.
void NoteWriter(VaultDriveFileContext& c) {
  // The flag makes the call below happen once per open file, however many writes follow. CloseFile
  // makes the opposite call for files that have it set. Folders do not count.
  if (c.writer || c.file.isFolder != 0) return;
  c.writer = true;
  SetTileGenerationBusy(false);
}

// True for the server-level folders, which the write, resize and attribute handlers refuse to
// change.
bool IsFolderKey(std::string_view url) {
  VaultUrl parsed;
  std::string key;
  return ClassifyVaultPath(url, parsed, key) == VAULT_PATH_FOLDER_KEY;
}

// A name a listing may hand the kernel.
bool ShowableName(const std::string& name) {
  // A slash or a NUL byte would cut or split the name, and the dot names belong to the kernel. The
  // prefix hides files that were deleted while still open.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && !name.starts_with(kDeletedOpenPrefix);
}

// The slash test keeps siblings out: "/h/ab" begins with "/h/a" but is not below it, while
// "/h/a/b" is.
bool IsBelow(const std::string& path, const std::string& top) {
  return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/');
}

// Checks the parts between slashes one by one, so a long path of short names passes. A part of
// exactly kVaultNameMax bytes is still accepted.
bool LongNameIn(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (end - start > kVaultNameMax) return true;
    start = end + 1;
  }
  return false;
}

// A name the vault cannot hold is told to the user's journal once per
// folder, so that a program's EINVAL has its reason somewhere.
void JournalRefusedName(std::string_view path) {
  // Both are shared by all callers for the life of the process, hence the lock around the set.
  static std::mutex mutex;
  static std::set<std::string> told;
  constexpr size_t kFoldersTold = 1024;
  const size_t slash = path.rfind('/');
  const std::string folder(path.substr(0, slash == std::string_view::npos ? 0 : slash));
  {
    std::lock_guard hold(mutex);
    // Bounds the memory: after 1024 folders the set starts afresh, and a folder told before may be
    // told again.
    if (told.size() >= kFoldersTold) told.clear();
    // The insert fails for a folder already in the set. The lock covers just this check and is
    // gone before the journal is written.
    if (!told.insert(folder).second) return;
  }
  constexpr uint32_t kRefusedNameEvent = 1;
  EventSource* source = RegisterEventSource(kVaultJournalSource);
  (void)ReportEvent(source, EVENTLOG_WARNING_TYPE, 0, kRefusedNameEvent,
                    {"The vault drive refused the name \"" + std::string(path.substr(slash + 1)) + "\" in " +
                     (folder.empty() ? std::string("/") : folder) + ": vault names cannot hold \\, * or ?"});
  DeregisterEventSource(source);
}

// The drive's first level names the home server by its host alone; a home
// server on a port of its own is reached on that port below it.
uint32_t DriveUrl(std::string_view path, std::string& url) {
  // The length comes first, so an overlong name returns its own code and gets no journal entry.
  if (LongNameIn(path)) return ERROR_FILENAME_EXCED_RANGE;
  // DrivePathToUrl fails for nothing but a reserved character, so each failure here is one that
  // the journal text describes.
  if (const uint32_t r = DrivePathToUrl(path, url); r != ERROR_SUCCESS) {
    JournalRefusedName(path);
    return r;
  }
  const int32_t port = HomePort();
  if (port == kDefaultServerPort) return ERROR_SUCCESS;
  constexpr size_t kHostStart = 6;  // after "nrv://"
  // The drive's root becomes "nrv:/", which has no host to add a port to.
  if (url.size() <= kHostStart) return ERROR_SUCCESS;
  const size_t end = url.find('/', kHostStart);
  if (end == std::string::npos) return ERROR_SUCCESS;
  // The whole host part has to match, so other servers, and a first level that already carries a
  // port, stay as they are.
  if (url.compare(kHostStart, end - kHostStart, HomeHost()) != 0) return ERROR_SUCCESS;
  url.insert(end, ":" + std::to_string(port));
  return ERROR_SUCCESS;
}

}  // namespace

// Writes into `url` as it goes, so after a refusal `url` holds a partial link that must not be
// used.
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

uint32_t DriveLinkOf(std::string_view path, std::string& url) { return DriveUrl(path, url); }

// Folds three codes, a timeout, a lost connection and the silent cancel, into a general failure.
// The rest, success included, passes unchanged.
uint32_t RaiseDriveError(uint32_t code) {
  if (code == ERROR_TIMEOUT || code == ERROR_NOT_CONNECTED || code == kCancelledReportNothing)
    return ERROR_GEN_FAILURE;
  return code;
}

KitFileInfo FillKitFileInfo(const VaultFileInfo& entry, bool readOnly) {
  KitFileInfo info;
  // Unix seconds to file time: a modified value of 0 gives 116444736000000000. SetFileAttributes
  // does the reverse.
  info.lastWriteTime = (entry.modified + kFiletimeUnixOffset) * kFiletimeUnitsPerSecond;
  info.endOfFile = entry.size;
  info.allocationSize = entry.size + entry.size % kAllocationUnit;
  info.attributes = entry.attributes | (entry.isFolder ? kFolderAttributes : kFileAttributes);
  // The read-only state is not part of the entry; it comes from the listing or stat that produced
  // it and is added here.
  if (readOnly) info.attributes |= kKitAttributeReadOnly;
  return info;
}

VaultDrive::VaultDrive()
    : kit_(*this, FsKitSettings{std::string(kVaultFileSystemName), std::string(kVaultMountSource),
                                std::string(kVaultMountSubtype), kVaultDriveThreads}) {}

VaultDrive::~VaultDrive() = default;

// The flag is set before the thread starts, so a WaitMounted that follows this call cannot take
// the mount for one that was not begun.
void VaultDrive::StartMount() {
  {
    std::lock_guard hold(mountMutex_);
    mountStarted_ = true;
  }
  StartVaultThread([this] { MountVaultDriveThread(*this); });
}

// No value means either that no mount was started or that the time ran out; a value is the code of
// the finished mount.
std::optional<uint32_t> VaultDrive::WaitMounted(uint32_t waitMs) {
  std::unique_lock hold(mountMutex_);
  if (!mountStarted_) return std::nullopt;
  // The predicate covers a mount that ended before the wait began as well as wakeups without a
  // result.
  mountDone_.wait_for(hold, std::chrono::milliseconds(waitMs), [this] { return mountResult_.has_value(); });
  return mountResult_;
}

void VaultDrive::MountEnded(uint32_t code) {
  {
    std::lock_guard hold(mountMutex_);
    mountResult_ = code;
  }
  // Notified after the lock is released, so a woken waiter does not run straight into it.
  mountDone_.notify_all();
}

// Accepts paths with backslashes and turns them round, since the kit's paths here use forward
// slashes.
void VaultDrive::DirectoryChanged(std::string_view drivePath, int) {
  std::string path(drivePath);
  for (char& c : path)
    if (c == '\\') c = '/';
  kit_.NotifyDirectoryChange(path);
}

void VaultDrive::SignedOut() {
  kit_.NotifyDirectoryChange("/" + HomeHost());
  // What the kernel keeps of vault files goes with the sign-in.
  kit_.DropFileData();
  ForgetDriveThumbnails();
}

// Calls `fn` for the open file at `path` and for those below it. False means the walk did not
// cover all files in time, which delete and rename answer with a sharing violation.
bool VaultDrive::ForEachOpenBelow(const std::string& path, const std::function<void(VaultDriveFileContext&)>& fn) {
  return kit_.ForEachOpenFile(
      [&](KitFile& file) {
        VaultDriveFileContext* c = ContextOf(file);
        if (c != nullptr && IsBelow(c->drivePath, path)) fn(*c);
      },
      kFlushWaitMs);
}

// Flushes what open files of one session have gathered. A failing file does not stop the others,
// and the first error is the one returned.
uint32_t VaultDrive::FlushBufferedFiles(int32_t sessionSequence) {
  uint32_t result = ERROR_SUCCESS;
  const bool all = kit_.ForEachOpenFile(
      [&](KitFile& file) {
        VaultDriveFileContext* c = ContextOf(file);
        // Passes over files without a server handle, of another session or with nothing buffered.
        if (c == nullptr || c->file.handle == 0 || c->file.sequence != sessionSequence || c->file.writeLength == 0)
          return;
        VaultSessionGuard guard;
        uint32_t r = FindVaultSession(guard, c->file.url);
        // The lookup goes by URL and may find a newer session in the old one's place. The file's
        // handle does not belong to that one, so its bytes are not sent there.
        if (r == ERROR_SUCCESS && (guard.session == nullptr || guard.session->sequence != sessionSequence))
          r = ERROR_INVALID_HANDLE;
        if (r == ERROR_SUCCESS) r = FlushWriteBuffer(c->file, guard);
        if (r != ERROR_SUCCESS && result == ERROR_SUCCESS) result = r;
      },
      kFlushWaitMs);
  // An incomplete walk outweighs the single errors, as some buffers may not have been visited.
  return all ? result : ERROR_SHARING_VIOLATION;
}

// The order matters: the mounting point goes first to end the handlers, then the media and storage
// they work on, and last the folder.
void VaultDrive::Unmount() {
  VaultDriveState& state = VaultState().drive;
  if (kit_.Active() && !kit_.MountingPoint().empty() && kit_.DeleteMountingPoint() != ERROR_SUCCESS)
    syslog(LOG_ERR, "vault drive: its file system's handlers did not end at the unmount of %s", state.mountPoint.c_str());
  if (kit_.Active()) (void)kit_.UnmountMedia();
  if (kit_.StorageCreated()) kit_.DeleteStorage();
  // rmdir removes only an empty folder, so files that lie in it stay untouched.
  if (!state.mountPoint.empty()) ::rmdir(state.mountPoint.c_str());
  state.mountPoint.clear();
  // MountVaultDrive takes a non-empty path as mounted and returns at once, so clearing it is what
  // allows the next mount.
  state.mountedPath.clear();
  // After the handlers ended: no listing writes one after this.
  ForgetDriveThumbnails();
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

// The context is attached only after the vault has opened the file, so a failed open leaves `file`
// without a new one. Path errors are returned as they are, and vault errors pass through
// RaiseDriveError.
uint32_t VaultDrive::Open(const std::string& path, KitFile& file, int32_t flags, int32_t access) {
  std::string url;
  if (const uint32_t r = DriveUrl(path, url); r != ERROR_SUCCESS) return r;
  VaultOpenFile fresh;
  // The same access is passed twice, once as asked and once as offered to others.
  if (const uint32_t r = OpenVaultPath(fresh, url, flags, access, access); r != ERROR_SUCCESS) {
    return RaiseDriveError(r);
  }
  auto context = std::make_unique<VaultDriveFileContext>();
  context->file = fresh;
  context->folderKey = IsFolderKey(url);
  // Kept because the walks over open files compare drive paths, not links. Rename and delete have
  // to update it together with the link.
  context->drivePath = path;
  file.context = std::move(context);
  return ERROR_SUCCESS;
}

// Folders are created by opening them with the folder flag and no access. A new file counts as a
// writer from the start, before its first write.
uint32_t VaultDrive::CreateFile(const std::string& path, uint32_t attributes, KitFile& file) {
  if (attributes & kKitAttributeDirectory) return Open(path, file, kOpenCreate | kOpenFolder, 0);
  const uint32_t r = Open(path, file, kOpenCreate, kDriveReadWrite);
  // Relies on Open having attached the context a moment ago, so the result is not checked for
  // null.
  if (r == ERROR_SUCCESS) NoteWriter(*ContextOf(file));
  return r;
}

uint32_t VaultDrive::OpenFile(const std::string& path, KitFile& file) {
  // A further open of the same file shares the context and its server handle. The count keeps
  // CloseFile from closing the file under the others.
  if (VaultDriveFileContext* c = ContextOf(file)) {
    ++c->openCount;
    return ERROR_SUCCESS;
  }
  if (file.directory) return Open(path, file, kOpenExisting | kOpenFolder, 0);
  return Open(path, file, kOpenExisting, kDriveReadWrite);
}

// Ends the vault file at the last of its opens. A file without a context has nothing to close and
// counts as success.
uint32_t VaultDrive::CloseFile(KitFile& file) {
  VaultDriveFileContext* c = ContextOf(file);
  if (c == nullptr) return ERROR_SUCCESS;
  if (c->openCount > 1) {
    --c->openCount;
    return ERROR_SUCCESS;
  }
  // The close precedes the delete below, so that the file is finished before its path goes.
  uint32_t r = CloseVaultOpenFile(c->file);
  if (c->writer) SetTileGenerationBusy(true);
  // Set by DeleteFile, which has already moved the file to its hidden name; the path deleted here
  // is that name.
  if (c->deleteOnClose) {
    const uint32_t gone = DeleteVaultPath(c->file.path);
    // The first failure is kept: a failed close is not covered by the result of the delete.
    if (r == ERROR_SUCCESS) r = gone;
  }
  // Dropped even after a failure, so the same file is not closed a second time.
  file.context.reset();
  return r == ERROR_SUCCESS ? r : RaiseDriveError(r);
}

uint32_t VaultDrive::GetFileInfo(const std::string& path, bool& exists, KitFileInfo& info) {
  return Stat(path, false, exists, info);
}

uint32_t VaultDrive::GetOpenFileInfo(KitFile& file, const std::string& path, bool& exists, KitFileInfo& info) {
  VaultDriveFileContext* c = ContextOf(file);
  if (c == nullptr) return Stat(path, false, exists, info);
  // Uses the context's path instead of the caller's, because a deleted open file lives on under
  // its hidden name. Passing true lets Stat answer for such a name.
  return Stat(c->drivePath, true, exists, info);
}

// Success with `exists` false means the entry is not there. Callers must look at both, since
// `info` is filled only when the entry exists.
uint32_t VaultDrive::Stat(const std::string& path, bool hidden, bool& exists, KitFileInfo& info) {
  exists = false;
  std::string url;
  if (const uint32_t r = DriveUrl(path, url); r != ERROR_SUCCESS) return r;
  VaultFileInfo entry;
  bool readOnly = false;
  // Not there is no error of the event; a server out of reach is.
  auto answer = [](uint32_t r) {
    return r == ERROR_FILE_NOT_FOUND || r == ERROR_PATH_NOT_FOUND ? ERROR_SUCCESS : RaiseDriveError(r);
  };
  if (const size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0 &&
                                            path.find_first_of("%#", slash) != std::string::npos) {
    // The link parser decodes the escapes the stat's name compare would
    // keep: such a name is looked up in its folder's listing by itself.
    std::string parent;
    // For "/h/d/50%" this lists "/h/d" and looks for the name "50%". Only the last part is
    // searched for the two characters, and a path at the first level takes the ordinary stat.
    if (const uint32_t r = DriveUrl(path.substr(0, slash), parent); r != ERROR_SUCCESS) return r;
    std::vector<VaultFileInfo> entries;
    if (const uint32_t r = ListVaultDirectory(0, entries, &readOnly, parent); r != ERROR_SUCCESS) return answer(r);
    const std::string name = path.substr(slash + 1);
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const VaultFileInfo& e) { return e.name == name; });
    if (it == entries.end()) return ERROR_SUCCESS;
    entry = *it;
  } else if (const uint32_t r = StatVaultPath(url, &entry, &readOnly); r != ERROR_SUCCESS) {
    return answer(r);
  }
  // A name that listings hide is answered as absent too, unless the question is about an open
  // file.
  if (!hidden && !ShowableName(entry.name)) return ERROR_SUCCESS;
  exists = true;
  info = FillKitFileInfo(entry, readOnly);
  return ERROR_SUCCESS;
}

// Hands out one entry per call. The first call lists the folder and keeps the filtered result in
// the enumeration's context; later calls move on through it, so changes on the server do not
// disturb a listing under way.
uint32_t VaultDrive::EnumerateDirectory(const std::string& path, std::string_view mask, bool restart,
                                        KitEnumeration& enumeration, bool& found, std::string& name,
                                        KitFileInfo& info) {
  found = false;
  // Dropping the context forces a new listing below.
  if (restart) enumeration.context.reset();
  auto* list = dynamic_cast<VaultEnumContext*>(enumeration.context.get());
  if (list == nullptr) {
    std::string url;
    if (const uint32_t r = DriveUrl(path, url); r != ERROR_SUCCESS) return r;
    std::vector<VaultFileInfo> entries;
    bool readOnly = false;
    if (const uint32_t r = ListVaultDirectory(0, entries, &readOnly, url); r != ERROR_SUCCESS) {
      return RaiseDriveError(r);
    }
    // Runs before the filter, which moves entries out of the vector and leaves the tile images
    // out. For the root the path is left off, so the folder has no slash at its end.
    TilesFolderListed(url, path, kit_.MountingPoint() + (path == "/" ? "" : path), entries);
    auto made = std::make_unique<VaultEnumContext>();
    made->readOnly = readOnly ? 1 : 0;
    const std::string pattern(mask);
    for (VaultFileInfo& e : entries) {
      if (e.name == kTileImagesName || !ShowableName(e.name)) continue;
      // The plain "*" is let through without a match call, since it fits every name.
      if (pattern != "*" && fnmatch(pattern.c_str(), e.name.c_str(), 0) != 0) continue;
      made->entries.push_back(std::move(e));
    }
    // The pointer is taken before ownership moves to the enumeration; the object stays where it
    // is.
    list = made.get();
    enumeration.context = std::move(made);
  }
  // `found` is still false here, which marks the end. With the context gone, a further call starts
  // a new listing.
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

// Resizing counts as writing, so the file is noted as a writer before the server is asked.
uint32_t VaultDrive::SetEndOfFile(KitFile& file, int64_t size) {
  VaultDriveFileContext* c = ContextOf(file);
  if (c == nullptr) return ERROR_INVALID_HANDLE;
  if (c->folderKey) return ERROR_ACCESS_DENIED;
  NoteWriter(*c);
  if (const uint32_t r = SetVaultFileInfo(c->file, size, 0, 0, kSetSize); r != ERROR_SUCCESS)
    return RaiseDriveError(r);
  // Follows the server's success, so a refused resize leaves the old bound in place.
  c->file.sizeBound = size;
  return ERROR_SUCCESS;
}

uint32_t VaultDrive::SetFileAttributes(KitFile& file, uint32_t attributes, std::optional<int64_t> lastWriteTime) {
  VaultDriveFileContext* c = ContextOf(file);
  if (c == nullptr) return ERROR_INVALID_HANDLE;
  if (c->folderKey) return ERROR_ACCESS_DENIED;
  // Strips what FillKitFileInfo's constants add to files: 0x23120 leaves 0x20 for the vault.
  attributes &= ~kKitOnlyAttributes;
  // Zero means that no attributes are to be set, not that they are to be cleared.
  int32_t flags = attributes != 0 ? kSetAttributes : 0;
  int64_t modified = 0;
  if (lastWriteTime) {
    flags |= kSetModified;
    // The division drops fractions: 116444736015000000 is one and a half seconds after 1970 began
    // and becomes 1.
    modified = (*lastWriteTime - kFiletimeUnixOffset * kFiletimeUnitsPerSecond) / kFiletimeUnitsPerSecond;
  }
  // Nothing is left to change, so the server is spared a call.
  if (flags == 0) return ERROR_SUCCESS;
  const uint32_t r = SetVaultFileInfo(c->file, 0, attributes, modified, flags);
  return r == ERROR_SUCCESS ? r : RaiseDriveError(r);
}

// Has two ways: an open file is moved to a hidden name and deleted by CloseFile, any other entry
// is deleted at once.
uint32_t VaultDrive::DeleteFile(const std::string& path) {
  std::string url;
  if (const uint32_t r = DriveUrl(path, url); r != ERROR_SUCCESS) return r;
  // A file still open is kept for its opens under a hidden name and goes
  // at its last close (the temp-file pattern writes after the delete).
  uint32_t hidden = ERROR_FILE_NOT_FOUND;
  // `hidden` starts as "not found" and keeps that value when no open file matches, which sends the
  // code below to the direct delete.
  const bool all = ForEachOpenBelow(path, [&](VaultDriveFileContext& c) {
    // The walk also reaches files below the path, so the exact path is required. Folders and files
    // already hidden are skipped.
    if (c.drivePath != path || c.file.isFolder != 0 || c.folderKey || c.deleteOnClose) return;
    uint8_t random[8];
    if (SystemRandom(random, sizeof random) != 0) {
      hidden = ERROR_GEN_FAILURE;
      return;
    }
    std::string name(kDeletedOpenPrefix);
    // Each byte gives two hex digits, 0x3f for example "3f", so eight bytes make sixteen.
    for (const uint8_t b : random) name += "0123456789abcdef"[b >> 4], name += "0123456789abcdef"[b & 15];
    // The hidden name stays in the file's own folder, and so in the vault whose session can move
    // it.
    const std::string hiddenPath = path.substr(0, path.rfind('/') + 1) + name;
    std::string hiddenUrl;
    if ((hidden = DriveUrl(hiddenPath, hiddenUrl)) != ERROR_SUCCESS) return;
    // The server handle is given back before the move, and the file opens again under its new link
    // when it is next used.
    if ((hidden = ReleaseVaultHandle(c.file)) != ERROR_SUCCESS) return;
    if ((hidden = MoveVaultPath(url, hiddenUrl, 1)) != ERROR_SUCCESS) return;
    RetargetVaultOpenFile(c.file, hiddenUrl);
    c.drivePath = hiddenPath;
    // Set last: if an earlier step fails, the context keeps its old path and the close deletes
    // nothing.
    c.deleteOnClose = true;
  });
  if (!all) return ERROR_SHARING_VIOLATION;
  if (hidden != ERROR_FILE_NOT_FOUND) return hidden == ERROR_SUCCESS ? hidden : RaiseDriveError(hidden);
  const uint32_t r = DeleteVaultPath(url);
  return r == ERROR_SUCCESS ? r : RaiseDriveError(r);
}

// Checks the target first, then releases open handles, moves, and points the open files to the new
// place. Until the move itself a failure leaves the source where it was.
uint32_t VaultDrive::RenameOrMoveFile(const std::string& from, const std::string& to) {
  std::string source;
  std::string target;
  if (const uint32_t r = DriveUrl(from, source); r != ERROR_SUCCESS) return r;
  if (const uint32_t r = DriveUrl(to, target); r != ERROR_SUCCESS) return r;
  // A vault's session cannot reach another vault: between vaults the
  // move is a copy and a delete.
  if (ParseVaultUrl(source).vault != ParseVaultUrl(target).vault) return ERROR_NOT_SUPPORTED;
  // A folder is replaced only when it is empty (as rename(2) does).
  bool exists = false;
  KitFileInfo there;
  if (const uint32_t r = GetFileInfo(to, exists, there); r != ERROR_SUCCESS) return r;
  if (exists && (there.attributes & kKitAttributeDirectory) != 0) {
    // Only a folder at the target is dealt with here; an existing file is left to MoveVaultPath.
    bool empty = false;
    if (const uint32_t r = IsDirectoryEmpty(to, empty); r != ERROR_SUCCESS) return r;
    if (!empty) return ERROR_DIR_NOT_EMPTY;
    if (const uint32_t r = DeleteVaultPath(target); r != ERROR_SUCCESS) return RaiseDriveError(r);
  }
  // Open files at or below the source give their server handles back and
  // open again under the new name at their next use.
  uint32_t released = ERROR_SUCCESS;
  if (!ForEachOpenBelow(from, [&](VaultDriveFileContext& c) {
        if (const uint32_t r = ReleaseVaultHandle(c.file); r != ERROR_SUCCESS && released == ERROR_SUCCESS)
          released = r;
      }))
    return ERROR_SHARING_VIOLATION;
  // The walk went through every matching file and kept the first error. Without all handles
  // released the move is not tried.
  if (released != ERROR_SUCCESS) return RaiseDriveError(released);
  const uint32_t r = MoveVaultPath(source, target, 1);
  if (r != ERROR_SUCCESS) return RaiseDriveError(r);
  (void)ForEachOpenBelow(from, [&](VaultDriveFileContext& c) {
    // With "/h/v/a" moved to "/h/v/b", an open "/h/v/a/x.txt" keeps its tail "/x.txt" and becomes
    // "/h/v/b/x.txt". The contexts still carry the old paths at this point, so the walk again goes
    // by `from`.
    const std::string moved = to + c.drivePath.substr(from.size());
    std::string url;
    if (DriveUrl(moved, url) != ERROR_SUCCESS) return;
    c.drivePath = moved;
    if (c.file.isFolder != 0 || !c.file.path.empty()) RetargetVaultOpenFile(c.file, url);
  });
  return ERROR_SUCCESS;
}

// `done` is zeroed first, so the early returns do not leave an old count behind.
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
  // Noted before the write, so that tile work is already held back while the data is on its way.
  NoteWriter(*c);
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
  // The tile images do not count, as EnumerateDirectory does not show them either: a folder that
  // looks empty can be replaced. Files hidden by DeleteFile are not left out here.
  empty = entries.empty() || (entries.size() == 1 && entries[0].name == kTileImagesName);
  return ERROR_SUCCESS;
}

// Writes out what the file has gathered. The order of the tests matters, because an empty buffer
// must succeed even when the session is gone.
uint32_t VaultDrive::FlushFile(KitFile& file) {
  VaultDriveFileContext* c = ContextOf(file);
  if (c == nullptr) return ERROR_INVALID_HANDLE;
  // Nothing gathered: nothing can be lost, whatever became of the session.
  if (c->file.writeLength == 0) return ERROR_SUCCESS;
  const uint32_t r = FlushVaultOpenFile(c->file);
  // A replaced session has lost what the file gathered: an I/O error for
  // close(2) and fsync(2), not a bad descriptor.
  if (r == ERROR_INVALID_HANDLE) return ERROR_GEN_FAILURE;
  return r == ERROR_SUCCESS ? r : RaiseDriveError(r);
}

// Sets up storage and media, then tries folders until one takes the mount. The state's lock is
// held throughout, so two mounts cannot run side by side.
uint32_t MountVaultDrive(VaultDrive& drive) {
  VaultDriveState& state = VaultState().drive;
  BusyLockGuard hold(state.lock);
  FsKit& kit = drive.Kit();
  // A drive that is already mounted counts as success, so a repeated call does no harm.
  if (!state.mountedPath.empty() || (kit.Active() && !kit.MountingPoint().empty())) return ERROR_SUCCESS;
  // Active without a mounting point is a half-built state, on which no second storage is created.
  if (kit.Active()) return ERROR_ACCESS_DENIED;
  if (kit.CreateStorage() != ERROR_SUCCESS || kit.MountMedia(kVaultMountTimeoutMs) != ERROR_SUCCESS) {
    kit.DeleteStorage();
    return ERROR_ACCESS_DENIED;
  }
  const std::string base = GetVaultMountFolder();
  if (base == "/") return ERROR_PATH_NOT_FOUND;
  std::error_code ec;
  // Creates the levels above the mount folder. An error is not looked at here, as it shows up when
  // the folder itself is made or mounted.
  std::filesystem::create_directories(std::filesystem::path(base).parent_path(), ec);
  // Tries the plain name and then numbered ones: for a base ending in "vault" these are "vault",
  // "vault1", "vault2" and so on, kVaultMountRetries + 1 attempts in all.
  for (int i = 0; i <= kVaultMountRetries; ++i) {
    const std::string folder = i == 0 ? base : base + std::to_string(i);
    // A crashed process's mount answers ENOTCONN: detached, then tried.
    (void)DetachStaleMount(folder);
    // A folder that already exists is tried as well, but only one made here is removed after a
    // failed attempt. Mode 0700 keeps other users out of it.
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
  // Comes last because it wakes whoever waits for the mount; by then the use count has been
  // lowered and the state's lock is free.
  drive.MountEnded(r);
}

}  // namespace Norvane
