// The kit mounted for real with a toy handler set that keeps its files in
// memory: what the kernel sees, one context per open path, the stale mount
// of a killed process, and the errno table.
#include "platform/fs_kit/fs_kit.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/win32_errors.h"
#include "testing/support/command_output.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

// One open file's state, shared by its opens. opens starts at 1 for the open that made it; path is
// the name from that time, and Path brings it up to date when a handler next needs it.
struct ToyContext : KitUserContext {
  int opens = 1;
  std::string path;
};

// A listing's snapshot of names and the place reached in it, so files made or deleted midway do
// not shift the position.
struct ToyEnumeration : KitUserContext {
  std::vector<std::string> names;
  size_t next = 0;
};

// Keeps a flat map from full path to node with no tree, so folder questions are answered by
// comparing path prefixes. Handlers lock mutex around their use of nodes; it is not recursive, so
// none may call another locking handler while holding it.
class ToyHandlers : public FsKitHandlers {
 public:
  struct Node {
    bool folder = false;
    std::string data;
    uint32_t attributes = 0;
  };
  std::mutex mutex;
  std::map<std::string, Node> nodes{{"/", {true, {}, 0}}};
  int contextsMade = 0;
  int contextsGone = 0;
  std::vector<std::string> closedAs;  // the context's path at its last close

