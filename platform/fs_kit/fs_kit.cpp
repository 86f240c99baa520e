// Serves a volume through libfuse: kernel requests arrive in the Kit functions, which call the
// FsKitHandlers and turn their Win32 codes into negative errno values. Impl keeps one shared Entry
// per open path and a number per open, and the lock of an Entry puts the work on that file in
// sequence. A volume comes up through CreateStorage, MountMedia and AddMountingPoint, in this
// order, and goes down through the matching calls or the destructor. A thread of its own tells the
// kernel which cached paths to drop.
#define FUSE_USE_VERSION 312
#include "platform/fs_kit/fs_kit.h"

#include <fuse3/fuse.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <new>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fs_kit/fuse_loop.h"
#include "platform/win32_errors.h"

extern char** environ;

namespace Norvane {
namespace {

// Seconds from 1601-01-01, where FILETIME starts, to 1970-01-01, where Unix time starts.
constexpr int64_t kFiletimeUnixOffset = 11644473600LL;
// A FILETIME unit is 100 nanoseconds.
constexpr int64_t kFiletimeUnitsPerSecond = 10000000LL;

// One open path: shared by its opens, one event at a time. The lock is
// recursive so that a thread already in an event of the file (an open
// that ends up flushing other files of its session) can take it again.
struct Entry {
  std::recursive_timed_mutex lock;
  KitFile file;
  std::string path;  // under Impl::mutex
  int opens = 0;     // under Impl::mutex
};

// A FILETIME of 0 gives a zeroed timespec, not the year 1601.
struct timespec FiletimeToTimespec(int64_t filetime) {
  if (filetime == 0) return {};
  const int64_t units = filetime - kFiletimeUnixOffset * kFiletimeUnitsPerSecond;
  int64_t seconds = units / kFiletimeUnitsPerSecond;
  int64_t rest = units % kFiletimeUnitsPerSecond;
  // Division truncates towards zero, so times before 1970 can leave a negative rest, which tv_nsec
  // may not hold. One unit before 1970 gives seconds 0 and rest -1, corrected to -1 and 9999999,
  // thus 999999900 nanoseconds.
  if (rest < 0) {
    rest += kFiletimeUnitsPerSecond;
    --seconds;
  }
  return {static_cast<time_t>(seconds), static_cast<long>(rest * 100)};
}

// Nanoseconds below a whole unit are dropped: 250 becomes 2 units.
int64_t TimespecToFiletime(const struct timespec& t) {
  return (static_cast<int64_t>(t.tv_sec) + kFiletimeUnixOffset) * kFiletimeUnitsPerSecond + t.tv_nsec / 100;
}

// The volume's files have no owner of their own here; they are shown as belonging to the user of
// this process.
void FillStat(const KitFileInfo& info, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  const bool folder = (info.attributes & kKitAttributeDirectory) != 0;
  mode_t mode = folder ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  // Takes away every write bit: 0644 becomes 0444 and 0755 becomes 0555.
  if (info.attributes & kKitAttributeReadOnly) mode &= ~mode_t(0222);
  st->st_mode = mode;
  st->st_nlink = folder ? 2 : 1;
  st->st_uid = getuid();
  st->st_gid = getgid();
  st->st_size = info.endOfFile;
  // st_blocks counts units of 512 bytes, rounded up: 1000 allocated bytes give 1511 / 512 = 2.
  st->st_blocks = (info.allocationSize + 511) / 512;
  st->st_blksize = 0x8000;
  st->st_mtim = FiletimeToTimespec(info.lastWriteTime);
  // A time of 0 counts as not given, and the modification time stands in for it.
  st->st_atim = info.lastAccessTime ? FiletimeToTimespec(info.lastAccessTime) : st->st_mtim;
  st->st_ctim = info.creationTime ? FiletimeToTimespec(info.creationTime) : st->st_mtim;
}

bool IsRoot(const char* path) { return path != nullptr && std::strcmp(path, "/") == 0; }

// Waits for the program to end and gives its exit status, or -1 when it could not be started or
// was ended by a signal. The arguments come by value because posix_spawnp wants writable strings;
// args points into them, so argv must not change before the call.
int RunProgram(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Gives a positive errno, which the callers negate; 0 stays 0. For a rename "not supported"
// becomes EXDEV, on which programs such as mv fall back to copying and deleting. Codes not listed
// become EIO.
int KitErrno(uint32_t code, bool rename) {
  switch (code) {
    case ERROR_SUCCESS: return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY: return ENOMEM;
    case ERROR_SHARING_VIOLATION: return EBUSY;
    case ERROR_NOT_SUPPORTED: return rename ? EXDEV : ENOTSUP;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME: return EINVAL;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    default: return EIO;
  }
}

bool DetachStaleMount(const std::string& folder) {
  // statfs always reaches the file system (stat may be answered from the
  // kernel's cache).
  struct statvfs st {};
  // ENOTCONN is what a FUSE mount answers when the process serving it is gone. Any other result
  // means there is nothing stale to remove.
  if (::statvfs(folder.c_str(), &st) == 0 || errno != ENOTCONN) return false;
  // A direct unmount needs privileges; fusermount3 is the helper that lets ordinary users detach
  // their own FUSE mounts. The result is judged by the second statvfs and not by the helper's exit
  // status.
  if (::umount2(folder.c_str(), MNT_DETACH) != 0) (void)RunProgram({"fusermount3", "-u", "-z", folder});
  return ::statvfs(folder.c_str(), &st) == 0 || errno != ENOTCONN;
}

// The mutex covers only the maps and the path and count in each Entry, and it is released before a
// handler is called, so a slow handler does not block the bookkeeping. Lookups give out shared
// pointers, which keep an Entry alive after it has left the maps.
struct FsKit::Impl {
  Impl(FsKitHandlers& h, FsKitSettings s) : handlers(h), settings(std::move(s)) {}

  FsKitHandlers& handlers;
  FsKitSettings settings;

  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Entry>> byPath;
  // Files whose data the kernel may keep, for DropFileData.
  static constexpr size_t kServedPathsKept = 65536;
  // No more paths are added once the limit is reached, until DropFileData empties the set, which
  // bounds its memory.
  std::set<std::string> served;
  std::map<uint64_t, std::shared_ptr<Entry>> byHandle;
  // Starts at 1, so 0 is not given out as the number of an open file.
  uint64_t nextHandle = 1;

  fuse* f = nullptr;
  bool mediaMounted = false;
  uint32_t timeoutMs = 30000;
  std::string mountPoint;
  FuseLoop loop;
  // A loop that did not stop in time still runs: its storage stays.
  bool abandoned = false;

  std::mutex initMutex;
  std::condition_variable initDone;
  bool initialised = false;

  // Guards f, mediaMounted and mountPoint against the notice thread.
  std::mutex lifeMutex;
  // Guards only the queue and the stop flag, so posting a notice does not wait for an invalidation
  // in progress.
  std::mutex noticeMutex;
  std::condition_variable noticeWake;
  std::deque<std::string> notices;
  bool noticesStop = false;
  std::thread noticeThread;

  // Works only inside a libfuse callback, where the context of the current request is set.
  static Impl& Self() { return *static_cast<Impl*>(fuse_get_context()->private_data); }

  // Gives null for a missing fuse_file_info and for a number that is not or no longer open.
  std::shared_ptr<Entry> ByHandle(const fuse_file_info* fi) {
    if (fi == nullptr) return nullptr;
    std::lock_guard hold(mutex);
    auto it = byHandle.find(fi->fh);
    return it == byHandle.end() ? nullptr : it->second;
  }

  // With nullpath_ok libfuse may pass no path for an open file. The path in the Entry is used
  // then; Moved keeps it up to date across renames.
  std::string PathOf(const char* path, const std::shared_ptr<Entry>& e) {
    if (path != nullptr) return path;
    if (!e) return {};
    std::lock_guard hold(mutex);
    return e->path;
  }

  // Finds or makes the path's entry and counts one more open of it.
  std::shared_ptr<Entry> Reserve(const std::string& path, bool directory) {
    std::lock_guard hold(mutex);
    // Indexing the map creates an empty slot for a new path, which is filled at once under the
    // same lock.
    std::shared_ptr<Entry>& slot = byPath[path];
    if (!slot) {
      slot = std::make_shared<Entry>();
      slot->path = path;
      slot->file.directory = directory;
    }
    ++slot->opens;
    return slot;
  }

  // The name is freed only if it still leads to this Entry. When a file is deleted while open and
  // then made anew, the last close of the old one must not remove the new one's Entry.
  void Unreserve(const std::shared_ptr<Entry>& e) {
    std::lock_guard hold(mutex);
    if (--e->opens > 0) return;
    auto it = byPath.find(e->path);
    if (it != byPath.end() && it->second == e) byPath.erase(it);
  }

  // Opens (or creates) the path: a handle in fi->fh, or -errno.
  int Open(const std::string& path, fuse_file_info* fi, bool directory, bool create, uint32_t attributes) {
    // Reserved before the handler runs, so that two opens of one path at the same time share an
    // Entry and take turns on its lock.
    std::shared_ptr<Entry> e = Reserve(path, directory);
    uint32_t r = 0;
    {
      std::lock_guard hold(e->lock);
      // When the shared KitFile already has a context, a create is carried out as one more open.
      r = create && !e->file.context ? handlers.CreateFile(path, attributes, e->file)
                                     : handlers.OpenFile(path, e->file);
    }
    if (r != 0) {
      // A failed open gives its count back, so no unused Entry stays under the name.
      Unreserve(e);
      return -KitErrno(r);
    }
    {
      std::lock_guard hold(mutex);
      fi->fh = nextHandle++;
      byHandle[fi->fh] = e;
    }
    // Files go through the page cache (mmap, the kernel's read-ahead); what
    // it keeps of a file is dropped at an open that finds the file changed
    // (auto_cache) and by DropFileData.
    if (!directory) {
      std::lock_guard hold(mutex);
      if (served.size() < kServedPathsKept) served.insert(path);
    }
    return 0;
  }

  // The number is taken out of the map first, so no new request can find the file while it is
  // being closed. The Entry's count drops even when CloseFile reports an error, because the open
  // is over either way.
  int Release(const fuse_file_info* fi) {
    std::shared_ptr<Entry> e;
    {
      std::lock_guard hold(mutex);
      auto it = byHandle.find(fi->fh);
      if (it == byHandle.end()) return -EBADF;
      e = it->second;
      byHandle.erase(it);
    }
    uint32_t r = 0;
    {
      std::lock_guard hold(e->lock);
      r = handlers.CloseFile(e->file);
    }
    Unreserve(e);
    return -KitErrno(r);
  }

  // Runs fn on the open file of fi, or on a short open of the path (as a
  // program that changes a file by name opens it first).
  int WithFile(const char* path, fuse_file_info* fi, const std::function<uint32_t(KitFile&)>& fn) {
    if (std::shared_ptr<Entry> e = ByHandle(fi)) {
      std::lock_guard hold(e->lock);
      return -KitErrno(fn(e->file));
    }
    if (path == nullptr) return -EBADF;
    bool exists = false;
    KitFileInfo info;
    // The root is known to be a directory, so it is not looked up.
    if (!IsRoot(path)) {
      if (const uint32_t r = handlers.GetFileInfo(path, exists, info); r != 0) return -KitErrno(r);
      if (!exists) return -ENOENT;
    }
    const bool directory = IsRoot(path) || (info.attributes & kKitAttributeDirectory) != 0;
    fuse_file_info shortOpen{};
    if (const int r = Open(path, &shortOpen, directory, false, 0); r != 0) return r;
    int answer = 0;
    if (std::shared_ptr<Entry> e = ByHandle(&shortOpen)) {
      std::lock_guard hold(e->lock);
      answer = -KitErrno(fn(e->file));
    }
    // The short open is closed even when fn failed; the error of fn goes before that of the close.
    const int closed = Release(&shortOpen);
    return answer != 0 ? answer : closed;
  }

  // After a delete: a later open of the name gets a file of its own.
  void Forget(const std::string& path) {
    std::lock_guard hold(mutex);
    // Only the name is dropped. Opens of the deleted file keep their Entry through byHandle.
    byPath.erase(path);
  }

  // Gives the open entries at and below the old name their new paths. Moving /a to /b turns /a/x
  // into /b/x, while /ab stays, because the character after the prefix is not a slash.
  void Moved(const std::string& from, const std::string& to) {
    std::lock_guard hold(mutex);
    // A file replaced by the move loses its name here, though its opens stay valid.
    byPath.erase(to);
    std::vector<std::pair<std::string, std::shared_ptr<Entry>>> moved;
    for (auto it = byPath.begin(); it != byPath.end();) {
      const std::string& key = it->first;
      if (key == from || (key.size() > from.size() && key.compare(0, from.size(), from) == 0 && key[from.size()] == '/')) {
        moved.emplace_back(to + key.substr(from.size()), it->second);
        it = byPath.erase(it);
      } else {
        ++it;
      }
    }
    // Inserted in a second pass: a new key sorting after the iterator could otherwise be visited
    // again in the loop above.
    for (auto& [key, e] : moved) {
      e->path = key;
      byPath[key] = e;
    }
  }

  void ServeNotices() {
    for (;;) {
      std::string path;
      {
        std::unique_lock hold(noticeMutex);
        noticeWake.wait(hold, [this] { return noticesStop || !notices.empty(); });
        // Reached with an empty queue only after a stop, so notices already queued are still
        // worked off before the thread ends.
        if (notices.empty()) return;
        path = std::move(notices.front());
        notices.pop_front();
      }
      // Held during the invalidation, so that the fuse object cannot be destroyed meanwhile. A
      // notice that comes while nothing is mounted is dropped.
      std::lock_guard life(lifeMutex);
      if (f != nullptr && mediaMounted && !mountPoint.empty()) {
        (void)fuse_invalidate_path(f, path.c_str());
        const size_t slash = path.rfind('/');
        // The folder holding the path is refreshed as well: /a/b gives /a, and /a gives the root.
        const std::string parent = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
        (void)fuse_invalidate_path(f, parent.c_str());
      }
    }
  }

  void StopNotices() {
    {
      std::lock_guard hold(noticeMutex);
      noticesStop = true;
    }
    noticeWake.notify_all();
    if (noticeThread.joinable()) noticeThread.join();
  }

  // False when the loop did not end within the time-out.
  bool StopLoop() {
    // Nothing mounted counts as stopped, so repeated calls do no harm.
    if (f == nullptr || mountPoint.empty()) return true;
    {
      std::lock_guard life(lifeMutex);
      // fuse_exit only marks the session as ended; the unmount is what wakes threads waiting for a
      // request.
      fuse_exit(f);
      fuse_unmount(f);
    }
    // The wait runs without lifeMutex, so MountingPoint and the notice thread are not held up for
    // the length of the time-out.
    const bool stopped = loop.Stop(timeoutMs);
    if (!stopped) abandoned = true;
    std::lock_guard life(lifeMutex);
    // Cleared even after a time-out. A second call then returns true, which is why DeleteStorage
    // also looks at abandoned.
    mountPoint.clear();
    return stopped;
  }
};

namespace {

using Impl = FsKit::Impl;

// Runs when the kernel's first message has been handled, and so tells AddMountingPoint that the
// mount is being served.
void* KitInit(fuse_conn_info*, fuse_config* cfg) {
  Impl& self = Impl::Self();
  // Deletes go to the handlers at once (no ".fuse_hidden" renames); the
  // open files carry their own path.
  cfg->hard_remove = 1;
  cfg->nullpath_ok = 1;
  cfg->auto_cache = 1;
  cfg->use_ino = 0;
  // The kernel may reuse names and attributes for one second, but does not remember missing names,
  // so a file that appears by another way is found at once.
  cfg->entry_timeout = 1;
  cfg->attr_timeout = 1;
  cfg->negative_timeout = 0;
  {
    std::lock_guard hold(self.initMutex);
    self.initialised = true;
  }
  self.initDone.notify_all();
  // libfuse takes the returned pointer as the new private_data, which Self reads; null here would
  // break the later callbacks.
  return &self;
}

// The root is answered without a handler. An open file is asked about through its KitFile and
// under its lock, any other by path alone.
int KitGetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
  Impl& self = Impl::Self();
  const std::shared_ptr<Entry> open = self.ByHandle(fi);
  const std::string p = self.PathOf(path, open);
  if (p.empty() || p == "/") {
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    st->st_uid = getuid();
    st->st_gid = getgid();
    return 0;
  }
  bool exists = false;
  KitFileInfo info;
  uint32_t r = 0;
  if (open) {
    std::lock_guard hold(open->lock);
    r = self.handlers.GetOpenFileInfo(open->file, p, exists, info);
  } else {
    r = self.handlers.GetFileInfo(p, exists, info);
  }
  if (r != 0) return -KitErrno(r);
  if (!exists) return -ENOENT;
  FillStat(info, st);
  return 0;
}

int KitOpenDir(const char* path, fuse_file_info* fi) { return Impl::Self().Open(path, fi, true, false, 0); }
int KitOpen(const char* path, fuse_file_info* fi) { return Impl::Self().Open(path, fi, false, false, 0); }
int KitCreate(const char* path, mode_t, fuse_file_info* fi) {
  return Impl::Self().Open(path, fi, false, true, kKitAttributeNormal);
}
int KitRelease(const char*, fuse_file_info* fi) { return Impl::Self().Release(fi); }

// Fills the whole listing in one call: offset 0 passed to the filler tells libfuse to buffer the
// entries and to serve later parts itself. The directory's lock is held throughout.
int KitReadDir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t, fuse_file_info* fi,
               fuse_readdir_flags) {
  Impl& self = Impl::Self();
  std::shared_ptr<Entry> e = self.ByHandle(fi);
  if (!e) return -EBADF;
  const std::string p = self.PathOf(path, e);
  std::lock_guard hold(e->lock);
  struct stat st {};
  st.st_mode = S_IFDIR;
  filler(buffer, ".", &st, 0, fuse_fill_dir_flags{});
  filler(buffer, "..", &st, 0, fuse_fill_dir_flags{});
  KitEnumeration enumeration;
  bool restart = true;
  for (;;) {
    bool found = false;
    std::string name;
    KitFileInfo info;
    const uint32_t r = self.handlers.EnumerateDirectory(p, "*", restart, enumeration, found, name, info);
    // Only the first step starts the enumeration from the beginning; left true, the loop would
    // return the first entry again and again.
    restart = false;
    if (r != 0) {
      self.handlers.CloseDirectoryEnumeration(enumeration);
      return -KitErrno(r);
    }
    if (!found) break;
    FillStat(info, &st);
    if (filler(buffer, name.c_str(), &st, 0, fuse_fill_dir_flags{}) != 0) break;
  }
  self.handlers.CloseDirectoryEnumeration(enumeration);
  return 0;
}

int KitRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  Impl& self = Impl::Self();
  std::shared_ptr<Entry> e = self.ByHandle(fi);
  if (!e) return -EBADF;
  std::lock_guard hold(e->lock);
  uint32_t done = 0;
  const uint32_t r = self.handlers.ReadFile(e->file, offset, buffer, static_cast<uint32_t>(size), done);
  // A count below the requested size is passed on as it is, which a reader takes as the end of the
  // file.
  return r != 0 ? -KitErrno(r) : static_cast<int>(done);
}

int KitWrite(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  Impl& self = Impl::Self();
  std::shared_ptr<Entry> e = self.ByHandle(fi);
  if (!e) return -EBADF;
  std::lock_guard hold(e->lock);
  uint32_t done = 0;
  const uint32_t r = self.handlers.WriteFile(e->file, offset, buffer, static_cast<uint32_t>(size), done);
  return r != 0 ? -KitErrno(r) : static_cast<int>(done);
}

// The kernel sends a flush at each close of a descriptor, so it can come several times for one
// open. Its error reaches the program's close call, whereas one from release does not.
int KitFlush(const char*, fuse_file_info* fi) {
  Impl& self = Impl::Self();
  std::shared_ptr<Entry> e = self.ByHandle(fi);
  if (!e) return -EBADF;
  std::lock_guard hold(e->lock);
  return -KitErrno(self.handlers.FlushFile(e->file));
}

int KitFsync(const char* path, int, fuse_file_info* fi) { return KitFlush(path, fi); }

// fi is null for a truncate by name; WithFile then opens the file for the length of the change.
int KitTruncate(const char* path, off_t size, fuse_file_info* fi) {
  Impl& self = Impl::Self();
  return self.WithFile(path, fi, [&](KitFile& file) { return self.handlers.SetEndOfFile(file, size); });
}

int KitChmod(const char* path, mode_t mode, fuse_file_info* fi) {
  Impl& self = Impl::Self();
  // One write bit for anyone is enough to make the file writable: 0200 gives normal, 0444 gives
  // read-only.
  const uint32_t attributes = (mode & 0222) != 0 ? kKitAttributeNormal : kKitAttributeReadOnly;
  return self.WithFile(path, fi, [&](KitFile& file) { return self.handlers.SetFileAttributes(file, attributes, {}); });
}

int KitChown(const char*, uid_t uid, gid_t gid, fuse_file_info*) {
  // Only the mounting user's own ids stand.
  if ((uid != static_cast<uid_t>(-1) && uid != getuid()) || (gid != static_cast<gid_t>(-1) && gid != getgid()))
    return -EPERM;
  // Accepted without storing anything, because FillStat shows these ids anyway.
  return 0;
}

// Only tv[1], the modification time, is used. A null tv or UTIME_NOW means the present time;
// UTIME_OMIT leaves nothing to do and counts as success, whatever access time was asked for.
int KitUtimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  Impl& self = Impl::Self();
  std::optional<int64_t> modified;
  if (tv == nullptr || tv[1].tv_nsec == UTIME_NOW) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    modified = TimespecToFiletime(now);
  } else if (tv[1].tv_nsec != UTIME_OMIT) {
    modified = TimespecToFiletime(tv[1]);
  }
  if (!modified) return 0;
  return self.WithFile(path, fi, [&](KitFile& file) { return self.handlers.SetFileAttributes(file, 0, modified); });
}

