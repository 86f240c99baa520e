// The vault drive mounted for real against the server simulator: what the
// file tools see (ls, stat, cp, mv, rm, mkdir, rmdir, touch, chmod,
// truncate, df, rsync, fio), what reaches the server, and the mount folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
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
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/event_log.h"
#include "platform/win32_errors.h"
#include "testing/support/command_output.h"
#include "vault/drive/vault_drive.h"
#include "vault/items/item_ids.h"
#include "vault/shell/shell_folders.h"
#include "vault/items/server_items.h"
#include "vault/sessions/vault_sessions.h"
#include "vault/state/vault_library_test_support.h"
#include "vault/tiles/thumbnail_cache.h"
#include "vault/tiles/tile_generation.h"
#include "core/vault/tile_images.h"

#include <wx/image.h>
#include <wx/mstream.h>

namespace Norvane {
namespace {

using Requests = std::vector<std::pair<uint64_t, uint64_t>>;
constexpr uint64_t k64K = 0x10000;
constexpr uint64_t k128K = 0x20000;

// The mount folder is made once per process: one data folder for all.
class DataFolder : public ::testing::Environment {
 public:
  // gtest runs this before the first test. The variable has to be set before GetVaultMountFolder
  // is asked, and the answer is kept because tests compare the mount with it or occupy that very
  // path.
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
// Registered while statics are initialised, so it is in place before main runs the tests. gtest
// takes ownership and deletes the object.
const auto* const kDataFolder = ::testing::AddGlobalTestEnvironment(new DataFolder);

// Byte i is seed + 7i + i / 251, cut to 8 bits. 7i alone repeats every 256 bytes; the last term
// shifts it, so that data landing at a wrong offset shows. With seed 4, byte 0 is 4, byte 256 is 5
// and byte 65536 is 9.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return out;
}

// Creates or replaces the file. The stream is a temporary, so the file is closed again when this
// returns. Errors are not reported here; the checks that follow have to notice them.
void WriteLocal(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty result, just as an empty file does.
std::vector<uint8_t> ReadLocal(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives the exit status, or -1 when a signal ended the command. The line goes to sh as it stands,
// so it may hold quotes of both kinds.
int Shell(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ls -A shows names that begin with a dot, so a hidden file that the drive let through would
// appear. The names are sorted here because the order of ls depends on the locale.
std::vector<std::string> Ls(const std::string& folder) {
  auto names = test::CommandOutputLines("ls -A '" + folder + "'");
  std::sort(names.begin(), names.end());
  return names;
}

// A TCP relay on 127.0.0.1 to a port, that a test stops (every connection
// cut, the port closed) and starts again on the same port: the server
// going away and coming back.
class Relay {
 public:
  explicit Relay(int target) : target_(target) { Start(); }
  ~Relay() { Stop(); }
  int port() const { return port_; }

  // At the first start port_ is 0 and the kernel picks a port. getsockname tells which, and a
  // later start binds that same one, so clients find the relay again after a stop.
  void Start() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connections that were just cut can linger in TIME_WAIT; without this option they could keep
    // the same port from being bound again.
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0) {
      ADD_FAILURE() << "relay: " << std::strerror(errno);
      return;
    }
    socklen_t n = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    // No accepting thread runs at this point, so the mutex is not needed.
    stop_ = false;
    accepting_ = std::thread([this] { Accept(); });
  }

  // Works in three steps: mark and shut down under the mutex, join the threads without it, then
  // close. Accept takes the mutex in its loop, so a join that held it could wait for ever. The
  // descriptors are closed last, because their numbers could otherwise be given out again while a
  // pump still uses them.
  void Stop() {
    {
      std::lock_guard hold(mutex_);
      // A second call does nothing, as when a test has stopped the relay and the destructor stops
      // it again.
      if (listener_ < 0) return;
      stop_ = true;
      ::shutdown(listener_, SHUT_RDWR);
      // The shutdown wakes a pump that is blocked in a read, which closing the descriptor from
      // another thread need not do.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Not joinable when the bind failed and no thread was started.
    if (accepting_.joinable()) accepting_.join();
    // pumps_ needs no lock now: the accepting thread, which alone adds to it, has ended.
    for (std::thread& t : pumps_) t.join();
    pumps_.clear();
    std::lock_guard hold(mutex_);
    for (int fd : open_) ::close(fd);
    open_.clear();
    ::close(listener_);
    listener_ = -1;
  }

 private:
  void Accept() {
    for (;;) {
      pollfd p{listener_, POLLIN, 0};
      // Waits without holding the mutex, so that Stop can take it. The limit of 100 ms bounds how
      // long a stop can go unnoticed.
      if (::poll(&p, 1, 100) < 0 && errno != EINTR) return;
      std::lock_guard hold(mutex_);
      // Tested under the mutex that Stop holds when setting it, so no connection joins open_ after
      // Stop has shut down those in it.
      if (stop_) return;
      if ((p.revents & POLLIN) == 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target_));
      // When the target does not answer, the client is closed at once and sees a dropped
      // connection.
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      // Pumps only shut these two down and never close them. They stay listed until Stop, even
      // when the connection has ended earlier.
      open_.push_back(client);
      open_.push_back(server);
      // One thread for each direction, since Pump copies one way and blocks while it waits for
      // data.
      pumps_.emplace_back([client, server] { Pump(client, server); });
      pumps_.emplace_back([client, server] { Pump(server, client); });
    }
  }
  // Copies until the source ends or fails, then shuts the target down both ways. The pump of the
  // other direction reads from that target, so it comes to an end too. When sending fails, the
  // source is shut down instead, which the other pump meets in its sends.
  static void Pump(int from, int to) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(from, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t sent = 0; sent < n;) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error, where SIGPIPE would by default end the whole test program.
        const ssize_t m = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (m <= 0) return (void)::shutdown(from, SHUT_RDWR);
        sent += m;
      }
    }
    ::shutdown(to, SHUT_RDWR);
  }

  const int target_;
  int port_ = 0;
  int listener_ = -1;
  bool stop_ = false;
  std::mutex mutex_;
  std::vector<int> open_;
  std::thread accepting_;
  std::vector<std::thread> pumps_;
};