  uint32_t GetVolumeSize(int64_t& total, int64_t& free) override {
    // Counted in 512-byte units: the statvfs check below expects 2048 * 512 = 1048576 bytes.
    total = free = 2048;
    return 0;
  }
  uint32_t GetVolumeLabel(std::string& label) override {
    label = "Toy";
    return 0;
  }
  uint32_t GetVolumeId(uint32_t& id) override {
    id = 0x1234ABCD;
    return 0;
  }
  uint32_t CreateFile(const std::string& path, uint32_t attributes, KitFile& file) override {
    std::lock_guard hold(mutex);
    // Refused before the map is touched, so a second create cannot empty an existing file.
    if (nodes.count(path)) return ERROR_ALREADY_EXISTS;
    nodes[path] = {(attributes & kKitAttributeDirectory) != 0, {}, 0};
    MakeContext(path, file);
    return 0;
  }
  uint32_t OpenFile(const std::string& path, KitFile& file) override {
    std::lock_guard hold(mutex);
    // A context already here means the file is open, so this only counts one more. The path is not
    // looked up, as the file may have been renamed or deleted since its first open.
    if (file.context) {
      ++static_cast<ToyContext&>(*file.context).opens;
      return 0;
    }
    if (!nodes.count(path)) return ERROR_FILE_NOT_FOUND;
    MakeContext(path, file);
    return 0;
  }
  uint32_t CloseFile(KitFile& file) override {
    std::lock_guard hold(mutex);
    if (!file.context) return 0;
    auto& c = static_cast<ToyContext&>(*file.context);
    // Three opens give a count of 3: two closes leave 2 and 1 and return here, the third reaches 0
    // and drops the context.
    if (--c.opens > 0) return 0;
    // Must come before the reset, which destroys the context that c refers to.
    closedAs.push_back(c.path);
    file.context.reset();
    ++contextsGone;
    return 0;
  }
  uint32_t GetFileInfo(const std::string& path, bool& exists, KitFileInfo& info) override {
    std::lock_guard hold(mutex);
    auto it = nodes.find(path);
    // A missing path is no failure here: exists is false and the return is 0.
    exists = it != nodes.end();
    if (!exists) return 0;
    info.attributes = it->second.attributes | (it->second.folder ? kKitAttributeDirectory : 0);
    info.endOfFile = static_cast<int64_t>(it->second.data.size());
    info.allocationSize = info.endOfFile;
    // 1700000000 seconds since 1970, moved to the 1601 epoch and put in 100-nanosecond ticks:
    // 133444736000000000. The stat check expects 1700000000 back.
    info.lastWriteTime = (1700000000LL + 11644473600LL) * 10000000LL;
    return 0;
  }
  uint32_t EnumerateDirectory(const std::string& path, std::string_view, bool restart, KitEnumeration& e,
                              bool& found, std::string& name, KitFileInfo& info) override {
    if (restart) e.context.reset();
    if (!e.context) {
      auto list = std::make_unique<ToyEnumeration>();
      // Held for the snapshot only. GetFileInfo below locks the same mutex, so still holding it
      // there would deadlock.
      std::lock_guard hold(mutex);
      const std::string prefix = path == "/" ? "/" : path + "/";
      // Keeps direct children only. For /docs the prefix is /docs/, so /docs/a.txt gives a.txt,
      // while /docs/x/y has a further slash and is left out. The size check keeps the root out of
      // its own listing.
      for (auto& [p, n] : nodes)
        if (p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0 &&
            p.find('/', prefix.size()) == std::string::npos)
          list->names.push_back(p.substr(prefix.size()));
      e.context = std::move(list);
    }
    auto& list = static_cast<ToyEnumeration&>(*e.context);
    found = list.next < list.names.size();
    // The end of a listing is no failure: found is false and the return is 0. An empty folder ends
    // this way on its first call.
    if (!found) return 0;
    name = list.names[list.next++];
    bool exists = false;
    return GetFileInfo((path == "/" ? "/" : path + "/") + name, exists, info);
  }
  void CloseDirectoryEnumeration(KitEnumeration& e) override { e.context.reset(); }
  uint32_t SetEndOfFile(KitFile& file, int64_t size) override {
    std::lock_guard hold(mutex);
    nodes[Path(file)].data.resize(static_cast<size_t>(size));
    return 0;
  }
  uint32_t SetFileAttributes(KitFile& file, uint32_t attributes, std::optional<int64_t>) override {
    std::lock_guard hold(mutex);
    // Zero leaves the attributes as they are. Otherwise only the read-only bit is kept; the folder
    // bit comes from Node::folder in GetFileInfo.
    if (attributes != 0) nodes[Path(file)].attributes = attributes & kKitAttributeReadOnly;
    return 0;
  }
  uint32_t DeleteFile(const std::string& path) override {
    std::lock_guard hold(mutex);
    return nodes.erase(path) ? 0 : ERROR_FILE_NOT_FOUND;
  }
  uint32_t RenameOrMoveFile(const std::string& from, const std::string& to) override {
    std::lock_guard hold(mutex);
    auto it = nodes.find(from);
    if (it == nodes.end()) return ERROR_FILE_NOT_FOUND;
    // Plays a move that the handlers cannot do. The node stays where it was, and the rename test
    // expects the caller to see EXDEV.
    if (to.find("/cross/") == 0) return ERROR_NOT_SUPPORTED;
    // Copied before the erase, which invalidates the iterator. The assignment to nodes[to]
    // replaces a node already there, and renamed leads contexts opened under the old name to the
    // new one.
    Node n = it->second;
    nodes.erase(it);
    nodes[to] = n;
    renamed[from] = to;
    return 0;
  }
  uint32_t ReadFile(KitFile& file, int64_t offset, void* buffer, uint32_t count, uint32_t& done) override {
    std::lock_guard hold(mutex);
    const std::string& data = nodes[Path(file)].data;
    // With 5 bytes of data, offset 3 and count 10 give min(10, 2) = 2, and offset 5 gives 0. The
    // end is checked first because the unsigned subtraction would wrap for an offset past it.
    done = offset >= int64_t(data.size()) ? 0 : uint32_t(std::min<size_t>(count, data.size() - size_t(offset)));
    std::memcpy(buffer, data.data() + offset, done);
    return 0;
  }
  uint32_t WriteFile(KitFile& file, int64_t offset, const void* buffer, uint32_t count, uint32_t& done) override {
    std::lock_guard hold(mutex);
    // Uses find, as nodes[...] would make a new node when the file's name is gone from the map.
    auto it = nodes.find(Path(file));
    if (it == nodes.end()) return ERROR_INVALID_HANDLE;
    std::string& data = it->second.data;
    // Grows but never shrinks. With 5 bytes of data, 2 bytes at offset 8 make the size 10, and
    // bytes 5 to 7 are zero.
    if (data.size() < size_t(offset) + count) data.resize(size_t(offset) + count);
    std::memcpy(data.data() + offset, buffer, count);
    done = count;
    return 0;
  }
  uint32_t IsDirectoryEmpty(const std::string& path, bool& empty) override {
    std::lock_guard hold(mutex);
    empty = true;
    // The added slash keeps /docs2/x from counting as something inside /docs.
    for (auto& [p, n] : nodes)
      if (p.rfind(path + "/", 0) == 0) empty = false;
    return 0;
  }
  uint32_t FlushFile(KitFile&) override { return flushAnswer; }