// Creating through the handlers leaves the folder open, while mkdir gives its caller no
// descriptor, so it is closed straight away.
int KitMkdir(const char* path, mode_t) {
  Impl& self = Impl::Self();
  KitFile file;
  file.directory = true;
  if (const uint32_t r = self.handlers.CreateFile(path, kKitAttributeDirectory, file); r != 0) return -KitErrno(r);
  return -KitErrno(self.handlers.CloseFile(file));
}

int KitUnlink(const char* path) {
  Impl& self = Impl::Self();
  if (const uint32_t r = self.handlers.DeleteFile(path); r != 0) return -KitErrno(r);
  // Only after the delete has succeeded; on a failure the opens and the name still belong
  // together.
  self.Forget(path);
  return 0;
}

int KitRmdir(const char* path) {
  Impl& self = Impl::Self();
  bool empty = false;
  // Asked first, so that a folder with contents gives ENOTEMPTY and DeleteFile is not called for
  // it.
  if (const uint32_t r = self.handlers.IsDirectoryEmpty(path, empty); r != 0) return -KitErrno(r);
  if (!empty) return -ENOTEMPTY;
  return KitUnlink(path);
}

int KitRename(const char* from, const char* to, unsigned int flags) {
  Impl& self = Impl::Self();
  // Swapping two names is not offered, and neither are flags other than RENAME_NOREPLACE.
  if (flags & RENAME_EXCHANGE) return -EINVAL;
  if (flags & ~unsigned(RENAME_NOREPLACE)) return -EINVAL;
  if (flags & RENAME_NOREPLACE) {
    bool exists = false;
    KitFileInfo info;
    // The rename handler is given no flags, so an existing target has to be found before it is
    // called.
    if (const uint32_t r = self.handlers.GetFileInfo(to, exists, info); r != 0) return -KitErrno(r);
    if (exists) return -EEXIST;
  }
  if (const uint32_t r = self.handlers.RenameOrMoveFile(from, to); r != 0) return -KitErrno(r, true);
  // Follows a successful rename only, so that the entries' paths match what the handlers know.
  self.Moved(from, to);
  return 0;
}