// Each line names its kind in the first field: a drive path with the link it maps to, a vault
// entry with the file information made of it, or an error code with the one that RaiseDriveError
// gives for it.
TEST(VaultDriveMappings, PathsInformationAndErrorsFollowTheCaseFile) {
  for (const test::DataLine& line : test::ReadDataFile("drive_cases.txt")) {
    const auto& f = line.fields;
    SCOPED_TRACE("line " + std::to_string(line.number));
    if (f[0] == "url") {
      std::string url;
      const uint32_t r = DrivePathToUrl(f[1], url);
      // The third field is either a link, recognised by nrv:, or the decimal error number that the
      // path has to give.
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
      // Of the three times only the last write time is expected to be filled; these two are 0 for
      // each info line.
      EXPECT_EQ(info.creationTime, 0);
      EXPECT_EQ(info.lastAccessTime, 0);
    } else {
      // An assertion in place of a bare else, so that a misspelt kind fails the test and is not
      // taken for an error line.
      ASSERT_EQ(f[0], "error");
      EXPECT_EQ(RaiseDriveError(static_cast<uint32_t>(std::stoul(f[1]))), std::stoul(f[2]));
    }
  }
}

class VaultDriveMount : public test::VaultLibrary {
 protected:
  void SetUp() override {
    ASSERT_NE(sim_.port(), 0);
    // The flag makes vault 3 read-only; the tests that write through the drive use the others.
    AddVaults({{1, false}, {2, false}, {3, true}});
  }

  // The library in the drive role with the real drive, signed in, the
  // drive mounted.
  void Mount() {
    // Through the relay, the relay is the server the user set.
    const std::string server = relay_ ? "127.0.0.1:" + std::to_string(relay_->port()) : Server();
    WriteVaultServerEntry(server, "1");
    VaultLibraryOptions options = Options(VaultHostRole::kDrive);
    options.drive = drive_;  // the real drive, not the fixture's recorder
    InitVaultLibrary(std::move(options));
    // Set after InitVaultLibrary and before a test opens a vault, so that the sessions go to the
    // simulator, through the relay when there is one.
    VaultState().sessions->opener = [this](VaultSession& s, NorvaneGui&, const VaultUrl& url) {
      return OpenOnSim(s.fs, url, relay_ ? relay_->port() : 0);
    };
    {
      ControllerGuard guard;
      ASSERT_EQ(AcquireController(guard, 0, nullptr), 0u);
      // The link names the server and no vault: this signs in the controller's own connection, and
      // tests open their vaults later.
      ASSERT_EQ(OpenOnSim(*guard.controller->gui, ParseVaultUrl("nrv://" + server), relay_ ? relay_->port() : 0), 0u);
    }
    const std::optional<uint32_t> mounted = drive_->WaitMounted(35000);
    // No value means that 35 seconds passed without an answer; a value is the mount's status, 0
    // for success. A failed ASSERT leaves only this helper and not the test that called it.
    ASSERT_TRUE(mounted.has_value());
    ASSERT_EQ(*mounted, 0u);
    mount_ = VaultState().drive.mountedPath;
    host_ = mount_ + "/127.0.0.1";
  }
  // Opens the vault's session, as the vault's folder key does.
  void OpenVault(uint64_t code) {
    VaultSessionGuard guard;
    ASSERT_EQ(AcquireVaultSession(guard, ParseVaultUrl(Link(code)), 0), 0u);
  }
  std::string Link(uint64_t code) const {
    return "nrv://127.0.0.1:" + std::to_string(relay_ ? relay_->port() : sim_.port()) + "/" + Vault(code) + "/";
  }
  // A path has to begin with a slash. The host folder's name carries no port, so it is the same
  // with and without the relay.
  std::string V(uint64_t code, const std::string& path = "") { return host_ + "/" + Vault(code) + path; }

  testing::SimVaultFiles& Files() { return sim_.VaultFiles(); }
  std::optional<std::vector<uint8_t>> ServerFile(uint64_t code, const std::string& name) {
    return Files().FileBytes(code, name);
  }
  // Taking the log also empties it. Tests call this and ignore the result to drop what earlier
  // steps asked for.
  Requests Reads() { return Files().TakeReads(); }
  Requests Writes() { return Files().TakeWrites(); }
  // The counter keeps growing, so tests compare its values before and after a step.
  size_t Count(uint8_t tag) {
    std::lock_guard lock(Files().mutex);
    return Files().requests[tag];
  }
  // A status makes the simulator answer write requests with that error; no value removes the
  // fault, and writes succeed again.
  void FailWrites(std::optional<uint32_t> status) {
    std::lock_guard lock(Files().mutex);
    if (status) Files().faults[MSG_WRITE_FILE].status = status;
    else Files().faults.erase(MSG_WRITE_FILE);
  }

  // Runs a shell command line in the vault's folder; its exit status.
  int In(uint64_t code, const std::string& command) { return Shell("cd '" + V(code) + "' && (" + command + ")"); }
  std::string Text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

  std::unique_ptr<Relay> relay_;  // the vault sessions' way to the server, when set
  // Shared with the library, which gets it through its options; the fixture keeps it to wait for
  // the mount.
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
  // A stat of the key starts the opening and fails until the session is there, so the loop asks
  // again every 100 ms, up to 100 times.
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
  // Opening for writing is allowed although the mode is 0444; the refusal comes with the write and
  // the truncate.
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "x", 1), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(::ftruncate(fd, 0), -1);
  EXPECT_EQ(errno, EACCES);
  ::close(fd);
  EXPECT_EQ(Ls(V(1)), std::vector<std::string>{});

  // A read-only vault's files have no write bits.
  {
    // Put straight into the simulator, as the vault is read-only on the drive.
    std::lock_guard lock(Files().mutex);
    Files().vaults[3].files["ro.txt"].bytes = {1, 2};
  }
  OpenVault(3);
  ASSERT_EQ(::stat(V(3, "/ro.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0444);
  EXPECT_EQ(ReadLocal(V(3, "/ro.txt")), (std::vector<uint8_t>{1, 2}));

  // The kit's own answers.
  char value[32] = {};
  // getxattr adds no terminating null, so the zeroed buffer has to supply it for the string
  // comparison.
  EXPECT_GT(::getxattr(mount_.c_str(), kKitQueryLabel, value, sizeof value), 0);
  EXPECT_STREQ(value, "NorvaneVault");
  // Cleared again because the next value is shorter: written over the first one it would read
  // A2445570ault.
  std::fill(std::begin(value), std::end(value), 0);
  EXPECT_GT(::getxattr(mount_.c_str(), kKitQueryId, value, sizeof value), 0);
  EXPECT_STREQ(value, "A2445570");
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(mount_.c_str(), &vfs), 0);
  // The drive shows a fixed size of 1 TiB, 2 to the power of 40 bytes, with all of it free
  // although vault 3 holds a file. The cast keeps the product in 64 bits.
  EXPECT_EQ(uint64_t(vfs.f_blocks) * vfs.f_frsize, 1ULL << 40);
  EXPECT_EQ(vfs.f_bfree, vfs.f_blocks);
  const auto df = test::CommandOutputLines("df -h --output=size,avail '" + mount_ + "'");
  ASSERT_EQ(df.size(), 2u);
  EXPECT_NE(df[1].find("1.0T"), std::string::npos) << df[1];
  const auto options = test::CommandOutputLines("findmnt -n -o FSTYPE,SOURCE,OPTIONS '" + mount_ + "'");
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0].rfind("fuse.nrvfs NorvaneVault ", 0), 0u) << options[0];
  for (const char* o : {"nosuid", "nodev", "noexec"}) EXPECT_NE(options[0].find(o), std::string::npos) << o;
  // Without allow_other the kernel keeps a FUSE mount to the user who made it.
  EXPECT_EQ(options[0].find("allow_other"), std::string::npos);
}

