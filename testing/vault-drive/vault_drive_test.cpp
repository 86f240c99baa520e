// The vault drive mounted for real against the server simulator: what the
// file tools see (ls, stat, cp, mv, rm, mkdir, rmdir, touch, chmod,
// truncate, df, rsync, fio), what reaches the server, and the mount folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/win32_errors.h"
#include "testing/support/command_output.h"
#include "vault/drive/vault_drive.h"
#include "vault/items/item_ids.h"
#include "vault/shell/shell_folders.h"
#include "vault/items/server_items.h"
#include "vault/sessions/vault_sessions.h"
#include "vault/state/vault_library_test_support.h"

namespace Norvane {
namespace {

using Requests = std::vector<std::pair<uint64_t, uint64_t>>;
constexpr uint64_t k64K = 0x10000;
constexpr uint64_t k128K = 0x20000;

// The mount folder is made once per process: one data folder for all.
class DataFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<test::TempDir>("norvane-vault-drive");
    const std::string data = dir_->path() + "/data";
    std::filesystem::create_directories(data);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    mountFolder = GetVaultMountFolder();
  }
  void TearDown() override { dir_.reset(); }
  static inline std::string mountFolder;

 private:
  std::unique_ptr<test::TempDir> dir_;
};
const auto* const kDataFolder = ::testing::AddGlobalTestEnvironment(new DataFolder);

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return out;
}