  // What FlushFile answers; a test sets it to make flushes fail.
  uint32_t flushAnswer = 0;
  std::map<std::string, std::string> renamed;

 private:
  // The callers already hold mutex, so this must not lock it.
  void MakeContext(const std::string& path, KitFile& file) {
    auto c = std::make_unique<ToyContext>();
    c->path = path;
    file.context = std::move(c);
    ++contextsMade;
  }
  // The context's path follows renames, as a vault file's handle does.
  std::string Path(KitFile& file) {
    // Follows a chain of renames to its end: after /f to /g and /g to /h, a context made as /f
    // gives /h. The result is stored, so the next call starts from there. Needs a context, and
    // mutex held by the caller.
    std::string p = static_cast<ToyContext&>(*file.context).path;
    for (auto it = renamed.find(p); it != renamed.end(); it = renamed.find(p)) p = it->second;
    static_cast<ToyContext&>(*file.context).path = p;
    return p;
  }
};

FsKitSettings ToySettings() { return {"exFAT", "ToyKit", "toykit", 8}; }

// Members are destroyed in reverse order, so kit_ goes before the toy_ it calls, and the temporary
// folder goes last. Keep this order when adding members.
class KitMount : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, so no test can pass by working on the plain folder
  // under a mount that never came up.
  void SetUp() override {
    mount_ = dir_.path() + "/mnt";
    ASSERT_EQ(::mkdir(mount_.c_str(), 0700), 0);
    ASSERT_EQ(kit_.CreateStorage(), 0u);
    ASSERT_EQ(kit_.MountMedia(30000), 0u);
    ASSERT_EQ(kit_.AddMountingPoint(mount_), 0u);
  }
  std::string P(const std::string& name) const { return mount_ + "/" + name; }

  test::TempDir dir_{"norvane-fs-kit"};
  std::string mount_;
  ToyHandlers toy_;
  FsKit kit_{toy_, ToySettings()};
};