TEST_F(VaultDriveMount, FilesAreCopiedStatedMovedAndRemoved) {
  Mount();
  OpenVault(1);
  OpenVault(2);
  // 300000 is no multiple of 32 KiB, 64 KiB or 128 KiB, so the copy ends with a partial piece.
  const std::vector<uint8_t> data = Pattern(300000, 4);
  const std::string local = dir_.path() + "/local.bin";
  WriteLocal(local, data);
  ASSERT_EQ(Shell("cp '" + local + "' '" + V(1, "/a.bin") + "'"), 0);
  EXPECT_EQ(ServerFile(1, "a.bin"), data);
  struct stat st {};
  ASSERT_EQ(::stat(V(1, "/a.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 300000);
  EXPECT_EQ(st.st_mode, S_IFREG | 0644);
  // The expected allocation is the size plus its remainder by 32768, rounded up to blocks of 512:
  // 300000 + 5088 = 305088 bytes, which is 596 blocks.
  EXPECT_EQ(st.st_blocks, (300000 + 300000 % 32768 + 511) / 512);
  EXPECT_EQ(ReadLocal(V(1, "/a.bin")), data);
  EXPECT_EQ(Ls(V(1)), std::vector<std::string>{"a.bin"});
  // Names are exact.
  EXPECT_EQ(::stat(V(1, "/A.BIN").c_str(), &st), -1);

  // A move inside a vault is one server move.
  const size_t moves = Count(MSG_MOVE_FILE);
  ASSERT_EQ(Shell("mv '" + V(1, "/a.bin") + "' '" + V(1, "/b.bin") + "'"), 0);
  // Had the drive copied the data and deleted the source, this count would have stayed the same.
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
  // The stale entry has to be gone afterwards: the call replaces the list and does not add to it.
  // The comparison with the cached bytes would fail if it stayed.
  std::vector<VaultItem> items{VaultItem{.name = "stale"}};
  ASSERT_EQ(ListServerItems(0, "nrv://127.0.0.1", items, 5000), 0u);
  std::vector<uint8_t> cached;
  {
    // The entry's bytes are copied out under the lock, and the comparison runs after it has been
    // released.
    BusyLockGuard hold(VaultState().folders->lock);
    const auto it = VaultState().folders->entries.find(std::string(kRootFolderKey));
    ASSERT_NE(it, VaultState().folders->entries.end());
    cached = it->second.content;
  }
  EXPECT_EQ(cached, SerialiseItemList(items));
  // The list belongs to the server's root link; a link to a folder inside a vault is refused.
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
  // Next is asked for one entry more than the list holds, so a surplus one would be fetched too.
  // It can only deliver fewer than asked, so its result is ignored and the count is checked
  // instead.
  uint32_t fetched = 0;
  (void)As<CFolderViewImplEnumIDList>(e)->Next(uint32_t(items.size() + 1), ids, &fetched);
  // The enumerator comes back as a bare pointer with a reference of its own, which has to be
  // released by hand.
  e->Release();
  ASSERT_EQ(fetched, 1u);
  ASSERT_EQ(items.size(), 1u);
  for (size_t i = 0; i < ids.size(); ++i) {
    VaultItem item;
    // Reads the item back out of its id, which checks that the id carries the whole item and that
    // the order is that of the list.
    ASSERT_TRUE(ReadItemPidl(ids[i], item));
    EXPECT_EQ(item, items[i]);
  }
  // A vault item by its item code binds to the vault's folder.
  const VaultItem one{.kind = 1, .subKind = 1, .id = Vault(1), .name = "One"};
  ShellObject* child = nullptr;
  ASSERT_EQ(root->BindToObject(MakeItemPidl(one, Home() + "/" + Vault(1)), nullptr, Iid::kShellFolder, &child), S_OK);
  Ref<CVaultFolder> vault(As<CVaultFolder>(child));
  ASSERT_TRUE(vault);
  // Asks for files only; f.txt, written above through the drive with two bytes, is the one to
  // expect.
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
  // The folder still holds f, so the call has to fail and leave the file where it is.
  EXPECT_EQ(::rmdir(V(1, "/d").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  ASSERT_EQ(::unlink(V(1, "/d/f").c_str()), 0);
  // The folder's tile file is hidden and does not keep it from going.
  WriteLocal(V(1, "/d/.VaultTileImages"), {9});
  // The server separates folders with a backslash, so d/.VaultTileImages on the drive is
  // d\.VaultTileImages there. The file does arrive, yet ls -A, which shows dot names, must not
  // list it.
  EXPECT_TRUE(ServerFile(1, "d\\.VaultTileImages").has_value());
  EXPECT_EQ(Ls(V(1, "/d")), std::vector<std::string>{});
  ASSERT_EQ(::rmdir(V(1, "/d").c_str()), 0);
  EXPECT_EQ(::stat(V(1, "/d").c_str(), &st), -1);
  // Checks the server too, since a folder that had only vanished from the drive's view would pass
  // the stat above.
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
  // 2021-03-04 05:06:07 UTC in seconds since 1970: 18690 days of 86400 s and 18367 s more.
  EXPECT_EQ(st.st_mtime, 1614834367);
  // Only the access time: the modification time stays.
  struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1614834367);

  ASSERT_EQ(Shell("chmod a-w '" + f + "'"), 0);
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  // Taking the write bits away gives 0444, and u+w alone brings back the usual 0644.
  EXPECT_EQ(st.st_mode, S_IFREG | 0444);
  ASSERT_EQ(Shell("chmod u+w '" + f + "'"), 0);
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0644);

  // Grows the file from 10 bytes to beyond 64 KiB. The new length has to reach the server and not
  // just the drive's own view.
  ASSERT_EQ(Shell("truncate -s 70000 '" + f + "'"), 0);
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 70000);
  EXPECT_EQ(ServerFile(1, "t.txt")->size(), 70000u);
}

TEST_F(VaultDriveMount, NamesKeepPercentAndHashAndRefuseBackslashStarAndQuestion) {
  Mount();
  OpenVault(1);
  // These names would break if they were decoded as part of a link: 100%25.txt would become
  // 100%.txt, a%3Fb would become a?b, and x%2F#y would gain a slash. #tag could be cut off as a
  // fragment, and 50% ends in an unfinished escape.
  const std::vector<std::string> names = {"100%25.txt", "a%3Fb", "#tag", "50%", "x%2F#y"};
  // Each file holds its own index, so two names that were mixed up would show by their content.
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
    // Placed in the simulator directly, so that the drive holds none of the bytes before the first
    // read.
    std::lock_guard lock(Files().mutex);
    Files().vaults[1].files["r.bin"].bytes = data;
  }
  (void)Reads();
  const int fd = ::open(V(1, "/r.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> chunk(4096);
  // This read of 4 KiB makes the drive fetch 128 KiB. The next one, at 4096, is answered from
  // those, so the server sees a single request.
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
  // truncate and dd each open and close the file; this descriptor keeps it open in between, so the
  // drive does not forget the announced size.
  const int held = ::open(target.c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(held, 0);
  (void)Writes();
  // conv=notrunc matters: without it dd would cut the file back to 0 bytes and take the announced
  // size away.
  ASSERT_EQ(Shell("truncate -s " + std::to_string(data.size()) + " '" + target + "' && dd if='" + local + "' of='" +
                target + "' bs=64K conv=notrunc"),
            0);
  // Four pieces of 65536 bytes become two writes, at 0 and at 131072.
  EXPECT_EQ(Writes(), (Requests{{0, k128K}, {k128K, k128K}}));
  ::close(held);
  EXPECT_EQ(ServerFile(1, "w.bin"), data);

  // Without a size: straight through, piece by piece.
  ASSERT_EQ(Shell("dd if='" + local + "' of='" + V(1, "/p.bin") + "' bs=64K"), 0);
  EXPECT_EQ(Writes(), (Requests{{0, k64K}, {k64K, k64K}, {2 * k64K, k64K}, {3 * k64K, k64K}}));
  EXPECT_EQ(ServerFile(1, "p.bin"), data);
}

// The hundredth file made in a folder costs the server what the first did:
// no name's lookup lists the folder, and what the drive made itself it
// knows without asking.
TEST_F(VaultDriveMount, EachNewFileOfAFolderCostsTheSameRequests) {
  Mount();
  OpenVault(1);
  ASSERT_EQ(::mkdir(V(1, "/many").c_str(), 0755), 0);
  auto make = [&](int from, int to) {
    for (int i = from; i < to; ++i) WriteLocal(V(1, "/many/f" + std::to_string(i)), {uint8_t(i)});
  };
  // Adds up four kinds of request, so that work moved from one kind to another still counts.
  auto asked = [&] {
    return Count(MSG_LIST_FILES) + Count(MSG_CREATE_FILE) + Count(MSG_SET_FILE_INFO) + Count(MSG_WRITE_FILE);
  };
  auto listings = [&] {
    std::lock_guard lock(Files().mutex);
    return Files().folderListings;
  };
  // A warm-up: what only the first files of a folder cost is kept out of both measurements.
  make(0, 5);
  const size_t lists = Count(MSG_LIST_FILES);
  const size_t folders = listings();
  size_t mark = asked();
  make(5, 25);
  const size_t first = asked() - mark;
  mark = asked();
  // Again 20 files, this time into a folder that already holds 25. A cost that grew with the
  // folder would show against the first 20.
  make(25, 45);
  // A cached entry that expires on the way may cost one stat more.
  EXPECT_LE(asked() - mark, first + 2);
  // A lookup of one name also counts as MSG_LIST_FILES, while folderListings counts the listings
  // of whole folders; making files must not add to the latter.
  EXPECT_EQ(listings(), folders) << "no folder listed for a name";
  // 40 files were made since the count was taken, so 44 leaves room for four extra lookups.
  EXPECT_LE(Count(MSG_LIST_FILES) - lists, 44u) << "one lookup a name at most";
  EXPECT_EQ(Ls(V(1, "/many")).size(), 45u);
  EXPECT_EQ(ReadLocal(V(1, "/many/f44")), std::vector<uint8_t>{44});
}

TEST_F(VaultDriveMount, AFailedWriteFailsFsyncAndTheNextFsyncWritesIt) {
  Mount();
  OpenVault(1);
  const std::string f = V(1, "/s.bin");
  const int fd = ::open(f.c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  // Announces 256 KiB, so that the drive holds back the 64 KiB written next and the write succeeds
  // without asking the server.
  ASSERT_EQ(::ftruncate(fd, 4 * k64K), 0);
  const std::vector<uint8_t> data = Pattern(k64K, 5);
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), ssize_t(data.size()));
  FailWrites(31);
  // fsync has to send the data that was held back, so it is the call that meets the fault.
  EXPECT_EQ(::fsync(fd), -1);
  EXPECT_EQ(errno, EIO);
  FailWrites(std::nullopt);
  // The drive has to keep the data after the failure and send it again here. Had it dropped the
  // data, this call could still succeed, but the comparison below would fail.
  EXPECT_EQ(::fsync(fd), 0);
  EXPECT_EQ(::close(fd), 0);
  const auto held = ServerFile(1, "s.bin");
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(held->size(), 4 * k64K);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), held->begin()));
}