// The handler's sizes are passed on as counts of kKitSectorSize blocks. The file counts are fixed
// figures and are not measured.
int KitStatfs(const char*, struct statvfs* st) {
  Impl& self = Impl::Self();
  int64_t total = 0;
  int64_t free = 0;
  if (const uint32_t r = self.handlers.GetVolumeSize(total, free); r != 0) return -KitErrno(r);
  std::memset(st, 0, sizeof *st);
  st->f_bsize = kKitSectorSize;
  st->f_frsize = kKitSectorSize;
  st->f_blocks = static_cast<fsblkcnt_t>(total);
  st->f_bfree = static_cast<fsblkcnt_t>(free);
  st->f_bavail = static_cast<fsblkcnt_t>(free);
  st->f_files = 1 << 20;
  st->f_ffree = 1 << 20;
  st->f_favail = 1 << 20;
  st->f_namemax = 255;
  return 0;
}

// Only the root carries attributes: the file system's name, the label and the volume id, the
// latter as eight hex digits (0x1A2B gives 00001A2B).
int KitGetXattr(const char* path, const char* name, char* value, size_t size) {
  Impl& self = Impl::Self();
  if (!IsRoot(path)) return -ENODATA;
  std::string answer;
  if (std::strcmp(name, kKitQueryName) == 0) {
    answer = self.settings.fileSystemName;
  } else if (std::strcmp(name, kKitQueryLabel) == 0) {
    if (const uint32_t r = self.handlers.GetVolumeLabel(answer); r != 0) return -KitErrno(r);
  } else if (std::strcmp(name, kKitQueryId) == 0) {
    uint32_t id = 0;
    if (const uint32_t r = self.handlers.GetVolumeId(id); r != 0) return -KitErrno(r);
    char text[16];
    std::snprintf(text, sizeof text, "%08X", id);
    answer = text;
  } else {
    return -ENODATA;
  }
  // Size 0 asks for the length needed, and a buffer that is too small gets ERANGE. The value is
  // copied without a terminating zero.
  if (size == 0) return static_cast<int>(answer.size());
  if (size < answer.size()) return -ERANGE;
  std::memcpy(value, answer.data(), answer.size());
  return static_cast<int>(answer.size());
}