TEST_F(KitMount, ServesFilesFoldersAndTheVolumeQuery) {
  ASSERT_EQ(::mkdir(P("docs").c_str(), 0755), 0);
  std::ofstream(P("docs/a.txt")) << "hello";
  std::ifstream in(P("docs/a.txt"));
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "hello");
  struct stat st {};
  ASSERT_EQ(::stat(P("docs/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  // The toy stores no mode bits, so the mode comes from the attributes alone: 0644 without the
  // read-only bit, and 0444 once chmod has set it.
  EXPECT_EQ(st.st_mode, S_IFREG | 0644);
  EXPECT_EQ(st.st_mtime, 1700000000);
  ASSERT_EQ(::chmod(P("docs/a.txt").c_str(), 0444), 0);
  ASSERT_EQ(::stat(P("docs/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0444);
  EXPECT_EQ(test::CommandOutputLines("ls " + P("docs")), std::vector<std::string>{"a.txt"});
  // The toy's DeleteFile erases a folder's node without looking for children, so this refusal
  // depends on emptiness being asked first.
  EXPECT_EQ(::rmdir(P("docs").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);

  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(mount_.c_str(), &vfs), 0);
  EXPECT_EQ(vfs.f_blocks * vfs.f_frsize, 2048u * 512u);
  char value[32] = {};
  EXPECT_EQ(::getxattr(mount_.c_str(), kKitQueryLabel, value, sizeof value), 3);
  EXPECT_STREQ(value, "Toy");
  std::memset(value, 0, sizeof value);
  EXPECT_EQ(::getxattr(mount_.c_str(), kKitQueryId, value, sizeof value), 8);
  EXPECT_STREQ(value, "1234ABCD");
  // getxattr writes no terminator, so the buffer must be zeroed between queries. Otherwise exFAT
  // over 1234ABCD would read as exFATBCD.
  std::memset(value, 0, sizeof value);
  EXPECT_EQ(::getxattr(mount_.c_str(), kKitQueryName, value, sizeof value), 5);
  EXPECT_STREQ(value, "exFAT");

  const auto options = test::CommandOutputLines("findmnt -n -o FSTYPE,SOURCE,OPTIONS " + mount_);
  ASSERT_EQ(options.size(), 1u);
  EXPECT_NE(options[0].find("fuse.toykit"), std::string::npos) << options[0];
  EXPECT_NE(options[0].find("ToyKit"), std::string::npos) << options[0];
  for (const char* o : {"nosuid", "nodev", "noexec"}) EXPECT_NE(options[0].find(o), std::string::npos) << o;
  // Without allow_other the kernel lets only the user who mounted it into a FUSE mount.
  EXPECT_EQ(options[0].find("allow_other"), std::string::npos);

  ASSERT_EQ(kit_.DeleteMountingPoint(), 0u);
  EXPECT_EQ(test::CommandOutputLines("findmnt -n " + mount_).size(), 0u);
}

TEST_F(KitMount, OpensOfOnePathShareOneContextThatFollowsRenamesAndOutlivesDeletes) {
  const int a = ::open(P("f").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(a, 0);
  const int b = ::open(P("f").c_str(), O_RDWR);
  ASSERT_GE(b, 0);
  // The second open found the first one's context and raised its count instead of making another.
  EXPECT_EQ(toy_.contextsMade, 1);
  ASSERT_EQ(::rename(P("f").c_str(), P("g").c_str()), 0);
  // Opened under the new name: the same file, the same context.
  const int c = ::open(P("g").c_str(), O_RDWR);
  ASSERT_GE(c, 0);
  EXPECT_EQ(toy_.contextsMade, 1);
  // Descriptor a was opened as /f. The write reaches the node because Path turns the context's /f
  // into /g.
  ASSERT_EQ(::write(a, "xy", 2), 2);
  ASSERT_EQ(::unlink(P("g").c_str()), 0);
  // A new file of the name is a new context; the deleted one stays usable
  // for its opens.
  const int d = ::open(P("g").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(d, 0);
  EXPECT_EQ(toy_.contextsMade, 2);
  for (int fd : {a, b, c, d}) ::close(fd);
  // Releases come after close(2) returns.
  for (int i = 0; i < 200 && toy_.contextsGone < 2; ++i) ::usleep(10000);
  // Contexts end at their last close: the first after a, b and c are all released, the second
  // after d.
  EXPECT_EQ(toy_.contextsGone, 2);
}

TEST_F(KitMount, RenameFlagsAndCrossMovesMapToErrno) {
  std::ofstream(P("a")) << "1";
  std::ofstream(P("b")) << "2";
  EXPECT_EQ(::renameat2(AT_FDCWD, P("a").c_str(), AT_FDCWD, P("b").c_str(), RENAME_NOREPLACE), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(::renameat2(AT_FDCWD, P("a").c_str(), AT_FDCWD, P("b").c_str(), RENAME_EXCHANGE), -1);
  EXPECT_EQ(errno, EINVAL);
  // The folder has to exist, or the kernel's lookup would fail with ENOENT before the rename
  // reached a handler.
  ASSERT_EQ(::mkdir(P("cross").c_str(), 0755), 0);
  // Programs such as mv take EXDEV as the sign to copy and delete instead. The refusals so far
  // left both files in place, which the last rename needs.
  EXPECT_EQ(::rename(P("a").c_str(), P("cross/a").c_str()), -1);
  EXPECT_EQ(errno, EXDEV);
  // A plain rename replaces.
  EXPECT_EQ(::rename(P("a").c_str(), P("b").c_str()), 0);
}

TEST_F(KitMount, FlushFailureReachesCloseAndFsync) {
  const int fd = ::open(P("f").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  toy_.flushAnswer = ERROR_GEN_FAILURE;
  EXPECT_EQ(::fsync(fd), -1);
  EXPECT_EQ(errno, EIO);
  toy_.flushAnswer = 0;
  // An earlier failure does not stick: each fsync gives the handler's present answer.
  EXPECT_EQ(::fsync(fd), 0);
  toy_.flushAnswer = ERROR_INVALID_HANDLE;
  // close reports the flush's answer, so this EBADF comes from the handler and not from a bad
  // descriptor. Linux frees the descriptor all the same.
  EXPECT_EQ(::close(fd), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(KitMounting, TakenFoldersAreRefusedAndAKilledProcessesMountIsDetached) {
  test::TempDir dir("norvane-fs-kit");
  const std::string file = dir.path() + "/file";
  std::ofstream(file) << "x";
  const std::string mount = dir.path() + "/mnt";
  ASSERT_EQ(::mkdir(mount.c_str(), 0700), 0);

  // A process that mounted and died without unmounting.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Forked before this process makes its own kit, since a fork copies only the calling thread and
  // a kit's loop would be missing in the child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ToyHandlers toy;
    FsKit kit(toy, ToySettings());
    const bool ok = kit.CreateStorage() == 0 && kit.MountMedia(30000) == 0 && kit.AddMountingPoint(mount) == 0;
    (void)!::write(ready[1], ok ? "1" : "0", 1);
    ::pause();
    ::_exit(0);
  }
  char answer = 0;
  // Waits until the child has tried to mount; a 1 means that all three of its kit calls succeeded.
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(answer, '1');

  ToyHandlers toy;
  FsKit kit(toy, ToySettings());
  ASSERT_EQ(kit.CreateStorage(), 0u);
  ASSERT_EQ(kit.MountMedia(30000), 0u);
  EXPECT_EQ(kit.AddMountingPoint(file), ERROR_ALREADY_EXISTS);
  // Mounted by a living process: taken.
  EXPECT_EQ(kit.AddMountingPoint(mount), ERROR_ALREADY_EXISTS);

  // SIGKILL runs no destructors, so the child has no chance to unmount and its mount stays in the
  // table.
  ASSERT_EQ(::kill(child, SIGKILL), 0);  // our own child, by its id
  // Once the child is reaped its descriptors are closed, the FUSE device among them, so the next
  // call sees a connection that has ended.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  struct statvfs st {};
  EXPECT_EQ(::statvfs(mount.c_str(), &st), -1);
  EXPECT_EQ(errno, ENOTCONN);
  ASSERT_EQ(kit.AddMountingPoint(mount), 0u);
  EXPECT_EQ(kit.MountingPoint(), mount);
  std::ofstream(mount + "/f") << "served";
  // The file reached this process's handlers, so the new mount covers the folder and not the dead
  // one.
  EXPECT_EQ(toy.nodes.count("/f"), 1u);
}

// A shell sits in a folder of the mount with a file open there when the
// mount goes (a file manager or a terminal in the vault drive at sign-out),
// on a machine without the fuse control file system: run as root, the test
// runs again in a mount namespace of its own with fusectl unmounted, so
// that it holds wherever it runs.
TEST(KitStop, EndsAMountWithAFileOpenAndAWorkingFolderInsideWithoutFusectl) {
  constexpr char kInPrivateMounts[] = "NORVANE_KIT_TEST_PRIVATE_MOUNTS";
  const std::string fusectl = "/sys/fs/fuse/connections";
  // The variable marks the second run, which would otherwise start a third. Without root the test
  // goes on in place, with fusectl as the machine has it.
  if (std::getenv(kInPrivateMounts) == nullptr && ::geteuid() == 0) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string command = std::string(kInPrivateMounts) + "=1 unshare --mount --propagation private '" +
                                self + "' --gtest_filter=KitStop.*";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return;
  }
  if (std::getenv(kInPrivateMounts) != nullptr) {
    (void)::umount2(fusectl.c_str(), MNT_DETACH);
    std::error_code ec;
    // Fails early if the unmount did not work, as the test would then prove nothing about a
    // machine without fusectl.
    ASSERT_TRUE(!std::filesystem::exists(fusectl, ec) || std::filesystem::is_empty(fusectl, ec));
  }

  test::TempDir dir("norvane-fs-kit");
  const std::string mount = dir.path() + "/mnt";
  const std::string go = dir.path() + "/go";
  ASSERT_EQ(::mkdir(mount.c_str(), 0700), 0);
  ToyHandlers toy;
  FsKit kit(toy, ToySettings());
  ASSERT_EQ(kit.CreateStorage(), 0u);
  ASSERT_EQ(kit.MountMedia(10000), 0u);
  ASSERT_EQ(kit.AddMountingPoint(mount), 0u);
  ASSERT_EQ(::mkdir((mount + "/docs").c_str(), 0755), 0);
  std::ofstream(mount + "/docs/a.txt") << "hello";

  // The FIFO lies outside the mount, so the shell can still be told to go on after the mount is
  // gone.
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // The shell waits in builtins only: a child closing its copy of the open
  // file would wake the kit's loop by itself. Its whole run is bounded.
  FILE* shell = ::popen(("timeout 30 sh -c '"
                         "cd \"$0/docs\" && exec 3<a.txt && echo ready || exit 1; read go <\"$1\"; "
                         "if (: >new.txt) 2>/dev/null; then echo served; else echo cut; fi' " +
                         mount + " " + go)
                            .c_str(),
                        "r");
  ASSERT_NE(shell, nullptr);
  char line[64] = {};
  ASSERT_NE(std::fgets(line, sizeof line, shell), nullptr);
  EXPECT_STREQ(line, "ready\n");

  EXPECT_EQ(kit.DeleteMountingPoint(), 0u);
  EXPECT_EQ(test::CommandOutputLines("findmnt -n " + mount).size(), 0u);
  int goFd = -1;
  // Opening a FIFO for writing with O_NONBLOCK fails until a reader has it open, so this retries
  // until the shell reaches its read. 200 tries of 50 ms make 10 seconds, within the shell's 30.
  for (int i = 0; i < 200 && goFd < 0; ++i) {
    goFd = ::open(go.c_str(), O_WRONLY | O_NONBLOCK);
    if (goFd < 0) ::usleep(50000);
  }
  ASSERT_GE(goFd, 0);
  EXPECT_EQ(::write(goFd, "go\n", 3), 3);
  ::close(goFd);
  // What the shell still holds answers an error, without waiting.
  ASSERT_NE(std::fgets(line, sizeof line, shell), nullptr);
  // The shell's working folder is still the detached one, so a create there must fail; served
  // would mean that the old connection still answers.
  EXPECT_STREQ(line, "cut\n");
  // timeout exits with 124 when it has to end the shell, so 0 also shows that nothing hung.
  EXPECT_EQ(::pclose(shell), 0);
  EXPECT_EQ(toy.nodes.count("/docs/new.txt"), 0u);
  // The file the shell kept open reaches its handler's close.
  (void)kit.UnmountMedia();
  kit.DeleteStorage();
  // Equal counts mean that every context had its last close, the one for the shell's open file
  // included.
  EXPECT_EQ(toy.contextsGone, toy.contextsMade);
}

TEST(KitErrnoTable, MapsTheDriveCodes) {
  // Each row is a Win32 code, whether it came from a rename, and the errno expected. Code 50 is in
  // twice because its answer depends on the flag: EXDEV for a rename, ENOTSUP otherwise.
  const std::vector<std::tuple<uint32_t, bool, int>> cases = {
      {0, false, 0},          {2, false, ENOENT},     {3, false, ENOENT},     {5, false, EACCES},
      {6, false, EBADF},      {8, false, ENOMEM},     {32, false, EBUSY},     {50, true, EXDEV},
      {50, false, ENOTSUP},   {80, false, EEXIST},    {183, false, EEXIST},   {87, false, EINVAL},
      {123, false, EINVAL},   {145, false, ENOTEMPTY}, {206, false, ENAMETOOLONG}, {31, false, EIO},
      {1460, false, EIO},
  };
  for (const auto& [code, rename, expected] : cases) EXPECT_EQ(KitErrno(code, rename), expected) << code;
}

}  // namespace
}  // namespace Norvane