TEST_F(VaultDriveMount, AFifthVaultWritesTheBufferedDataOfTheSessionItReplaces) {
  // Vault 3 is read-only, so three more are needed: four writable vaults to fill the sessions and
  // a fifth to open after them.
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
  // A fifth session does not fit beside the four, so one of them has to be given up.
  OpenVault(6);
  // One session gave way, its file's data written first.
  const Requests written = Writes();
  // A single write of the full 64 KiB from offset 0: the other three sessions keep their data in
  // the drive.
  ASSERT_EQ(written, (Requests{{0, k64K}}));
  size_t onServer = 0;
  for (uint64_t code : writable) {
    const auto held = ServerFile(code, "held.bin");
    // The content decides here: a file whose data is still held in the drive does not match the
    // pattern.
    if (held && std::equal(data.begin(), data.end(), held->begin())) ++onServer;
  }
  EXPECT_EQ(onServer, 1u);
  for (int fd : files) ::close(fd);
}

TEST_F(VaultDriveMount, ATakenFolderGivesTheNextNumber) {
  const std::string taken = DataFolder::mountFolder;
  // A plain file now stands where the mount folder would be made. It is removed at the end,
  // because the tests of this process share the path.
  std::ofstream(taken) << "not a folder";
  Mount();
  EXPECT_EQ(mount_, taken + "1");
  EXPECT_EQ(Ls(mount_), std::vector<std::string>{"127.0.0.1"});
  // Called here and not left to the fixture, so that the test can look at what the unmount leaves
  // behind.
  ShutdownVaultLibrary();
  // The unmount takes its folder away.
  struct stat st {};
  EXPECT_EQ(::stat((taken + "1").c_str(), &st), -1);
  ::unlink(taken.c_str());
}