int KitListXattr(const char* path, char* list, size_t size) {
  if (!IsRoot(path)) return 0;
  std::string names;
  // The names follow one another, each ended by a zero byte, as listxattr callers expect.
  for (const char* n : {kKitQueryName, kKitQueryLabel, kKitQueryId}) names.append(n).push_back('\0');
  if (size == 0) return static_cast<int>(names.size());
  if (size < names.size()) return -ERANGE;
  std::memcpy(list, names.data(), names.size());
  return static_cast<int>(names.size());
}

int KitSetXattr(const char*, const char*, const char*, size_t, int) { return -ENOTSUP; }

int KitFsyncDir(const char*, int, fuse_file_info*) { return 0; }

// No exception may unwind through libfuse's C frames.
template <typename Fn>
int Guarded(Fn&& fn) noexcept {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  } catch (...) {
    return -EIO;
  }
}

// The lambdas capture nothing, so they convert to the plain C function pointers libfuse takes;
// they reach the state through Impl::Self.
fuse_operations Operations() {
  fuse_operations ops{};
  ops.init = KitInit;
  ops.getattr = [](const char* p, struct stat* st, fuse_file_info* fi) {
    return Guarded([&] { return KitGetAttr(p, st, fi); });
  };
  ops.opendir = [](const char* p, fuse_file_info* fi) { return Guarded([&] { return KitOpenDir(p, fi); }); };
  ops.readdir = [](const char* p, void* b, fuse_fill_dir_t filler, off_t o, fuse_file_info* fi,
                   fuse_readdir_flags f) { return Guarded([&] { return KitReadDir(p, b, filler, o, fi, f); }); };
  ops.releasedir = [](const char* p, fuse_file_info* fi) { return Guarded([&] { return KitRelease(p, fi); }); };
  ops.fsyncdir = KitFsyncDir;
  ops.open = [](const char* p, fuse_file_info* fi) { return Guarded([&] { return KitOpen(p, fi); }); };
  ops.create = [](const char* p, mode_t m, fuse_file_info* fi) { return Guarded([&] { return KitCreate(p, m, fi); }); };
  ops.release = [](const char* p, fuse_file_info* fi) { return Guarded([&] { return KitRelease(p, fi); }); };
  ops.read = [](const char* p, char* b, size_t n, off_t o, fuse_file_info* fi) {
    return Guarded([&] { return KitRead(p, b, n, o, fi); });
  };
  ops.write = [](const char* p, const char* b, size_t n, off_t o, fuse_file_info* fi) {
    return Guarded([&] { return KitWrite(p, b, n, o, fi); });
  };
  ops.flush = [](const char* p, fuse_file_info* fi) { return Guarded([&] { return KitFlush(p, fi); }); };
  ops.fsync = [](const char* p, int d, fuse_file_info* fi) { return Guarded([&] { return KitFsync(p, d, fi); }); };
  ops.truncate = [](const char* p, off_t n, fuse_file_info* fi) { return Guarded([&] { return KitTruncate(p, n, fi); }); };
  ops.chmod = [](const char* p, mode_t m, fuse_file_info* fi) { return Guarded([&] { return KitChmod(p, m, fi); }); };
  ops.chown = KitChown;
  ops.utimens = [](const char* p, const struct timespec tv[2], fuse_file_info* fi) {
    return Guarded([&] { return KitUtimens(p, tv, fi); });
  };
  ops.mkdir = [](const char* p, mode_t m) { return Guarded([&] { return KitMkdir(p, m); }); };
  ops.unlink = [](const char* p) { return Guarded([&] { return KitUnlink(p); }); };
  ops.rmdir = [](const char* p) { return Guarded([&] { return KitRmdir(p); }); };
  ops.rename = [](const char* f, const char* t, unsigned int fl) { return Guarded([&] { return KitRename(f, t, fl); }); };
  ops.statfs = [](const char* p, struct statvfs* st) { return Guarded([&] { return KitStatfs(p, st); }); };
  ops.getxattr = [](const char* p, const char* n, char* v, size_t sz) {
    return Guarded([&] { return KitGetXattr(p, n, v, sz); });
  };
  ops.listxattr = [](const char* p, char* l, size_t sz) { return Guarded([&] { return KitListXattr(p, l, sz); }); };
  ops.setxattr = KitSetXattr;
  return ops;
}

}  // namespace