void WriteLocal(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadLocal(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int Shell(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> Ls(const std::string& folder) {
  auto names = test::CommandOutputLines("ls -A '" + folder + "'");
  std::sort(names.begin(), names.end());
  return names;
}

TEST(VaultDriveMappings, PathsInformationAndErrorsFollowTheCaseFile) {
  for (const test::DataLine& line : test::ReadDataFile("drive_cases.txt")) {
    const auto& f = line.fields;
    SCOPED_TRACE("line " + std::to_string(line.number));
    if (f[0] == "url") {
      std::string url;
      const uint32_t r = DrivePathToUrl(f[1], url);
      if (f[2].rfind("nrv:", 0) == 0) {
        EXPECT_EQ(r, 0u);
        EXPECT_EQ(url, f[2]);
      } else {
        EXPECT_EQ(r, std::stoul(f[2]));
      }
    } else if (f[0] == "info") {
      VaultFileInfo entry;
      entry.isFolder = f[1] == "1";
      entry.size = std::stoll(f[2]);
      entry.modified = std::stoll(f[3]);
      entry.attributes = std::stoul(f[4], nullptr, 16);
      const KitFileInfo info = FillKitFileInfo(entry, f[5] == "1");
      EXPECT_EQ(info.endOfFile, std::stoll(f[7]));
      EXPECT_EQ(info.allocationSize, std::stoll(f[8]));
      EXPECT_EQ(info.attributes, std::stoul(f[9], nullptr, 16));
      EXPECT_EQ(info.lastWriteTime, std::stoll(f[10]));
      EXPECT_EQ(info.creationTime, 0);
      EXPECT_EQ(info.lastAccessTime, 0);
    } else {
      ASSERT_EQ(f[0], "error");
      EXPECT_EQ(RaiseDriveError(static_cast<uint32_t>(std::stoul(f[1]))), std::stoul(f[2]));
    }
  }
}

class VaultDriveMount : public test::VaultLibrary {
 protected:
  void SetUp() override {
    ASSERT_NE(sim_.port(), 0);
    AddVaults({{1, false}, {2, false}, {3, true}});
  }

  // The library in the drive role with the real drive, signed in, the
  // drive mounted.
  void Mount() {
    WriteVaultServerEntry(Server(), "1");
    VaultLibraryOptions options;
    options.role = VaultHostRole::kDrive;
    options.drive = drive_;
    options.notifier = notifier_;
    options.windows = windows_;
    options.watchdogThread = false;
    options.bookmarksFile = dir_.path() + "/bookmarks";
    options.tokenWatch = [](std::array<uint8_t, 5>&) { return false; };
    InitVaultLibrary(std::move(options));
    VaultState().sessions->opener = [this](VaultSession& s, NorvaneGui&, const VaultUrl& url) {
      return OpenOnSim(s.fs, url);
    };
    SignInController();
    const std::optional<uint32_t> mounted = drive_->WaitMounted(35000);
    ASSERT_TRUE(mounted.has_value());
    ASSERT_EQ(*mounted, 0u);
    mount_ = VaultState().drive.mountedPath;
    host_ = mount_ + "/127.0.0.1";
  }
  // Opens the vault's session, as the vault's folder key does.
  void OpenVault(uint64_t code) {
    VaultSessionGuard guard;
    ASSERT_EQ(AcquireVaultSession(guard, ParseVaultUrl(VaultLink(code)), 0), 0u);
  }
  std::string V(uint64_t code, const std::string& path = "") { return host_ + "/" + Vault(code) + path; }

  testing::SimVaultFiles& Files() { return sim_.VaultFiles(); }
  std::optional<std::vector<uint8_t>> ServerFile(uint64_t code, const std::string& name) {
    return Files().FileBytes(code, name);
  }
  Requests Reads() { return Files().TakeReads(); }
  Requests Writes() { return Files().TakeWrites(); }
  size_t Count(uint8_t tag) {
    std::lock_guard lock(Files().mutex);
    return Files().requests[tag];
  }
  void FailWrites(std::optional<uint32_t> status) {
    std::lock_guard lock(Files().mutex);
    if (status) Files().faults[MSG_WRITE_FILE].status = status;
    else Files().faults.erase(MSG_WRITE_FILE);
  }

  std::shared_ptr<VaultDrive> drive_ = std::make_shared<VaultDrive>();
  std::string mount_;
  std::string host_;
};

TEST_F(VaultDriveMount, HostFolderFolderKeysAndVaultsListAsTheLibraryShowsThem) {
  Mount();
  EXPECT_EQ(mount_, DataFolder::mountFolder);
  struct stat st {};
  ASSERT_EQ(::stat(mount_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(Ls(mount_), std::vector<std::string>{"127.0.0.1"});
  ASSERT_EQ(::stat(host_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFDIR | 0555);  // read-only

  // The vault's folder key opens its session (in the background); the key
  // is then a file of one byte and the vault a folder beside it.
  const std::string key = host_ + "/" + Vault(1) + "-";
  bool there = false;
  for (int i = 0; i < 100 && !there; ++i) {
    there = ::stat(key.c_str(), &st) == 0;
    if (!there) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(there);
  EXPECT_EQ(st.st_mode, S_IFREG | 0444);
  EXPECT_EQ(ReadLocal(key), std::vector<uint8_t>{1});
  EXPECT_EQ(Ls(host_), (std::vector<std::string>{Vault(1), Vault(1) + "-"}));
  // A snapshot is never written.
  const int fd = ::open(key.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "x", 1), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(::ftruncate(fd, 0), -1);
  EXPECT_EQ(errno, EACCES);
  ::close(fd);
  EXPECT_EQ(Ls(V(1)), std::vector<std::string>{});

  // A read-only vault's files have no write bits.
  {
    std::lock_guard lock(Files().mutex);
    Files().vaults[3].files["ro.txt"].bytes = {1, 2};
  }
  OpenVault(3);
  ASSERT_EQ(::stat(V(3, "/ro.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0444);
  EXPECT_EQ(ReadLocal(V(3, "/ro.txt")), (std::vector<uint8_t>{1, 2}));

  // The kit's own answers.
  char value[32] = {};
  EXPECT_GT(::getxattr(mount_.c_str(), kKitQueryLabel, value, sizeof value), 0);
  EXPECT_STREQ(value, "NorvaneVault");
  std::fill(std::begin(value), std::end(value), 0);
  EXPECT_GT(::getxattr(mount_.c_str(), kKitQueryId, value, sizeof value), 0);
  EXPECT_STREQ(value, "A2445570");
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(mount_.c_str(), &vfs), 0);
  EXPECT_EQ(uint64_t(vfs.f_blocks) * vfs.f_frsize, 1ULL << 40);
  EXPECT_EQ(vfs.f_bfree, vfs.f_blocks);
  const auto df = test::CommandOutputLines("df -h --output=size,avail '" + mount_ + "'");
  ASSERT_EQ(df.size(), 2u);
  EXPECT_NE(df[1].find("1.0T"), std::string::npos) << df[1];
  const auto options = test::CommandOutputLines("findmnt -n -o FSTYPE,SOURCE,OPTIONS '" + mount_ + "'");
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0].rfind("fuse.nrvfs NorvaneVault ", 0), 0u) << options[0];
  for (const char* o : {"nosuid", "nodev", "noexec"}) EXPECT_NE(options[0].find(o), std::string::npos) << o;
  EXPECT_EQ(options[0].find("allow_other"), std::string::npos);
}

TEST_F(VaultDriveMount, FilesAreCopiedStatedMovedAndRemoved) {
  Mount();
  OpenVault(1);
  OpenVault(2);
  const std::vector<uint8_t> data = Pattern(300000, 4);
  const std::string local = dir_.path() + "/local.bin";
  WriteLocal(local, data);
  ASSERT_EQ(Shell("cp '" + local + "' '" + V(1, "/a.bin") + "'"), 0);
  EXPECT_EQ(ServerFile(1, "a.bin"), data);
  struct stat st {};
  ASSERT_EQ(::stat(V(1, "/a.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 300000);
  EXPECT_EQ(st.st_mode, S_IFREG | 0644);
  EXPECT_EQ(st.st_blocks, (300000 + 300000 % 32768 + 511) / 512);
  EXPECT_EQ(ReadLocal(V(1, "/a.bin")), data);
  EXPECT_EQ(Ls(V(1)), std::vector<std::string>{"a.bin"});
  // Names are exact.
  EXPECT_EQ(::stat(V(1, "/A.BIN").c_str(), &st), -1);

  // A move inside a vault is one server move.
  const size_t moves = Count(MSG_MOVE_FILE);
  ASSERT_EQ(Shell("mv '" + V(1, "/a.bin") + "' '" + V(1, "/b.bin") + "'"), 0);
  EXPECT_EQ(Count(MSG_MOVE_FILE), moves + 1);
  EXPECT_EQ(Ls(V(1)), std::vector<std::string>{"b.bin"});
  EXPECT_EQ(ServerFile(1, "b.bin"), data);

  // Across vaults the kernel hears EXDEV, and mv copies and deletes.
  EXPECT_EQ(::rename(V(1, "/b.bin").c_str(), V(2, "/b.bin").c_str()), -1);
  EXPECT_EQ(errno, EXDEV);
  ASSERT_EQ(Shell("mv '" + V(1, "/b.bin") + "' '" + V(2, "/c.bin") + "'"), 0);
  EXPECT_EQ(ServerFile(2, "c.bin"), data);
  EXPECT_EQ(ServerFile(1, "b.bin"), std::nullopt);

  ASSERT_EQ(::unlink(V(2, "/c.bin").c_str()), 0);
  EXPECT_EQ(ServerFile(2, "c.bin"), std::nullopt);
  EXPECT_EQ(::stat(V(2, "/c.bin").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Any process reads the server's item list as the drive's ROOT file: the
// library's serialised list, read back whole.
TEST_F(VaultDriveMount, TheServersItemListIsReadThroughTheDrive) {
  Mount();
  std::vector<VaultItem> items{VaultItem{.name = "stale"}};
  ASSERT_EQ(ListServerItems(0, "nrv://127.0.0.1", items, 5000), 0u);
  std::vector<uint8_t> cached;
  {
    BusyLockGuard hold(VaultState().folders->lock);
    const auto it = VaultState().folders->entries.find(std::string(kRootFolderKey));
    ASSERT_NE(it, VaultState().folders->entries.end());
    cached = it->second.content;
  }
  EXPECT_EQ(cached, SerialiseItemList(items));
  EXPECT_EQ(ListServerItems(0, "nrv://127.0.0.1/" + Vault(1) + "/docs", items, 0), ERROR_INVALID_PARAMETER);
}

// The namespace's root folder enumerates the same list through the drive,
// and a vault bound from it lists the vault's files.
TEST_F(VaultDriveMount, TheShellFoldersReadTheDrivesListAndBindIntoAVault) {
  Mount();
  {
    std::lock_guard lock(sim_.Items().mutex);
    sim_.Items().vaults[{}] = {testing::SimVaultEntry{
        .number = 1, .detail = "", .name = "One", .text = "", .value = 0, .kind = 2, .shared = false}};
  }
  OpenVault(1);
  WriteLocal(V(1, "/f.txt"), {1, 2});
  std::vector<VaultItem> items;
  ASSERT_EQ(ListServerItems(0, "nrv://127.0.0.1", items, 5000), 0u);
  Ref<CItemFolder> root(new CItemFolder());
  ASSERT_EQ(root->Initialize(IdList{0, 0}), S_OK);
  ShellObject* e = nullptr;
  ASSERT_EQ(root->EnumObjects(0, SHCONTF_ENABLE_ASYNC | SHCONTF_STORAGE, &e), S_OK);
  std::vector<IdList> ids;
  uint32_t fetched = 0;
  (void)As<CFolderViewImplEnumIDList>(e)->Next(uint32_t(items.size() + 1), ids, &fetched);
  e->Release();
  ASSERT_EQ(fetched, 1u);
  ASSERT_EQ(items.size(), 1u);
  for (size_t i = 0; i < ids.size(); ++i) {
    VaultItem item;
    ASSERT_TRUE(ReadItemPidl(ids[i], item));
    EXPECT_EQ(item, items[i]);
  }
  // A vault item by its item code binds to the vault's folder.
  const VaultItem one{.kind = 1, .subKind = 1, .id = Vault(1), .name = "One"};
  ShellObject* child = nullptr;
  ASSERT_EQ(root->BindToObject(MakeItemPidl(one, Home() + "/" + Vault(1)), nullptr, Iid::kShellFolder, &child), S_OK);
  Ref<CVaultFolder> vault(As<CVaultFolder>(child));
  ASSERT_TRUE(vault);
  ASSERT_EQ(vault->EnumObjects(0, SHCONTF_NONFOLDERS, &e), S_OK);
  std::vector<IdList> files;
  (void)As<CVaultViewImplEnumIDList>(e)->Next(1, files, &fetched);
  e->Release();
  ASSERT_EQ(files.size(), 1u);
  VaultFileInfo entry;
  ASSERT_TRUE(ReadFilePidl(files[0], entry));
  EXPECT_EQ(entry.name, "f.txt");
  EXPECT_EQ(entry.size, 2);
}

TEST_F(VaultDriveMount, FoldersAreMadeAndRemovedOnlyWhenEmpty) {
  Mount();
  OpenVault(1);
  ASSERT_EQ(::mkdir(V(1, "/d").c_str(), 0755), 0);
  struct stat st {};
  ASSERT_EQ(::stat(V(1, "/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFDIR | 0755);
  WriteLocal(V(1, "/d/f"), {1, 2, 3});
  EXPECT_EQ(::rmdir(V(1, "/d").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  ASSERT_EQ(::unlink(V(1, "/d/f").c_str()), 0);
  // The folder's tile file is hidden and does not keep it from going.
  WriteLocal(V(1, "/d/.VaultTileImages"), {9});
  EXPECT_TRUE(ServerFile(1, "d\\.VaultTileImages").has_value());
  EXPECT_EQ(Ls(V(1, "/d")), std::vector<std::string>{});
  ASSERT_EQ(::rmdir(V(1, "/d").c_str()), 0);
  EXPECT_EQ(::stat(V(1, "/d").c_str(), &st), -1);
  EXPECT_EQ(ServerFile(1, "d"), std::nullopt);
}

TEST_F(VaultDriveMount, TimesReadOnlyAndSizeAreSet) {
  Mount();
  OpenVault(1);
  const std::string f = V(1, "/t.txt");
  WriteLocal(f, Pattern(10, 1));
  ASSERT_EQ(Shell("touch -d '2021-03-04 05:06:07 UTC' '" + f + "'"), 0);
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1614834367);
  // Only the access time: the modification time stays.
  struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1614834367);

  ASSERT_EQ(Shell("chmod a-w '" + f + "'"), 0);
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0444);
  ASSERT_EQ(Shell("chmod u+w '" + f + "'"), 0);
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0644);

  ASSERT_EQ(Shell("truncate -s 70000 '" + f + "'"), 0);
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 70000);
  EXPECT_EQ(ServerFile(1, "t.txt")->size(), 70000u);
}

TEST_F(VaultDriveMount, NamesKeepPercentAndHashAndRefuseBackslashStarAndQuestion) {
  Mount();
  OpenVault(1);
  const std::vector<std::string> names = {"100%25.txt", "a%3Fb", "#tag", "50%", "x%2F#y"};
  for (size_t i = 0; i < names.size(); ++i) WriteLocal(V(1, "/" + names[i]), {uint8_t(i)});
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(Ls(V(1)), sorted);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(ReadLocal(V(1, "/" + names[i])), std::vector<uint8_t>{uint8_t(i)}) << names[i];
    EXPECT_TRUE(ServerFile(1, names[i]).has_value()) << names[i];
  }
  for (const char* name : {"/a\\b", "/star*", "/what?"}) {
    EXPECT_EQ(::open(V(1, name).c_str(), O_CREAT | O_WRONLY, 0644), -1) << name;
    EXPECT_EQ(errno, EINVAL) << name;
  }
}

TEST_F(VaultDriveMount, SmallReadsCostOneServerReadAndCopiesWith128KiBWrites) {
  Mount();
  OpenVault(1);
  const std::vector<uint8_t> data = Pattern(4 * k64K, 7);
  {
    std::lock_guard lock(Files().mutex);
    Files().vaults[1].files["r.bin"].bytes = data;
  }
  (void)Reads();
  const int fd = ::open(V(1, "/r.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> chunk(4096);
  ASSERT_EQ(::pread(fd, chunk.data(), 4096, 0), 4096);
  ASSERT_EQ(::pread(fd, chunk.data(), 4096, 4096), 4096);
  EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), data.begin() + 4096));
  EXPECT_EQ(Reads(), (Requests{{0, k128K}}));
  ::close(fd);

  // The size announced first (the file held open, as a copy does), then
  // 64 KiB pieces: gathered into 128 KiB writes.
  const std::string local = dir_.path() + "/src.bin";
  WriteLocal(local, data);
  const std::string target = V(1, "/w.bin");
  const int held = ::open(target.c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(held, 0);
  (void)Writes();
  ASSERT_EQ(Shell("truncate -s " + std::to_string(data.size()) + " '" + target + "' && dd if='" + local + "' of='" +
                target + "' bs=64K conv=notrunc"),
            0);
  EXPECT_EQ(Writes(), (Requests{{0, k128K}, {k128K, k128K}}));
  ::close(held);
  EXPECT_EQ(ServerFile(1, "w.bin"), data);

  // Without a size: straight through, piece by piece.
  ASSERT_EQ(Shell("dd if='" + local + "' of='" + V(1, "/p.bin") + "' bs=64K"), 0);
  EXPECT_EQ(Writes(), (Requests{{0, k64K}, {k64K, k64K}, {2 * k64K, k64K}, {3 * k64K, k64K}}));
  EXPECT_EQ(ServerFile(1, "p.bin"), data);
}

TEST_F(VaultDriveMount, AFailedWriteFailsFsyncAndTheNextFsyncWritesIt) {
  Mount();
  OpenVault(1);
  const std::string f = V(1, "/s.bin");
  const int fd = ::open(f.c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 4 * k64K), 0);
  const std::vector<uint8_t> data = Pattern(k64K, 5);
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), ssize_t(data.size()));
  FailWrites(31);
  EXPECT_EQ(::fsync(fd), -1);
  EXPECT_EQ(errno, EIO);
  FailWrites(std::nullopt);
  EXPECT_EQ(::fsync(fd), 0);
  EXPECT_EQ(::close(fd), 0);
  const auto held = ServerFile(1, "s.bin");
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(held->size(), 4 * k64K);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), held->begin()));
}

TEST_F(VaultDriveMount, AFifthVaultWritesTheBufferedDataOfTheSessionItReplaces) {
  AddVaults({{4, false}, {5, false}, {6, false}});
  Mount();
  const std::vector<uint8_t> data = Pattern(k64K, 9);
  std::vector<int> files;
  const std::vector<uint64_t> writable = {1, 2, 4, 5};
  for (uint64_t code : writable) {
    OpenVault(code);
    const int fd = ::open(V(code, "/held.bin").c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0) << code << " " << std::strerror(errno);
    files.push_back(fd);
    // Gathered below the announced size: held in the drive, not yet sent.
    ASSERT_EQ(::ftruncate(fd, 4 * k64K), 0);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), ssize_t(data.size()));
  }
  (void)Writes();
  OpenVault(6);
  // One session gave way, its file's data written first.
  const Requests written = Writes();
  ASSERT_EQ(written, (Requests{{0, k64K}}));
  size_t onServer = 0;
  for (uint64_t code : writable) {
    const auto held = ServerFile(code, "held.bin");
    if (held && std::equal(data.begin(), data.end(), held->begin())) ++onServer;
  }
  EXPECT_EQ(onServer, 1u);
  for (int fd : files) ::close(fd);
}

TEST_F(VaultDriveMount, ATakenFolderGivesTheNextNumber) {
  const std::string taken = DataFolder::mountFolder;
  std::ofstream(taken) << "not a folder";
  Mount();
  EXPECT_EQ(mount_, taken + "1");
  EXPECT_EQ(Ls(mount_), std::vector<std::string>{"127.0.0.1"});
  ShutdownVaultLibrary();
  // The unmount takes its folder away.
  struct stat st {};
  EXPECT_EQ(::stat((taken + "1").c_str(), &st), -1);
  ::unlink(taken.c_str());
}

TEST_F(VaultDriveMount, SixTakenFoldersLeaveTheDriveUnmounted) {
  const std::string base = DataFolder::mountFolder;
  std::vector<std::string> taken = {base};
  for (int i = 1; i <= kVaultMountRetries; ++i) taken.push_back(base + std::to_string(i));
  for (const std::string& t : taken) std::ofstream(t) << "not a folder";
  WriteVaultServerEntry(Server(), "1");
  VaultLibraryOptions options;
  options.role = VaultHostRole::kDrive;
  options.drive = drive_;
  options.watchdogThread = false;
  options.bookmarksFile = dir_.path() + "/bookmarks";
  InitVaultLibrary(std::move(options));
  EXPECT_EQ(drive_->WaitMounted(35000), std::optional<uint32_t>(ERROR_GEN_FAILURE));
  EXPECT_EQ(VaultState().drive.mountedPath, "");
  ShutdownVaultLibrary();
  for (const std::string& t : taken) {
    struct stat st {};
    EXPECT_EQ(::stat(t.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << t;  // left as they were
    ::unlink(t.c_str());
  }
}

TEST_F(VaultDriveMount, RsyncOntoTheDriveAndFioVerify) {
  Mount();
  OpenVault(1);
  const std::string tree = dir_.path() + "/tree";
  std::filesystem::create_directories(tree + "/sub/deeper");
  WriteLocal(tree + "/one.txt", Pattern(1000, 1));
  WriteLocal(tree + "/sub/two.bin", Pattern(200000, 2));
  WriteLocal(tree + "/sub/deeper/three", Pattern(5, 3));
  WriteLocal(tree + "/sub/empty", {});
  ASSERT_EQ(Shell("rsync -a '" + tree + "/' '" + V(1, "/tree") + "/'"), 0);
  EXPECT_EQ(Shell("diff -r '" + tree + "' '" + V(1, "/tree") + "'"), 0);

  ASSERT_EQ(Shell("cd '" + V(1) + "' && fio --name=verify --filename=fio.bin --size=2M --bs=16k --rw=randwrite "
                "--ioengine=psync --verify=crc32c --do_verify=1 --runtime=60"),
            0);
}

}  // namespace
}  // namespace Norvane