TEST_F(VaultDriveMount, SixTakenFoldersLeaveTheDriveUnmounted) {
  const std::string base = DataFolder::mountFolder;
  std::vector<std::string> taken = {base};
  // The base name and one more for each retry, so that none of the names the drive may try is
  // free.
  for (int i = 1; i <= kVaultMountRetries; ++i) taken.push_back(base + std::to_string(i));
  for (const std::string& t : taken) std::ofstream(t) << "not a folder";
  // Mount() cannot be used here, as it asserts that the mount succeeds. The library is set up by
  // hand and nobody signs in, since the mount is tried without that.
  WriteVaultServerEntry(Server(), "1");
  VaultLibraryOptions options;
  options.role = VaultHostRole::kDrive;
  options.drive = drive_;
  options.watchdogThread = false;
  options.bookmarksFile = dir_.path() + "/bookmarks";
  InitVaultLibrary(std::move(options));
  // The drive has to give up with an error of its own; if it never answered, the wait would return
  // no value and fail the comparison.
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

TEST_F(VaultDriveMount, AppendsOfTwoProcessesAllLandAndStatShowsEveryWrite) {
  Mount();
  OpenVault(1);
  // Python's append mode reads the size (fstat, lseek to the end) at each
  // open; two of them at once, and Perl's >> after them.
  const std::string python =
      "/usr/bin/python3 -c 'import sys\n"
      "for i in range(200):\n"
      "    with open(\"log.txt\", \"a\") as f:\n"
      "        f.write(sys.argv[1] + str(i) + \"\\n\")' ";
  // Both writers run at once and are waited for by their pids, so a failure of either one fails
  // the command. A bare wait would return 0 in any case.
  ASSERT_EQ(In(1, python + "a & a=$!; " + python + "b & b=$!; wait $a && wait $b"), 0);
  ASSERT_EQ(In(1, "perl -e 'for (1..50) { open(my $f, \">>\", \"log.txt\") or die; print $f \"p$_\\n\"; close $f }'"), 0);
  const auto lines = test::CommandOutputLines("cat '" + V(1, "/log.txt") + "'");
  // 200 lines from each Python writer and 50 from Perl. An append placed by an outdated size would
  // overwrite a line and leave fewer.
  EXPECT_EQ(lines.size(), 450u);
  for (const char* first : {"a0", "b199", "p50"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), first), lines.end()) << first;
  const auto held = ServerFile(1, "log.txt");
  ASSERT_TRUE(held.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(V(1, "/log.txt").c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), held->size());

  // An open file's size follows each acknowledged write, for fstat and
  // for a stat by name from another process.
  const int fd = ::open(V(1, "/grow.bin").c_str(), O_CREAT | O_RDWR | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  const std::vector<uint8_t> data = Pattern(5000, 3);
  // Both views have to show 5000, 10000 and 15000 in turn, while the file stays open and nothing
  // is synced.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 5000 * i);
    EXPECT_EQ(test::CommandOutputLines("stat -c %s '" + V(1, "/grow.bin") + "'"),
              std::vector<std::string>{std::to_string(5000 * i)});
  }
  ::close(fd);
}

TEST_F(VaultDriveMount, SharedMapsAndSqliteInWalModeWork) {
  Mount();
  OpenVault(1);
  // In WAL mode SQLite keeps its index in a file that it maps shared and writable, so this fails
  // on a drive that has no such maps.
  ASSERT_EQ(In(1, "sqlite3 db.sqlite 'PRAGMA journal_mode=WAL; CREATE TABLE t(x); "
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                  "INSERT INTO t SELECT i FROM n;'"),
            0);
  // A new process reads the database back. The numbers 1 to 500 add up to 500 * 501 / 2 = 125250.
  EXPECT_EQ(test::CommandOutputLines("cd '" + V(1) + "' && sqlite3 db.sqlite 'PRAGMA journal_mode; SELECT sum(x) FROM t;'"),
            (std::vector<std::string>{"wal", "125250"}));
  // Python's own sqlite3 module, then an integrity check.
  ASSERT_EQ(In(1, "/usr/bin/python3 -c 'import sqlite3\n"
                  "c = sqlite3.connect(\"db.sqlite\")\n"
                  "c.execute(\"INSERT INTO t VALUES (7)\")\n"
                  "c.commit()\n"
                  "assert c.execute(\"PRAGMA integrity_check\").fetchone()[0] == \"ok\"'"),
            0);
  // 500 rows from the first step and the one that Python added.
  EXPECT_EQ(test::CommandOutputLines("cd '" + V(1) + "' && sqlite3 db.sqlite 'SELECT count(*) FROM t;'"),
            std::vector<std::string>{"501"});

  // A shared writable map reaches the server.
  WriteLocal(V(1, "/mapped.bin"), std::vector<uint8_t>(8192, 0));
  // Changes five bytes in the second 4 KiB of the file through the map, with no write call; flush
  // hands the changed page to the drive.
  ASSERT_EQ(In(1, "/usr/bin/python3 -c 'import mmap\n"
                  "with open(\"mapped.bin\", \"r+b\") as f:\n"
                  "    m = mmap.mmap(f.fileno(), 0)\n"
                  "    m[4096:4101] = b\"hello\"\n"
                  "    m.flush()\n"
                  "    m.close()'"),
            0);
  const auto held = ServerFile(1, "mapped.bin");
  ASSERT_TRUE(held.has_value());
  // Compares with the simulator's copy, so a change that stayed in the kernel's cache would not
  // pass.
  EXPECT_EQ(Text({held->begin() + 4096, held->begin() + 4101}), "hello");
}