FsKit::FsKit(FsKitHandlers& handlers, FsKitSettings settings)
    : impl_(std::make_unique<Impl>(handlers, std::move(settings))) {
  // The thread holds a bare pointer to the Impl, so it must be joined before the Impl is freed.
  impl_->noticeThread = std::thread([impl = impl_.get()] { impl->ServeNotices(); });
}

// The mount goes first, then the storage, and the notice thread last, as it uses the Impl until it
// is joined.
FsKit::~FsKit() {
  (void)DeleteMountingPoint();
  (void)UnmountMedia();
  DeleteStorage();
  impl_->StopNotices();
  // A loop that never stopped still reaches the kit's state: it stays.
  if (impl_->abandoned) (void)impl_.release();
}

uint32_t FsKit::CreateStorage() {
  if (impl_->f != nullptr) return ERROR_SUCCESS;
  static const fuse_operations ops = Operations();
  // The options form one comma-separated list, so a plain comma in either setting would begin
  // another option.
  std::string options = "fsname=" + impl_->settings.fsname + ",subtype=" + impl_->settings.subtype +
                        ",noexec,nosuid,nodev";
  const char* argv[] = {"fs_kit", "-o", options.c_str()};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  // The Impl pointer becomes the private_data of the requests.
  fuse* made = fuse_new(&args, &ops, sizeof ops, impl_.get());
  fuse_opt_free_args(&args);
  std::lock_guard life(impl_->lifeMutex);
  impl_->f = made;
  return impl_->f != nullptr ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

// Changes only the state; the kernel sees nothing until AddMountingPoint. The time-out serves both
// for the wait on a start and for the wait on a stop.
uint32_t FsKit::MountMedia(uint32_t timeoutMs) {
  if (impl_->f == nullptr) return ERROR_NOT_READY;
  std::lock_guard life(impl_->lifeMutex);
  impl_->timeoutMs = timeoutMs;
  impl_->mediaMounted = true;
  return ERROR_SUCCESS;
}

uint32_t FsKit::AddMountingPoint(const std::string& folder) {
  Impl& self = *impl_;
  if (self.f == nullptr || !self.mediaMounted) return ERROR_NOT_READY;
  if (!self.mountPoint.empty()) return ERROR_ALREADY_EXISTS;
  (void)DetachStaleMount(folder);
  struct stat st {};
  struct stat parent {};
  // /mnt/e gives /mnt; for /e the only slash is at 0, so one character is kept and the result is
  // the root.
  const std::string above = folder.substr(0, folder.find_last_of('/') == 0 ? 1 : folder.find_last_of('/'));
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_ALREADY_EXISTS;
  // A folder on another device than its parent already has something mounted on it.
  if (::stat(above.c_str(), &parent) != 0 || parent.st_dev != st.st_dev) return ERROR_ALREADY_EXISTS;
  {
    std::lock_guard hold(self.initMutex);
    // Reset before the loop starts; a flag left from an earlier mount would end the wait below at
    // once.
    self.initialised = false;
  }
  if (fuse_mount(self.f, folder.c_str()) != 0) return ERROR_GEN_FAILURE;
  {
    std::lock_guard life(self.lifeMutex);
    self.mountPoint = folder;
  }
  // The pointer and the thread count are copied into the loop's function, because a loop that
  // outlives its time-out must not depend on self.f, which DeleteStorage sets to null.
  self.loop.Start([f = self.f, threads = self.settings.maxThreads] {
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(config, 0);
    fuse_loop_cfg_set_max_threads(config, threads);
    (void)fuse_loop_mt(f, config);
    fuse_loop_cfg_destroy(config);
  });
  bool served = false;
  {
    std::unique_lock hold(self.initMutex);
    // The predicate also covers an init that ran before this wait began.
    served = self.initDone.wait_for(hold, std::chrono::milliseconds(self.timeoutMs), [&] { return self.initialised; });
  }
  if (!served) {
    // The mount exists by now, so it has to be taken down again before the failure is reported.
    self.StopLoop();
    return ERROR_TIMEOUT;
  }
  return ERROR_SUCCESS;
}

uint32_t FsKit::DeleteMountingPoint() {
  if (impl_->mountPoint.empty()) return ERROR_FILE_NOT_FOUND;
  return impl_->StopLoop() ? ERROR_SUCCESS : ERROR_TIMEOUT;
}

uint32_t FsKit::UnmountMedia() {
  if (!impl_->mediaMounted) return ERROR_NOT_READY;
  (void)impl_->StopLoop();
  std::lock_guard life(impl_->lifeMutex);
  impl_->mediaMounted = false;
  return ERROR_SUCCESS;
}

void FsKit::DeleteStorage() {
  Impl& self = *impl_;
  if (self.f == nullptr) return;
  // abandoned is checked too, because after an earlier time-out StopLoop finds no mount point and
  // reports success.
  if (!self.StopLoop() || self.abandoned) {
    // Its handlers may still be running: nothing of it can go.
    std::lock_guard life(self.lifeMutex);
    self.f = nullptr;
    self.mediaMounted = false;
    return;
  }
  // Files still open when the mount went: closed, so that what they
  // hold reaches their handlers.
  std::map<uint64_t, std::shared_ptr<Entry>> open;
  {
    std::lock_guard hold(self.mutex);
    // Swapped out, so that the handlers below run without the mutex.
    open.swap(self.byHandle);
  }
  // Runs once per handle and not per file: a file opened twice gets the two closes that its two
  // releases would have brought.
  for (auto& [handle, e] : open) {
    std::lock_guard hold(e->lock);
    (void)self.handlers.CloseFile(e->file);
  }
  {
    std::lock_guard hold(self.mutex);
    self.byPath.clear();
  }
  std::lock_guard life(self.lifeMutex);
  // Under lifeMutex, so the notice thread is not inside fuse_invalidate_path when the object goes.
  fuse_destroy(self.f);
  self.f = nullptr;
  self.mediaMounted = false;
}

bool FsKit::StorageCreated() const { return impl_->f != nullptr; }
bool FsKit::Active() const { return impl_->f != nullptr && impl_->mediaMounted; }
std::string FsKit::MountingPoint() const {
  std::lock_guard life(impl_->lifeMutex);
  return impl_->mountPoint;
}

// Only queues the path. Invalidating directly from a file operation could deadlock with the
// kernel, which may hold locks for that very request.
void FsKit::NotifyDirectoryChange(const std::string& path) {
  {
    std::lock_guard hold(impl_->noticeMutex);
    impl_->notices.push_back(path);
  }
  impl_->noticeWake.notify_one();
}

// Takes the recorded paths and leaves the set empty; an open after this records its file again.
void FsKit::DropFileData() {
  std::set<std::string> paths;
  {
    std::lock_guard hold(impl_->mutex);
    paths.swap(impl_->served);
  }
  {
    std::lock_guard hold(impl_->noticeMutex);
    for (const std::string& p : paths) impl_->notices.push_back(p);
  }
  impl_->noticeWake.notify_one();
}

// Each Entry is visited once, however many handles lead to it. The wait applies to each file
// separately, so three busy files can take three times waitMs; a file whose lock was not obtained
// is skipped, and the result is then false.
bool FsKit::ForEachOpenFile(const std::function<void(KitFile&)>& fn, uint32_t waitMs) {
  std::vector<std::shared_ptr<Entry>> open;
  {
    std::lock_guard hold(impl_->mutex);
    for (auto& [handle, e] : impl_->byHandle)
      if (std::find(open.begin(), open.end(), e) == open.end()) open.push_back(e);
  }
  bool all = true;
  for (const std::shared_ptr<Entry>& e : open) {
    std::unique_lock hold(e->lock, std::chrono::milliseconds(waitMs));
    if (!hold.owns_lock()) {
      all = false;
      continue;
    }
    fn(e->file);
  }
  return all;
}

}  // namespace Norvane