TEST_F(VaultDriveMount, OpenFilesAreRenamedAndWrittenAfterTheirDeleteAndFoldersReplaceEmptyOnes) {
  Mount();
  OpenVault(1);
  // Log rotation: the open file renamed, and written under its new name.
  const int fd = ::open(V(1, "/app.log").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "one\n", 4), 4);
  ASSERT_EQ(::rename(V(1, "/app.log").c_str(), V(1, "/app.log.1").c_str()), 0) << std::strerror(errno);
  // The open descriptor has to follow the rename: a write that went by the old path would fail or
  // bring app.log back.
  ASSERT_EQ(::write(fd, "two\n", 4), 4);
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(ServerFile(1, "app.log.1"), (std::vector<uint8_t>{'o', 'n', 'e', '\n', 't', 'w', 'o', '\n'}));
  EXPECT_EQ(ServerFile(1, "app.log"), std::nullopt);

  // The temp-file pattern: deleted while open, still written and read.
  const int tmp = ::open(V(1, "/scratch").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(tmp, 0);
  // The name is free from here on and missing from listings, yet the data has to live on for the
  // descriptor. The drive manages that with a hidden file on the server.
  ASSERT_EQ(::unlink(V(1, "/scratch").c_str()), 0);
  struct stat st {};
  EXPECT_EQ(::stat(V(1, "/scratch").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(::pwrite(tmp, "kept", 4, 0), 4) << std::strerror(errno);
  char back[4] = {};
  ASSERT_EQ(::pread(tmp, back, 4, 0), 4);
  EXPECT_EQ(std::string(back, 4), "kept");
  EXPECT_EQ(Ls(V(1)), std::vector<std::string>{"app.log.1"});
  ASSERT_EQ(::close(tmp), 0);
  // Counts the server's own entries, where a hidden file still shows; a listing of the drive could
  // not tell.
  auto held = [this] {
    std::lock_guard lock(Files().mutex);
    return Files().vaults[1].files.size();
  };
  // The release comes after close(2) returns.
  for (int i = 0; i < 200 && held() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(held(), 1u) << "the hidden file went at the last close";

  // rename(2) of folders: an empty target is replaced, a full one refused.
  for (const char* d : {"/a", "/b", "/c"}) ASSERT_EQ(::mkdir(V(1, d).c_str(), 0755), 0);
  WriteLocal(V(1, "/c/f"), {1});
  // -T takes b as the target itself; without it mv would move a into the existing folder b.
  EXPECT_EQ(In(1, "mv -T a b"), 0);
  EXPECT_EQ(::rename(V(1, "/b").c_str(), V(1, "/c").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(Ls(V(1)), (std::vector<std::string>{"app.log.1", "b", "c"}));

  // Names up to the 255 bytes statfs gives.
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(V(1).c_str(), &vfs), 0);
  ASSERT_EQ(vfs.f_namemax, 255u);
  // 255 bytes are accepted and 256 refused, so the limit that statvfs reports is also the one that
  // holds.
  const std::string longest(255, 'n');
  const int ok = ::open(V(1, "/" + longest).c_str(), O_CREAT | O_WRONLY, 0644);
  EXPECT_GE(ok, 0);
  ::close(ok);
  EXPECT_EQ(::open(V(1, "/" + longest + "n").c_str(), O_CREAT | O_WRONLY, 0644), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(VaultDriveMount, RefusedNamesAreJournalledOncePerFolder) {
  std::mutex mutex;
  std::vector<std::string> journal;
  // The mutex is there because the drive may report from threads of its own. The sink refers to
  // variables of this test, so it has to be taken out again before they go.
  SetEventLogSink([&](std::string_view source, uint16_t, uint16_t, uint32_t, const std::vector<std::string>& strings) {
    std::lock_guard hold(mutex);
    if (source == kVaultJournalSource) journal.push_back(strings.empty() ? "" : strings[0]);
  });
  Mount();
  OpenVault(1);
  ASSERT_EQ(::mkdir(V(1, "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(V(1, "/told").c_str(), 0755), 0);
  // In told the first refusal is what? and in sub it is back\slash; just these two are journalled.
  // star* comes second in its folder, and so does what? in sub, so the rule goes by folder and not
  // by name.
  for (const char* name : {"/told/what?", "/told/star*", "/sub/back\\slash", "/sub/what?"}) {
    EXPECT_EQ(::open(V(1, name).c_str(), O_CREAT | O_WRONLY, 0644), -1) << name;
    EXPECT_EQ(errno, EINVAL) << name;
  }
  SetEventLogSink({});
  std::lock_guard hold(mutex);
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_NE(journal[0].find("\"what?\""), std::string::npos) << journal[0];
  EXPECT_NE(journal[1].find("back\\slash"), std::string::npos) << journal[1];
}

TEST_F(VaultDriveMount, AnOutageIsAnIOErrorAndTheDriveComesBackByItself) {
  // Has to be set before Mount, which then uses the relay's port for the server entry, the sign-in
  // and the vault sessions.
  relay_ = std::make_unique<Relay>(sim_.port());
  Mount();
  OpenVault(1);
  const std::vector<uint8_t> first = Pattern(1 << 20, 1);
  WriteLocal(V(1, "/before.bin"), first);
  const int fd = ::open(V(1, "/open.bin").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  // The first 64 KiB go out while the server can be reached; the second 64 KiB meet the outage.
  ASSERT_EQ(::pwrite(fd, first.data(), 65536, 0), 65536);

  ASSERT_EQ(::mkdir(V(1, "/sub").c_str(), 0755), 0);

  relay_->Stop();
  struct stat st {};
  // A name the drive must ask the server for.
  EXPECT_EQ(::stat(V(1, "/sub/x").c_str(), &st), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(::open(V(1, "/new.bin").c_str(), O_CREAT | O_WRONLY, 0644), -1);
  EXPECT_EQ(errno, EIO);
  // Another seed than that of first, so bytes of the failed write could be told apart if they had
  // reached the server.
  const std::vector<uint8_t> lost = Pattern(65536, 9);
  EXPECT_EQ(::pwrite(fd, lost.data(), lost.size(), 65536), -1);
  EXPECT_EQ(errno, EIO);
  // The vault folder stays where it was.
  EXPECT_EQ(test::CommandOutputLines("ls -A '" + host_ + "' 2>&1"), std::vector<std::string>{Vault(1)});

  relay_->Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // past the quiet after a failed try
  ASSERT_EQ(::stat(V(1, "/before.bin").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 1 << 20);
  // The open file goes on, on the new connection.
  ASSERT_EQ(::pwrite(fd, first.data() + 65536, 65536, 65536), 65536) << std::strerror(errno);
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(notifier_->shown.load(), 0) << "no sign-in asked";
  EXPECT_EQ(ServerFile(1, "before.bin"), first);
  const auto held = ServerFile(1, "open.bin");
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(std::equal(held->begin(), held->end(), first.begin())) << "nothing of the failed write landed";
  // Two pieces of 65536 bytes: the one from before the outage and the one written after it in the
  // failed one's place.
  EXPECT_EQ(held->size(), 131072u);
  EXPECT_EQ(ServerFile(1, "new.bin"), std::nullopt);
}

TEST_F(VaultDriveMount, RsyncOntoTheDriveAndFioVerify) {
  Mount();
  OpenVault(1);
  const std::string tree = dir_.path() + "/tree";
  // Nested folders and sizes from 0 to 200000 bytes, so an empty file, a tiny one and one above
  // 128 KiB all take part.
  std::filesystem::create_directories(tree + "/sub/deeper");
  WriteLocal(tree + "/one.txt", Pattern(1000, 1));
  WriteLocal(tree + "/sub/two.bin", Pattern(200000, 2));
  WriteLocal(tree + "/sub/deeper/three", Pattern(5, 3));
  WriteLocal(tree + "/sub/empty", {});
  // The slash after the source makes rsync copy its contents and not the folder itself. By default
  // it writes each file under a temporary name and then renames it, so renames are tested here
  // too.
  ASSERT_EQ(Shell("rsync -a '" + tree + "/' '" + V(1, "/tree") + "/'"), 0);
  EXPECT_EQ(Shell("diff -r '" + tree + "' '" + V(1, "/tree") + "'"), 0);

  // 128 blocks of 16 KiB are written in random order, each with a checksum, and fio then reads
  // them back and checks them.
  ASSERT_EQ(Shell("cd '" + V(1) + "' && fio --name=verify --filename=fio.bin --size=2M --bs=16k --rw=randwrite "
                "--ioengine=psync --verify=crc32c --do_verify=1 --runtime=60"),
            0);
}

// Tiles and thumbnails: a listing of a vault folder makes the tiles of its
// pictures; the file manager's thumbnails come from the cache the vault
// process writes, not from reading the pictures.
class VaultDriveTiles : public VaultDriveMount {
 protected:
  void SetUp() override {
    // Has to come first, since it adds the vaults that are filled below.
    VaultDriveMount::SetUp();
    cache_ = dir_.path() + "/cache";
    const char* saved = std::getenv("XDG_CACHE_HOME");
    // Copied into a string, because setenv may invalidate the pointer that getenv returned.
    savedCache_ = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("XDG_CACHE_HOME", cache_.c_str(), 1);
    // Handlers belong to wxImage and last for the whole process, so the PNG one is added only if
    // no earlier test did so.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    // Ten pictures and a text file in vault 1, a folder in vault 2 (no
    // files, so listing it starts no tiles of its own).
    std::lock_guard lock(Files().mutex);
    for (int i = 0; i < 10; ++i) {
      // Widths from 320 to 329 make ten different pictures, and each gets a time of its own below.
      wxImage picture(320 + i, 200, false);
      picture.SetRGB(wxRect(0, 0, 100, 200), 200, 30, 30);
      wxMemoryOutputStream out;
      picture.SaveFile(out, wxBITMAP_TYPE_PNG);
      std::vector<uint8_t> bytes(out.GetSize());
      out.CopyTo(bytes.data(), bytes.size());
      auto& file = Files().vaults[1].files["p" + std::to_string(i) + ".png"];
      file.bytes = std::move(bytes);
      file.time = static_cast<uint64_t>(kStart + i);
    }
    auto& text = Files().vaults[1].files["readme.txt"];
    text.time = static_cast<uint64_t>(kStart);
    text.bytes = {'t', 'x', 't'};
    Files().vaults[2].files["docs"].folder = true;
  }
  void TearDown() override {
    // Has to come before the variable is put back and the fixture goes, because the step hook
    // refers to this object.
    ShutdownVaultLibrary();
    if (savedCache_) ::setenv("XDG_CACHE_HOME", savedCache_->c_str(), 1);
    else ::unsetenv("XDG_CACHE_HOME");
  }
  // The tiles' names in vault 1's tile file, read back.
  std::vector<std::string> TileNames() {
    std::vector<std::string> names;
    const auto bytes = ServerFile(1, std::string(kTileFileName));
    if (!bytes) return names;
    TlvReader reader = TlvReader::Over(*bytes);
    while (reader.Next()) {
      VaultTileImage tile;
      // A record counts only if it parses and carries a picture, so an entry without one does not
      // pass as a tile. The names keep the order of the file.
      if (reader.tag == TILE_RECORD && ParseTileImage(reader, tile) == 0 && !tile.jpeg.empty())
        names.push_back(tile.name);
    }
    return names;
  }
  std::vector<std::string> Pictures(int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back("p" + std::to_string(i) + ".png");
    return names;
  }
  // The generator's steps: every file link, "" when a job ends; the first
  // file waits until Release when hold is set.
  void WatchGenerator(bool hold) {
    hold_ = hold;
    // To be called after Mount, as it changes the options that the running library holds, and
    // before the listing that starts the generator.
    VaultState().options.tileStep = [this](std::string_view url) {
      std::unique_lock lock(stepMutex_);
      steps_.emplace_back(url);
      stepChanged_.notify_all();
      // With one step recorded this is the first file; later ones pass. The wait gives up the
      // mutex, so the test can call Steps and Release meanwhile.
      if (!url.empty() && steps_.size() == 1) stepChanged_.wait(lock, [this] { return !hold_; });
    };
  }
  void Release() {
    std::lock_guard lock(stepMutex_);
    hold_ = false;
    stepChanged_.notify_all();
  }
  // Waits (bounded) until the generator has taken n steps.
  std::vector<std::string> Steps(size_t n) {
    std::unique_lock lock(stepMutex_);
    // When 120 seconds pass first, the shorter list is returned, so callers check its size or its
    // last entry.
    stepChanged_.wait_for(lock, std::chrono::seconds(120), [&] { return steps_.size() >= n; });
    return steps_;
  }
  std::string Thumbnail(const std::string& size, const std::string& path) {
    return ThumbnailCachePath(size, ThumbnailUri(path));
  }
  std::vector<std::string> CacheFiles() {
    std::vector<std::string> files;
    std::error_code ec;
    // With ec a missing folder gives an empty list and no exception, which is what the tests
    // expect after a clean-up.
    for (const auto& e : std::filesystem::recursive_directory_iterator(cache_ + "/thumbnails", ec))
      if (e.is_regular_file()) files.push_back(e.path().string());
    return files;
  }

  std::string cache_;
  std::optional<std::string> savedCache_;
  std::mutex stepMutex_;
  std::condition_variable stepChanged_;
  std::vector<std::string> steps_;
  bool hold_ = false;
};

TEST_F(VaultDriveTiles, AListingMakesTilesOfItsPicturesAndThumbnailsAreTakenWithoutReadingThem) {
  Mount();
  OpenVault(1);
  WatchGenerator(false);
  std::vector<std::string> listed = Ls(V(1));
  EXPECT_EQ(listed.size(), 11u);
  // Eleven files and the empty step that ends the job. The text file is a step as well, although
  // it gets no tile.
  const std::vector<std::string> steps = Steps(12);
  ASSERT_EQ(steps.size(), 12u);
  EXPECT_EQ(steps.back(), "");
  EXPECT_EQ(TileNames(), Pictures(10)) << "one tile per picture, none for the text";
  EXPECT_EQ(Ls(V(1)), listed) << "the tile file stays hidden";

  // Every picture's thumbnail is valid for the file as the drive shows it,
  // and asking for it reads nothing of the pictures.
  (void)Reads();
  for (const std::string& name : Pictures(10)) {
    SCOPED_TRACE(name);
    const std::string path = V(1, "/" + name);
    const auto lines = test::CommandOutputLines("gio info -a thumbnail::path,thumbnail::is-valid '" + path + "'");
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    EXPECT_NE(out.find("thumbnail::path: " + Thumbnail("large", path)), std::string::npos) << out;
    EXPECT_NE(out.find("thumbnail::is-valid: TRUE"), std::string::npos) << out;
    EXPECT_TRUE(std::filesystem::exists(Thumbnail("normal", path)));
  }
  // The log was emptied before the loop, so a single read of any picture would show here.
  EXPECT_EQ(Reads(), Requests{});
  EXPECT_FALSE(std::filesystem::exists(Thumbnail("large", V(1, "/readme.txt"))));

  // The unmount takes the drive's thumbnails along.
  ShutdownVaultLibrary();
  EXPECT_EQ(CacheFiles(), std::vector<std::string>{});
}

TEST_F(VaultDriveTiles, ListingAnotherFolderStopsTheTilesAfterTheCurrentFile) {
  Mount();
  OpenVault(1);
  OpenVault(2);
  WatchGenerator(true);
  (void)Ls(V(1));
  // The generator now waits inside its first file, so the next listing is sure to meet a running
  // job.
  ASSERT_EQ(Steps(1).size(), 1u);
  EXPECT_EQ(Ls(V(2)), std::vector<std::string>{"docs"});
  Release();
  const std::vector<std::string> steps = Steps(2);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1], "") << "nothing after the current file";
  // The file in hand is finished and its tile saved, not thrown away.
  EXPECT_EQ(TileNames(), Pictures(1));
  // Looking at the first folder again goes on with the rest.
  (void)Ls(V(1));
  // Two steps so far, then the nine other pictures, the text file and the end make 13, so p0.png
  // is not made again.
  EXPECT_EQ(Steps(13).back(), "");
  EXPECT_EQ(TileNames(), Pictures(10));

  // A sign-out removes the thumbnails of the drive's files.
  ASSERT_TRUE(std::filesystem::exists(Thumbnail("normal", V(1, "/p3.png"))));
  (void)SessionWatchdog(true);
  EXPECT_EQ(CacheFiles(), std::vector<std::string>{});
}

TEST_F(VaultDriveTiles, NoTilesAreMadeWhileAFileIsOpenForWriting) {
  Mount();
  OpenVault(1);
  WatchGenerator(false);
  // The open descriptor alone has to hold the tiles back, before any data is written to it.
  const int fd = ::open(V(1, "/upload.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  (void)Ls(V(1));
  {
    BusyLockGuard hold(VaultState().tiles.lock);
    EXPECT_EQ(VaultState().tiles.lastFolder, "busy");
    EXPECT_TRUE(VaultState().tiles.folders.empty()) << "nothing loaded, so nothing made";
  }
  ASSERT_EQ(::write(fd, "data", 4), 4);
  ASSERT_EQ(::close(fd), 0);
  // Closing the file does not start the job either: it takes another listing.
  EXPECT_EQ(ServerFile(1, std::string(kTileFileName)), std::nullopt);
  // Once written, the folder's next listing makes the tiles (the new
  // file is no picture).
  (void)Ls(V(1));
  // Twelve files, upload.bin among them, and the end make 13. The listing made during the upload
  // took no step.
  EXPECT_EQ(Steps(13).back(), "");
  EXPECT_EQ(TileNames(), Pictures(10));
}

}  // namespace
}  // namespace Norvane
