// Mounting containers through the control socket of a private driver in
// this process: the decrypted volume is read and written through the
// volume device, checked with fsck.fat and mtools, and every failure is
// seen to leave nothing behind.
#include <gtest/gtest.h>
#include <dirent.h>
#include <grp.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "client/secure_drive/container_file.h"
#include "client/secure_drive/test_containers.h"
#include "driver/control/control_device.h"
#include "driver/interface/control_interface.h"
#include "driver/norvaned/control_server.h"
#include "driver/norvaned/volume_files.h"
#include "platform/byte_order.h"
#include "platform/device_io/device_io.h"
#include "platform/kio/disk.h"
#include "platform/kio/file_io.h"
#include "platform/kio/ioctl_codes.h"
#include "platform/kio/mount_manager.h"
#include "platform/kio/pool.h"
#include "testing/support/as_nobody.h"
#include "testing/support/loop_device.h"

namespace Norvane::driver {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;
namespace m = mount_request;

// Drive numbers count letters from A, so E is 4. The same number is the bit position in the
// mounted mask (1 << 4 is 16) and the index into the list's size, type and path arrays.
constexpr int kDriveE = 4;

// The outcome of one control request. The error is 0 when the call went through; a mount or
// dismount can still have failed then, which its result field inside the output bytes tells.
struct Reply {
  bool ok = false;
  uint32_t error = 0;
  uint32_t returned = 0;
  Bytes out;
};

// The output buffer starts as 0xA5 bytes, so a zero found there afterwards was put there by the
// call and is not left over from allocation. Input and output are separate buffers, and an empty
// one is passed as null. The last error is read straight after the call, before anything can
// replace it.
Reply Call(HANDLE h, uint32_t code, const Bytes& in, uint32_t outSize) {
  Reply r;
  r.out.assign(outSize, 0xA5);
  r.ok = DeviceIoControl(h, code, in.empty() ? nullptr : in.data(), uint32_t(in.size()),
                         r.out.empty() ? nullptr : r.out.data(), outSize, &r.returned, nullptr) != 0;
  r.error = r.ok ? 0 : GetLastError();
  return r;
}

// Starts from zeros, so options such as read-only, removable, mount manager and hidden protection
// are off until a test stores a 1 in their fields. The whole text array is copied whatever the
// password's length, and the length goes in its own field.
Bytes MountRequest(std::u16string_view path, const HeaderPassword& password, int drive = kDriveE) {
  Bytes b(m::kSize, 0);
  WritePathField({&b[m::kPath], kPathBytes}, path);
  StoreLe32(&b[m::kPassword], uint32_t(password.length));
  std::memcpy(&b[m::kPassword + header_password::kText], password.text, sizeof password.text);
  StoreLe32(&b[m::kDriveNumber], uint32_t(drive));
  return b;
}

// Both password blocks of a mount reply have to be wiped. Because Call filled the buffer with
// 0xA5, this holds only if the zeros came back with the reply. The reply must have the full mount
// request size, as both offsets are read unchecked.
bool PasswordBlocksZero(const Bytes& out) {
  auto zero = [](const uint8_t* p) { return std::all_of(p, p + header_password::kSize, [](uint8_t b) { return b == 0; }); };
  return zero(&out[m::kPassword]) && zero(&out[m::kHiddenPassword]);
}

// A FAT container made by the client's writer, with its password.
struct Container {
  // The checks are EXPECT because the ASSERT forms return from the function, which a constructor
  // does not allow. A size the planner rejects is not handled: its result is dereferenced at once.
  // The file is larger than volumeSize, as the header area comes before the data.
  Container(const std::string& path, uint64_t size) {
    ContainerPlan plan = *PlanContainer(size);
    test::FillPassword(password);
    test::SystemRandomSource random;
    SecretBuffer area(kHeaderAreaSize);
    std::span<uint8_t, kHeaderAreaSize> span(area.data(), kHeaderAreaSize);
    VolumeWriteKeys keys;
    EXPECT_EQ(0, BuildHeaderArea(password, span, keys, plan.volumeSize, plan.volumeSize, random));
    EXPECT_EQ(0, WriteContainerFile(path, plan, span, keys, 0x5EC0DE, nullptr));
    volumeSize = plan.volumeSize;
  }
  HeaderPasswordBlock password;
  uint64_t volumeSize = 0;
};

// Changes fields of a header area's encrypted part, opened with `password`.
void PatchHeader(uint8_t* area, const HeaderPassword& password, const std::function<void(uint8_t*)>& patch) {
  // Unlocking yields the keys, the encrypted part is decrypted in place, changed, and encrypted
  // again with the same keys, so the same password still opens the result. The callback gets the
  // start of the whole area, not of its encrypted part, so header offsets apply unchanged.
  CryptoContextPtr headerContext = NewCryptoContext();
  std::span<const uint8_t, kHeaderAreaSize> span(area, kHeaderAreaSize);
  ASSERT_EQ(0, HeaderUnlock(false, span, password, nullptr, headerContext.get()));
  DecryptRegion(area + kHeaderEncryptedOffset, kHeaderEncryptedSize, *headerContext);
  patch(area);
  EncryptRegion(area + kHeaderEncryptedOffset, kHeaderEncryptedSize, *headerContext);
}

// The buffer is zeroed first and read errors are not reported: a missing file or a range past the
// end shows up as zero bytes.
Bytes ReadAt(const std::string& path, uint64_t offset, size_t n) {
  Bytes b(n);
  std::ifstream in(path, std::ios::binary);
  in.seekg(std::streamoff(offset));
  in.read(reinterpret_cast<char*>(b.data()), std::streamsize(n));
  return b;
}
void WriteAt(const std::string& path, uint64_t offset, const uint8_t* data, size_t n) {
  // Opening for both input and output keeps the existing contents. An output-only stream would
  // truncate the container before the patch is written.
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(std::streamoff(offset));
  out.write(reinterpret_cast<const char*>(data), std::streamsize(n));
}

using test::AsNobody;
using test::AsUser;
using test::kOtherUser;
using namespace std::chrono_literals;

// One request on a connection of its own (the calling process's user).
Reply CallOnce(uint32_t code, const Bytes& in, uint32_t outSize) {
  HANDLE h = CreateFileW(kControlWin32Name, 0xC0000000, 3, nullptr, OPEN_EXISTING, 0, nullptr);
  // A failed connection is marked in the upper half of the error, so a test can tell it from a
  // refused request: error 5 while connecting becomes 0xFFFF0005, while a refused request gives
  // plain 5.
  if (h == INVALID_HANDLE_VALUE) return Reply{false, 0xFFFF0000 | GetLastError(), 0, {}};
  Reply r = Call(h, code, in, outSize);
  CloseHandle(h);
  return r;
}

// The names in a folder, or the errno of its opening.
std::vector<std::string> Names(const std::string& folder, int* error = nullptr) {
  // Names beginning with a dot are skipped, which also drops the folder's own two entries. The
  // rest is sorted because readdir promises no order and the tests compare whole lists. An empty
  // list with error 0 means the folder could be opened and showed nothing.
  std::vector<std::string> names;
  if (error) *error = 0;
  DIR* d = opendir(folder.c_str());
  if (!d) {
    if (error) *error = errno;
    return names;
  }
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Unmounts a drive folder's file system, for tests that write the volume
// around it (neither would see the other's writes): once its driver has
// ended and its last writes are out.
void LeaveFolder(const std::string& folder) {
  // When nothing is mounted there, or the mount is busy, the function returns without waiting.
  if (umount2(folder.c_str(), 0) != 0) return;
  auto driverRuns = [&] {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream in(entry.path() / "cmdline");
      std::string args(std::istreambuf_iterator<char>(in), {});
      // Arguments in cmdline each end with a NUL, so the folder is searched for together with one.
      // It then has to end an argument: a path that merely continues below the folder does not
      // match.
      if (args.find(folder + '\0') != std::string::npos) return true;
    }
    return false;
  };
  // Waits for at most 500 times 10 ms, about five seconds, then goes on regardless. The sync after
  // it pushes out what the departed file system wrote, so that later reads of the volume find it.
  for (int i = 0; i < 500 && driverRuns(); ++i) usleep(10000);
  sync();
}

// Runs the driver, the mount manager, the control server and the FUSE volume files inside the test
// process, over a private folder that stands for drive C. Requests still go through the control
// connection, but since everything shares one process the tests can also look straight at devices,
// links and pool blocks. Tests that need another user fork a child for it.
class VolumeMount : public ::testing::Test {
 protected:
  // The order matters: folders and environment come first, then the path map, the mount manager
  // and the driver, and then the server that passes requests to it. The client handle is opened
  // last, as it needs a running server.
  void SetUp() override {
    char pattern[] = "/tmp/norvane-mount-XXXXXX";
    dir_ = mkdtemp(pattern);
    // mkdtemp makes the folder with mode 0700. Children running as other users must be able to
    // pass through it to reach containers and the run folder.
    chmod(dir_.c_str(), 0755);
    runDir_ = dir_ + "/run";
    drive_ = dir_ + "/c";
    fs::create_directories(drive_);
    chmod(drive_.c_str(), 0755);
    setenv("NORVANE_RUN_DIR", runDir_.c_str(), 1);
    setenv("NORVANE_REGISTRY_ROOT", (dir_ + "/registry").c_str(), 1);
    PathMap map;
    ASSERT_TRUE(map.SetDrive(u'C', drive_));
    kio::SetPathMap(std::move(map));
    ASSERT_EQ(STATUS_SUCCESS, kio::StartMountManager());
    ASSERT_EQ(STATUS_SUCCESS, DriverEntry(&driver_, u"SYSTEM\\CurrentControlSet\\Services\\norvane"));
    ASSERT_EQ(ControlServer::StartResult::Started, server_.Start(runDir_));
    // FUSE may be unavailable. The observer then stays null and the fixture still works; tests
    // that need volume files look at this pointer and skip themselves.
    if (files_.Start(runDir_)) Driver().volumeObserver = &files_;
    handle_ = CreateFileW(kControlWin32Name, 0xC0000000, 3, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, handle_);
  }

  // Takes things down from the outside in: the client, then the server and the volume files, so
  // that no request arrives while the driver unloads. The path map and the mount manager are
  // process-wide and are reset for the next test.
  void TearDown() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    server_.Stop();
    files_.Stop();
    Unload();
    Driver().volumeObserver = nullptr;
    kio::StopMountManager();
    kio::SetPathMap(PathMap());
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Tests call this themselves to see what an unload leaves, and TearDown calls it again. Clearing
  // the pointer makes the second call skip the driver and repeat just the pool check.
  void Unload() {
    if (driver_.driverUnload) driver_.driverUnload(&driver_);
    driver_.driverUnload = nullptr;
    EXPECT_TRUE(kio::PoolUsageAll().empty()) << "pool blocks left";
  }

  // Returns the whole reply, since a mount can fail in two ways: the call is refused with an
  // error, or it succeeds and carries a nonzero result.
  Reply Mount(const Bytes& request) { return Call(handle_, IOCTL_MOUNT_VOLUME, request, m::kSize); }

  // The dismount result for a drive (or all, with IOCTL_DISMOUNT_ALL).
  uint32_t Dismount(int drive, bool force, uint32_t code = IOCTL_DISMOUNT_VOLUME) {
    Bytes request(dismount_request::kSize, 0);
    StoreLe32(&request[dismount_request::kDriveNumber], uint32_t(drive));
    StoreLe32(&request[dismount_request::kForce], force ? 1 : 0);
    Reply r = Call(handle_, code, request, dismount_request::kSize);
    EXPECT_TRUE(r.ok) << r.error;
    // 99 marks a call that failed outright, so a comparison with 0 fails as well as the
    // expectation above.
    return r.ok ? LoadLe32(&r.out[dismount_request::kResult]) : 99;
  }

  // One bit for each mounted drive: E alone gives 16, E and F together 48. A failed call also
  // gives 0, but records a test failure first.
  uint32_t MountedMask() {
    Reply list = Call(handle_, IOCTL_LIST_MOUNTED, {}, mounted_volume_list::kSize);
    EXPECT_TRUE(list.ok);
    return list.ok ? LoadLe32(&list.out[mounted_volume_list::kMask]) : 0;
  }

  // The query carries the drive number in its first four bytes, and the reply uses a buffer of the
  // same size.
  Reply Properties(int drive) {
    Bytes query(volume_properties::kSize, 0);
    StoreLe32(query.data(), uint32_t(drive));
    return Call(handle_, IOCTL_QUERY_VOLUME_INFO, query, volume_properties::kSize);
  }

  // Asks whether the letter resolves at all, not where it leads. Drive 4 gives 'A' + 4, the link
  // for "E:".
  bool LetterLinked(int drive) {
    std::u16string target;
    std::u16string link = u"\\DosDevices\\" + std::u16string(1, char16_t(u'A' + drive)) + u":";
    return NT_SUCCESS(kio::QuerySymbolicLink(link, target));
  }

  void LeaveDriveFolder() { LeaveFolder(DriveFolder()); }
  // A folder on drive C of the user's own, "C:\\u<uid>".
  std::string UserFolder(uid_t user) {
    // The tests put containers of another user here. Mode 0700 after the change of owner keeps it
    // that user's own, while the parent, as root, can still create files in it.
    std::string folder = drive_ + "/u" + std::to_string(user);
    fs::create_directories(folder);
    EXPECT_EQ(0, chown(folder.c_str(), user, user));
    chmod(folder.c_str(), 0700);
    return folder;
  }

  std::string VolumeFile(char letter = 'E') { return runDir_ + "/volumes/NorvaneVolume" + letter; }
  std::string DriveFolder(char letter = 'E') { return runDir_ + "/drives/" + letter; }
  // There is one map file for each owner, named by user id. A missing file reads as an empty
  // string, so a search for a letter in it then finds nothing.
  std::string DriveMap(uid_t owner = 0) {
    std::ifstream in(runDir_ + "/drive-maps/" + std::to_string(owner) + ".conf");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Only the control device remains: no volume device, no drive link, no
  // pool block of a mount.
  void ExpectNothingLeft(int controlDevices = 1) {
    // Devices are counted by walking the driver's own list. The expected count is 1 while the
    // driver is loaded and 0 after Unload, when the control device has gone too.
    int devices = 0;
    for (kio::DeviceObject* d = kio::FirstDevice(&driver_); d; d = kio::NextDevice(d)) ++devices;
    EXPECT_EQ(controlDevices, devices);
    std::u16string target;
    // The letter may be absent or may lead somewhere else; what must not remain is a link to the
    // volume device.
    EXPECT_TRUE(!NT_SUCCESS(kio::QuerySymbolicLink(u"\\DosDevices\\E:", target)) ||
                target != u"\\Device\\NorvaneVolumeE");
    EXPECT_TRUE(kio::PoolUsageAll().empty());
  }

  std::string dir_, runDir_, drive_;
  kio::DriverObject driver_{u"\\Driver\\norvane"};
  ControlServer server_;
  VolumeFiles files_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Reads or writes the whole volume behind drive E through its device.
bool TransferVolume(bool write, Bytes& image) {
  // Moves the image in pieces of 128 KiB with a shorter last one, from offset 0. The image's size
  // sets the range, so a 512-byte buffer tests a single sector. A short transfer counts as
  // failure, and the file object is closed on that path too. The open asks for read access even
  // when writing.
  std::unique_ptr<kio::FileObject> file;
  kio::DeviceObject* device = nullptr;
  if (!NT_SUCCESS(kio::GetDeviceObjectPointer(u"\\DosDevices\\E:", kio::FILE_READ_DATA, file, &device)))
    return false;
  bool ok = true;
  for (size_t at = 0; ok && at < image.size(); at += 0x20000) {
    uint32_t n = uint32_t(std::min<size_t>(0x20000, image.size() - at));
    uint64_t done = 0;
    ok = NT_SUCCESS(kio::SendTransfer(device, file.get(), write, int64_t(at), image.data() + at, n, &done)) &&
         done == n;
  }
  kio::CloseFileObject(file);
  return ok;
}

void WriteWhole(const std::string& path, const Bytes& data) {
  // The stream is a temporary, so it is flushed and closed by the end of this statement and the
  // next program run sees the complete file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
}
Bytes ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Takes a volume out through its device, changes it with FAT tools, writes it back, and then
// decrypts the container without the driver. The last step shows that what the device stored is
// what the on-disk format means, not just something the driver itself can read back.
TEST_F(VolumeMount, ContainerMountsAndItsFatRoundTripsAFile) {
  if (!test::ProgramAvailable("fsck.fat") || !test::ProgramAvailable("mcopy")) GTEST_SKIP() << "no FAT tools";
  Container c(drive_ + "/vol.nrv", 2 << 20);
  Reply r = Mount(MountRequest(u"C:\\vol.nrv", c.password.record()));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(0u, LoadLe32(&r.out[m::kResult]));
  EXPECT_TRUE(PasswordBlocksZero(r.out));

  namespace l = mounted_volume_list;
  Reply list = Call(handle_, IOCTL_LIST_MOUNTED, {}, l::kSize);
  ASSERT_TRUE(list.ok);
  // The list has a mask and arrays indexed by drive number: sizes are 8 bytes each and types 4, so
  // E's size is 32 bytes into its array and its type 16.
  EXPECT_EQ(1u << kDriveE, LoadLe32(&list.out[l::kMask]));
  EXPECT_EQ(c.volumeSize, LoadLe64(&list.out[l::kSizes + kDriveE * 8]));
  EXPECT_EQ(0u, LoadLe32(&list.out[l::kTypes + kDriveE * 4]));
  LeaveDriveFolder();
  namespace v = volume_properties;
  Bytes query(v::kSize, 0);
  StoreLe32(query.data(), kDriveE);
  // Taken after the drive folder's file system has gone, since its own reads would otherwise be
  // counted in the difference checked below.
  Reply before = Call(handle_, IOCTL_QUERY_VOLUME_INFO, query, v::kSize);
  ASSERT_TRUE(before.ok);

  Bytes image(c.volumeSize);
  ASSERT_TRUE(TransferVolume(false, image));
  std::string imagePath = dir_ + "/volume.img";
  WriteWhole(imagePath, image);
  // With -n fsck.fat reports without repairing, so the image compared later is changed by mcopy
  // alone.
  test::ToolRun fsck = test::RunTool({"fsck.fat", "-n", imagePath});
  EXPECT_EQ(0, fsck.status) << fsck.output;

  std::string note = dir_ + "/note.txt";
  WriteWhole(note, Bytes{'s', 'e', 'c', 'r', 'e', 't', '\n'});
  test::ToolRun copy = test::RunTool({"mcopy", "-i", imagePath, note, "::NOTE.TXT"}, {"MTOOLS_SKIP_CHECK=1"});
  ASSERT_EQ(0, copy.status) << copy.output;
  image = ReadWhole(imagePath);
  // The whole image is written back, not just the sectors mcopy touched.
  ASSERT_TRUE(TransferVolume(true, image));
  Reply props = Call(handle_, IOCTL_QUERY_VOLUME_INFO, query, v::kSize);
  ASSERT_TRUE(props.ok);
  // Exactly one full read of the volume lies between the two queries. The full write must leave
  // the read counter alone, or the difference would be larger than the volume.
  EXPECT_EQ(c.volumeSize, LoadLe64(&props.out[v::kBytesRead]) - LoadLe64(&before.out[v::kBytesRead]));

  // Read back through the device, and the container decrypted on its own.
  Bytes again(c.volumeSize);
  ASSERT_TRUE(TransferVolume(false, again));
  EXPECT_TRUE(again == image);
  // The driver is unloaded first so that the container is released before it is decrypted from
  // outside.
  Unload();
  ExpectNothingLeft(0);
  std::string plain = dir_ + "/plain.img";
  ASSERT_EQ(0, test::DecryptContainer(drive_ + "/vol.nrv", c.password.record(), plain));
  test::ToolRun type = test::RunTool({"mtype", "-i", plain, "::NOTE.TXT"}, {"MTOOLS_SKIP_CHECK=1"});
  EXPECT_EQ(0, type.status) << type.output;
  EXPECT_EQ("secret\n", type.output);
}

// The same round trip as through the device, but the tools open the FUSE file directly, so their
// own seeks and request sizes reach the volume.
TEST_F(VolumeMount, VolumeFileServesTheFatToTheTools) {
  if (!test::ProgramAvailable("fsck.fat") || !test::ProgramAvailable("mcopy")) GTEST_SKIP() << "no FAT tools";
  if (!Driver().volumeObserver) GTEST_SKIP() << "FUSE cannot mount here";
  Container c(drive_ + "/vol.nrv", 2 << 20);
  Reply r = Mount(MountRequest(u"C:\\vol.nrv", c.password.record()));
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(0u, LoadLe32(&r.out[m::kResult]));
  std::string file = runDir_ + "/volumes/NorvaneVolumeE";
  struct stat st{};
  ASSERT_EQ(0, stat(file.c_str(), &st));
  // The file shows the size of the volume without the header area, so a tool sees a plain disk
  // image starting with the FAT's first sector.
  EXPECT_EQ(c.volumeSize, uint64_t(st.st_size));
  EXPECT_EQ(mode_t(S_IFREG | 0600), st.st_mode);
  EXPECT_EQ(0u, st.st_uid);
  LeaveDriveFolder();

  test::ToolRun fsck = test::RunTool({"fsck.fat", "-n", file});
  EXPECT_EQ(0, fsck.status) << fsck.output;
  std::string note = dir_ + "/note.txt";
  WriteWhole(note, Bytes{'s', 'e', 'c', 'r', 'e', 't', '\n'});
  test::ToolRun copy = test::RunTool({"mcopy", "-i", file, note, "::NOTE.TXT"}, {"MTOOLS_SKIP_CHECK=1"});
  ASSERT_EQ(0, copy.status) << copy.output;
  test::ToolRun type = test::RunTool({"mtype", "-i", file, "::NOTE.TXT"}, {"MTOOLS_SKIP_CHECK=1"});
  EXPECT_EQ(0, type.status) << type.output;
  EXPECT_EQ("secret\n", type.output);

  // Another user does not even see the owner's volume file.
  auto child = AsNobody([&] {
    int fd = open(file.c_str(), O_RDONLY);
    uint32_t error = fd < 0 ? uint32_t(errno) : 0;
    if (fd >= 0) close(fd);
    // Children report back as a list of numbers. The parent does the comparing, so a mismatch is
    // recorded in the process that runs the tests.
    return std::vector<uint32_t>{error};
  });
  EXPECT_EQ(std::vector<uint32_t>{uint32_t(ENOENT)}, child);

  // The file goes with the volume.
  Unload();
  EXPECT_NE(0, stat(file.c_str(), &st));
  std::string plain = dir_ + "/plain.img";
  ASSERT_EQ(0, test::DecryptContainer(drive_ + "/vol.nrv", c.password.record(), plain));
  type = test::RunTool({"mtype", "-i", plain, "::NOTE.TXT"}, {"MTOOLS_SKIP_CHECK=1"});
  EXPECT_EQ("secret\n", type.output);
}

// Mounts that end with a result code, and one that ends with a call error. After each of them no
// volume device, link or pool block may be left, and the result-code cases must also return wiped
// password blocks.
TEST_F(VolumeMount, FailedMountsGiveTheirResultAndLeaveNothing) {
  Container c(drive_ + "/vol.nrv", 1 << 20);
  HeaderPasswordBlock wrong;
  test::FillPassword(wrong, 'A');
  // The edges are chosen to differ by one: drive 26 is the first number after Z, which is 25, and
  // a host of 19455 bytes is too small while 19456 gets as far as the header and fails there.
  struct Case {
    std::string name;
    uint64_t size;  // 0: the container itself
    const HeaderPassword* password;
    int32_t drive;
    int32_t result;
  } cases[] = {
      {"bad drive", 0, &c.password.record(), 26, kResultNoSuchDrive},
      {"wrong password", 0, &wrong.record(), kDriveE, kResultHeaderNotOpened},
      {"host too small", 19455, &c.password.record(), kDriveE, kResultHostSize},
      {"smallest host, no header", 19456, &c.password.record(), kDriveE, kResultHeaderNotOpened},
  };
  for (const Case& k : cases) {
    std::u16string path = u"C:\\vol.nrv";
    if (k.size) {
      std::string name = drive_ + "/small.nrv";
      // The small hosts are filled with 0x5A, so no password opens their header. The first write
      // makes the file and the second replaces it.
      WriteWhole(name, Bytes(k.size, 0x5A));
      path = u"C:\\small.nrv";
    }
    Reply r = Mount(MountRequest(path, *k.password, k.drive));
    ASSERT_TRUE(r.ok) << k.name << " " << r.error;
    EXPECT_EQ(uint32_t(k.result), LoadLe32(&r.out[m::kResult])) << k.name;
    EXPECT_TRUE(PasswordBlocksZero(r.out)) << k.name;
    ExpectNothingLeft();
  }
  Reply missing = Mount(MountRequest(u"C:\\none.nrv", c.password.record()));
  // A missing file is reported as the call's own error, not as a mount result, because no host was
  // there to examine.
  EXPECT_EQ(uint32_t(ERROR_FILE_NOT_FOUND), missing.error);
  ExpectNothingLeft();
}

TEST_F(VolumeMount, ExclusiveHolderGivesSharingViolation) {
  Container c(drive_ + "/vol.nrv", 1 << 20);
  kio::KFile holder;
  // A share mode of 0 lets no one else open the file while the holder has it. Once it is closed
  // the same request must succeed, which shows that the refusal came from the holder alone.
  ASSERT_EQ(STATUS_SUCCESS, kio::KFile::Open(u"\\??\\C:\\vol.nrv", kio::GENERIC_READ | kio::GENERIC_WRITE, 0, 0, holder));
  Reply r = Mount(MountRequest(u"C:\\vol.nrv", c.password.record()));
  EXPECT_EQ(32u, r.error);  // ERROR_SHARING_VIOLATION
  ExpectNothingLeft();
  holder.Close();
  r = Mount(MountRequest(u"C:\\vol.nrv", c.password.record()));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(0u, LoadLe32(&r.out[m::kResult]));
}

// One version above the driver's own is the smallest that must be refused. The patched header
// still opens with the right password, so the result tells of the version and not of a failed
// unlock.
TEST_F(VolumeMount, HeaderNeedingANewerDriverIsRefused) {
  std::string path = drive_ + "/vol.nrv";
  Container c(path, 1 << 20);
  Bytes area = ReadAt(path, 0, kHeaderAreaSize);
  PatchHeader(area.data(), c.password.record(),
              [](uint8_t* h) { StoreBe16(h + header_offset::kRequiredDriverVersion, kDriverVersion + 1); });
  WriteAt(path, 0, area.data(), area.size());
  Reply r = Mount(MountRequest(u"C:\\vol.nrv", c.password.record()));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(uint32_t(kResultNeedsNewerDriver), LoadLe32(&r.out[m::kResult]));
  EXPECT_TRUE(PasswordBlocksZero(r.out));
  ExpectNothingLeft();
}

// The container belongs to the test's user with mode 0644, so the child may read it but not write
// it. The request does not ask for read-only; the mount falls back to it and says so in the reply.
TEST_F(VolumeMount, ContainerTheCallerMayOnlyReadMountsReadOnly) {
  Container c(drive_ + "/vol.nrv", 1 << 20);
  chmod((drive_ + "/vol.nrv").c_str(), 0644);
  Bytes request = MountRequest(u"C:\\vol.nrv", c.password.record());
  StoreLe32(&request[m::kMountManager], 1);
  // The child returns one number if the call failed and three if it went through, so the
  // comparison below also tells the two apart by length.
  auto child = AsNobody([&] {
    HANDLE h = CreateFileW(kControlWin32Name, 0xC0000000, 3, nullptr, OPEN_EXISTING, 0, nullptr);
    Reply r = Call(h, IOCTL_MOUNT_VOLUME, request, m::kSize);
    CloseHandle(h);
    if (!r.ok) return std::vector<uint32_t>{r.error};
    return std::vector<uint32_t>{0, LoadLe32(&r.out[m::kResult]), LoadLe32(&r.out[m::kReadOnly])};
  });
  EXPECT_EQ((std::vector<uint32_t>{0, 0, 1}), child);
  namespace v = volume_properties;
  Bytes query(v::kSize, 0);
  StoreLe32(query.data(), kDriveE);
  Reply props = Call(handle_, IOCTL_QUERY_VOLUME_INFO, query, v::kSize);
  ASSERT_TRUE(props.ok);
  EXPECT_EQ(1u, LoadLe32(&props.out[v::kReadOnly]));
  auto arrivals = kio::MountManagerArrivals();
  // The request turned the mount manager option on, so the volume's device name has to be among
  // the announced arrivals.
  EXPECT_NE(arrivals.end(), std::find(arrivals.begin(), arrivals.end(), u"\\Device\\NorvaneVolumeE"));
  Bytes sector(512, 0);
  EXPECT_TRUE(TransferVolume(false, sector));
  // The device refuses writes of a read-only volume.
  EXPECT_FALSE(TransferVolume(true, sector));
}

// Puts a second header near the end of an outer container and mounts it by its password alone,
// then mounts the outer volume with the hidden one protected. The type in the mounted list is 0
// for a plain volume, 1 for a hidden one and 2 for an outer volume that guards one.
TEST_F(VolumeMount, HiddenVolumeMountsAloneOrProtectedAndIsListedByType) {
  std::string path = drive_ + "/vol.nrv";
  Container outer(path, 2 << 20);
  // The container's size is the outer volume plus its header area. The hidden header goes 4096
  // bytes before that end.
  const uint64_t hostSize = outer.volumeSize + kHeaderAreaSize;
  const uint64_t hiddenSize = 512 << 10;
  HeaderPasswordBlock hiddenPassword;
  test::FillPassword(hiddenPassword, 'H');
  {
    SecretBuffer area(kHeaderAreaSize);
    std::span<uint8_t, kHeaderAreaSize> span(area.data(), kHeaderAreaSize);
    VolumeWriteKeys keys;
    test::SystemRandomSource random;
    // Builds an ordinary header for 512 KiB and then stores a nonzero hidden size in it, which
    // turns it into a hidden volume's header.
    ASSERT_EQ(0, BuildHeaderArea(hiddenPassword, span, keys, hiddenSize, hiddenSize, random));
    PatchHeader(area.data(), hiddenPassword.record(),
                [&](uint8_t* h) { StoreBe64(h + header_offset::kHiddenVolumeSize, hiddenSize); });
    WriteAt(path, hostSize - 4096, area.data(), kHeaderAreaSize);
  }
  // The request has no field set that asks for a hidden volume. The outer header does not open
  // with this password, and the one near the end does.
  Reply r = Mount(MountRequest(u"C:\\vol.nrv", hiddenPassword.record()));
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(0u, LoadLe32(&r.out[m::kResult]));
  EXPECT_TRUE(PasswordBlocksZero(r.out));
  namespace l = mounted_volume_list;
  Reply list = Call(handle_, IOCTL_LIST_MOUNTED, {}, l::kSize);
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(hiddenSize, LoadLe64(&list.out[l::kSizes + kDriveE * 8]));
  EXPECT_EQ(1u, LoadLe32(&list.out[l::kTypes + kDriveE * 4]));
  namespace v = volume_properties;
  Bytes query(v::kSize, 0);
  StoreLe32(query.data(), kDriveE);
  Reply props = Call(handle_, IOCTL_QUERY_VOLUME_INFO, query, v::kSize);
  ASSERT_TRUE(props.ok);
  EXPECT_EQ(1u, LoadLe32(&props.out[v::kHidden]));
  EXPECT_EQ(0u, LoadLe32(&props.out[v::kHiddenProtection]));

  // What is written to the hidden volume lies inside the outer one's data,
  // before the hidden header, and reads back.
  Bytes data = test::RandomBytes(hiddenSize, 7);
  // Random data over the full hidden size: a wrong offset or length would damage one of the two
  // headers, and both are opened again at the end of the test.
  ASSERT_TRUE(TransferVolume(true, data));
  Bytes back(hiddenSize);
  ASSERT_TRUE(TransferVolume(false, back));
  EXPECT_TRUE(back == data);
  Unload();

  // The outer volume with the hidden one protected: listed as type 2; a
  // hidden password that fails leaves no volume.
  ASSERT_EQ(STATUS_SUCCESS, DriverEntry(&driver_, u"SYSTEM\\CurrentControlSet\\Services\\norvane"));
  Bytes guarded = MountRequest(u"C:\\vol.nrv", outer.password.record());
  StoreLe32(&guarded[m::kProtectHidden], 1);
  // The outer password is first put in the hidden slot too. It opens the outer header but not the
  // hidden one, so the whole mount must fail and not go on unprotected.
  StoreLe32(&guarded[m::kHiddenPassword], uint32_t(outer.password.record().length));
  std::memcpy(&guarded[m::kHiddenPassword + header_password::kText], outer.password.record().text, 64);
  Reply refused = Mount(guarded);
  ASSERT_TRUE(refused.ok);
  EXPECT_EQ(uint32_t(kResultHeaderNotOpened), LoadLe32(&refused.out[m::kResult]));
  ExpectNothingLeft();
  // Just the text is replaced; the length stays the one stored for the outer password, so this
  // relies on both passwords being equally long.
  std::memcpy(&guarded[m::kHiddenPassword + header_password::kText], hiddenPassword.record().text, 64);
  Reply protectedMount = Mount(guarded);
  ASSERT_TRUE(protectedMount.ok);
  EXPECT_EQ(0u, LoadLe32(&protectedMount.out[m::kResult]));
  EXPECT_TRUE(PasswordBlocksZero(protectedMount.out));
  list = Call(handle_, IOCTL_LIST_MOUNTED, {}, l::kSize);
  EXPECT_EQ(outer.volumeSize, LoadLe64(&list.out[l::kSizes + kDriveE * 8]));
  EXPECT_EQ(2u, LoadLe32(&list.out[l::kTypes + kDriveE * 4]));
  props = Call(handle_, IOCTL_QUERY_VOLUME_INFO, query, v::kSize);
  EXPECT_EQ(1u, LoadLe32(&props.out[v::kHiddenProtection]));
  EXPECT_EQ(0u, LoadLe32(&props.out[v::kHidden]));
  Unload();

  Bytes tail = ReadAt(path, hostSize - 4096, kHeaderAreaSize);
  Bytes header = ReadAt(path, 0, kHeaderAreaSize);
  // Both headers are read from the host file after the unload and must still open, each with its
  // own password.
  EXPECT_EQ(0, HeaderUnlock(false, std::span<const uint8_t, kHeaderAreaSize>(tail.data(), kHeaderAreaSize),
                            hiddenPassword.record(), nullptr, nullptr));
  EXPECT_EQ(0, HeaderUnlock(false, std::span<const uint8_t, kHeaderAreaSize>(header.data(), kHeaderAreaSize),
                            outer.password.record(), nullptr, nullptr));
}


// One device-control request to a volume's device, in process.
struct DeviceReply {
  // The status is the device's answer or, when the device could not be opened, that error with an
  // empty buffer. The information value is the number of reply bytes the device reports.
  NTSTATUS status = STATUS_SUCCESS;
  uint64_t information = 0;
  Bytes out;
};
// One buffer serves for input and output, as in a buffered device control. It is sized for the
// larger of the two plus 16 bytes, and filled with 0xA5, so a test can see whether the reply ran
// over. The input bytes are therefore 0xA5 as well.
DeviceReply VolumeControl(char letter, uint32_t code, uint32_t outSize, uint32_t inSize = 0) {
  DeviceReply r;
  std::unique_ptr<kio::FileObject> file;
  kio::DeviceObject* device = nullptr;
  std::u16string link = u"\\DosDevices\\" + std::u16string(1, char16_t(letter)) + u":";
  r.status = kio::GetDeviceObjectPointer(link, kio::FILE_READ_ATTRIBUTES, file, &device);
  if (!NT_SUCCESS(r.status)) return r;
  r.out.assign(std::max(outSize, inSize) + 16, 0xA5);
  r.status = kio::SendDeviceControl(device, file.get(), code, r.out.data(), inSize, outSize, &r.information);
  kio::CloseFileObject(file);
  return r;
}

// Takes a length in bytes, which must be even: 44 bytes give 22 characters. Units are read as
// little-endian, matching the names in the device's replies.
std::u16string Wide(const uint8_t* p, size_t bytes) {
  std::u16string s;
  for (size_t i = 0; i < bytes; i += 2) s += char16_t(LoadLe16(p + i));
  return s;
}

// Two volumes are mounted so that the answers that depend on mount options can be compared: E is
// removable and writable, F is fixed and read-only.
TEST_F(VolumeMount, VolumeDeviceAnswersTheDiskAndMountDeviceCodes) {
  Container e(drive_ + "/e.nrv", 1 << 20), f(drive_ + "/f.nrv", 1 << 20);
  Bytes removable = MountRequest(u"C:\\e.nrv", e.password.record(), kDriveE);
  StoreLe32(&removable[m::kRemovable], 1);
  ASSERT_EQ(0u, LoadLe32(&Mount(removable).out[m::kResult]));
  Bytes readOnly = MountRequest(u"C:\\f.nrv", f.password.record(), kDriveE + 1);
  StoreLe32(&readOnly[m::kReadOnly], 1);
  ASSERT_EQ(0u, LoadLe32(&Mount(readOnly).out[m::kResult]));
  const uint64_t size = e.volumeSize;
  auto untouched = [](const DeviceReply& r) {
    return std::all_of(r.out.begin(), r.out.end(), [](uint8_t b) { return b == 0xA5; });
  };
  using namespace kio;

  // Most sized requests are tried at the exact size and one byte below it. Name queries have a
  // middle case where just the needed length is returned. The device name takes 46 bytes, 2 of
  // length and 22 characters of 2 bytes, so with room for 45 the reply is a 4-byte overflow. The
  // link name takes 32: a 4-byte head and 14 characters.
  struct Case {
    const char* name;
    uint32_t code, out, in;
    NTSTATUS status;
    uint64_t information;
  } cases[] = {
      {"geometry", IOCTL_DISK_GET_DRIVE_GEOMETRY, 24, 0, STATUS_SUCCESS, 24},
      {"geometry short", IOCTL_DISK_GET_DRIVE_GEOMETRY, 23, 0, STATUS_BUFFER_TOO_SMALL, 0},
      {"media types", IOCTL_DISK_GET_MEDIA_TYPES, 24, 0, STATUS_SUCCESS, 24},
      {"verify", IOCTL_DISK_VERIFY, 0, 4, STATUS_SUCCESS, 0},
      {"verify short", IOCTL_DISK_VERIFY, 0, 3, STATUS_BUFFER_TOO_SMALL, 0},
      {"check verify", IOCTL_DISK_CHECK_VERIFY, 0, 0, STATUS_SUCCESS, 0},
      {"storage check verify", IOCTL_STORAGE_CHECK_VERIFY, 0, 0, STATUS_SUCCESS, 0},
      {"writable", IOCTL_DISK_IS_WRITABLE, 0, 0, STATUS_SUCCESS, 0},
      {"partition ex", IOCTL_DISK_GET_PARTITION_INFO_EX, 144, 0, STATUS_SUCCESS, 144},
      {"partition ex short", IOCTL_DISK_GET_PARTITION_INFO_EX, 143, 0, STATUS_BUFFER_TOO_SMALL, 0},
      {"partition", IOCTL_DISK_GET_PARTITION_INFO, 32, 0, STATUS_SUCCESS, 32},
      {"partition short", IOCTL_DISK_GET_PARTITION_INFO, 31, 0, STATUS_BUFFER_TOO_SMALL, 0},
      {"layout", IOCTL_DISK_GET_DRIVE_LAYOUT, 40, 0, STATUS_SUCCESS, 40},
      {"layout short", IOCTL_DISK_GET_DRIVE_LAYOUT, 39, 0, STATUS_BUFFER_TOO_SMALL, 0},
      {"length", IOCTL_DISK_GET_LENGTH_INFO, 8, 0, STATUS_SUCCESS, 8},
      {"length short", IOCTL_DISK_GET_LENGTH_INFO, 4, 0, STATUS_BUFFER_OVERFLOW, 0},
      {"unique id", IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, 16, 0, STATUS_SUCCESS, 16},
      {"unique id length only", IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, 4, 0, STATUS_BUFFER_OVERFLOW, 4},
      {"unique id no room", IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, 3, 0, STATUS_BUFFER_OVERFLOW, 0},
      {"device name", IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, 64, 0, STATUS_SUCCESS, 46},
      {"device name length only", IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, 45, 0, STATUS_BUFFER_OVERFLOW, 4},
      {"device name no room", IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, 2, 0, STATUS_BUFFER_OVERFLOW, 0},
      {"link name", IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, 32, 0, STATUS_SUCCESS, 32},
      {"link name length only", IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, 6, 0, STATUS_BUFFER_OVERFLOW, 6},
      {"link name too small", IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, 5, 0, STATUS_INVALID_PARAMETER, 0},
      {"unknown", 0x70030, 64, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
  };
  for (const Case& k : cases) {
    DeviceReply r = VolumeControl('E', k.code, k.out, k.in);
    EXPECT_EQ(k.status, r.status) << k.name;
    EXPECT_EQ(k.information, r.information) << k.name;
    // A request that returns nothing must leave the buffer as it was. Cases with input are left
    // out here, and the guard byte behind the buffer is checked for them too.
    if (k.information == 0 && k.in == 0) {
      EXPECT_TRUE(untouched(r)) << k.name;
    }
    // Nothing is written past the reply.
    EXPECT_EQ(0xA5, r.out[std::max(k.out, k.in)]) << k.name;
  }

  DeviceReply geometry = VolumeControl('E', IOCTL_DISK_GET_DRIVE_GEOMETRY, 24);
  // The geometry has one track per cylinder and one sector per track, so the cylinder count alone
  // is the number of 512-byte sectors and the product of the fields is the exact volume size.
  EXPECT_EQ(size / 512, LoadLe64(&geometry.out[0]));
  EXPECT_EQ(11u, LoadLe32(&geometry.out[8]));  // removable
  EXPECT_EQ(1u, LoadLe32(&geometry.out[12]));
  EXPECT_EQ(1u, LoadLe32(&geometry.out[16]));
  EXPECT_EQ(512u, LoadLe32(&geometry.out[20]));
  EXPECT_EQ(12u, LoadLe32(&VolumeControl('F', IOCTL_DISK_GET_MEDIA_TYPES, 24).out[8]));  // fixed

  // The same code succeeds on E in the table above, so the refusal comes from F's read-only
  // option.
  EXPECT_EQ(STATUS_MEDIA_WRITE_PROTECTED, VolumeControl('F', IOCTL_DISK_IS_WRITABLE, 0).status);

  // The 40 bytes are an 8-byte head with the partition count and a signature, then one 32-byte
  // entry. That is why the entry's fields are addressed as 8 plus their own offset.
  DeviceReply layout = VolumeControl('E', IOCTL_DISK_GET_DRIVE_LAYOUT, 40);
  EXPECT_EQ(1u, LoadLe32(&layout.out[0]));
  EXPECT_EQ(0u, LoadLe32(&layout.out[4]));
  EXPECT_EQ(512u, LoadLe64(&layout.out[8]));
  EXPECT_EQ(size, LoadLe64(&layout.out[16]));
  EXPECT_EQ(0, layout.out[8 + 24]);  // partition type
  EXPECT_EQ(1, layout.out[8 + 26]);  // recognized
  DeviceReply ex = VolumeControl('E', IOCTL_DISK_GET_PARTITION_INFO_EX, 144);
  EXPECT_EQ(0u, LoadLe32(&ex.out[0]));  // MBR
  // The partition is reported as starting at byte 512, though its length is the full volume size.
  EXPECT_EQ(512u, LoadLe64(&ex.out[8]));
  EXPECT_EQ(size, LoadLe64(&ex.out[16]));
  EXPECT_EQ(1, ex.out[34]);
  EXPECT_EQ(size, LoadLe64(VolumeControl('E', IOCTL_DISK_GET_LENGTH_INFO, 8).out.data()));

  DeviceReply id = VolumeControl('E', IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, 16);
  // A 2-byte length comes before 14 plain characters without a terminator, 16 bytes in all. The
  // 4-byte request that follows still has to give the full length, so a caller can size its next
  // buffer.
  EXPECT_EQ(14u, LoadLe16(id.out.data()));
  EXPECT_EQ("NorvaneVolumeE", std::string(id.out.begin() + 2, id.out.begin() + 16));
  EXPECT_EQ(14u, LoadLe16(VolumeControl('E', IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, 4).out.data()));
  DeviceReply name = VolumeControl('E', IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, 64);
  EXPECT_EQ(44u, LoadLe16(name.out.data()));
  EXPECT_EQ(u"\\Device\\NorvaneVolumeE", Wide(&name.out[2], 44));
  DeviceReply link = VolumeControl('E', IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, 32);
  EXPECT_EQ(0, link.out[0]);
  EXPECT_EQ(28u, LoadLe16(&link.out[2]));
  EXPECT_EQ(u"\\DosDevices\\E:", Wide(&link.out[4], 28));
  // Even the shortest accepted reply, 6 bytes, carries the full name length of 28, at offset 2.
  EXPECT_EQ(28u, LoadLe16(&VolumeControl('E', IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, 6).out[2]));

  // The control interface measures the volume device, reads stopping at its
  // end, and resolves its letter.
  Bytes measure(device_path_query::kMeasureSize, 0);
  WritePathField({measure.data(), kPathBytes}, u"\\Device\\NorvaneVolumeE");
  Reply measured = Call(handle_, IOCTL_MEASURE_DEVICE_SIZE, measure, device_path_query::kMeasureSize);
  ASSERT_TRUE(measured.ok) << measured.error;
  EXPECT_EQ(size, LoadLe64(&measured.out[device_path_query::kFields]));
  EXPECT_EQ(0u, LoadLe32(&measured.out[device_path_query::kMeasureTimedOut]));
  Bytes resolve(device_path_query::kResolveLinkSize, 0);
  // F is resolved here and E measured above, so neither answer can come from state left by the
  // other request.
  WritePathField({resolve.data(), kPathBytes}, u"\\DosDevices\\F:");
  Reply resolved = Call(handle_, IOCTL_RESOLVE_LINK, resolve, device_path_query::kResolveLinkSize);
  ASSERT_TRUE(resolved.ok);
  std::u16string target;
  ASSERT_TRUE(ReadPathField({&resolved.out[device_path_query::kFields], kPathBytes}, target));
  EXPECT_EQ(u"\\Device\\NorvaneVolumeF", target);
}

// An open handle on the volume file blocks both kinds of unforced dismount without changing
// anything. A forced one goes through and leaves that handle failing with an I/O error.
TEST_F(VolumeMount, DismountWaitsForAnOpenVolumeFileUnlessForced) {
  if (!Driver().volumeObserver) GTEST_SKIP() << "FUSE cannot mount here";
  Container c(drive_ + "/vol.nrv", 1 << 20);
  ASSERT_EQ(0u, LoadLe32(&Mount(MountRequest(u"C:\\vol.nrv", c.password.record())).out[m::kResult]));
  EXPECT_TRUE(fs::is_directory(DriveFolder()));
  EXPECT_NE(std::string::npos, DriveMap().find("E: = " + DriveFolder() + "\n"));

  int fd = open(VolumeFile().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(uint32_t(kResultFilesOpen), Dismount(kDriveE, false));
  // The drive number is 0 here, where nothing is mounted, and the open file on E still holds the
  // request back.
  EXPECT_EQ(uint32_t(kResultFilesOpen), Dismount(0, false, IOCTL_DISMOUNT_ALL));
  // The drive stays, whole: letter, folder, list entry and file.
  EXPECT_TRUE(LetterLinked(kDriveE));
  EXPECT_TRUE(fs::is_directory(DriveFolder()));
  EXPECT_EQ(1u << kDriveE, MountedMask());
  uint8_t sector[512];
  // Reading through the old handle shows that the refused dismounts did not cut the file off for a
  // while and then put it back.
  EXPECT_EQ(512, pread(fd, sector, sizeof sector, 0));

  EXPECT_EQ(0u, Dismount(kDriveE, true));
  // The offset lies in another page than the sector read above, so that page's cached copy cannot
  // answer and the request has to reach the removed volume.
  EXPECT_EQ(-1, pread(fd, sector, sizeof sector, 4096));
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(0u, MountedMask());
  EXPECT_FALSE(fs::exists(VolumeFile()));
  EXPECT_FALSE(fs::exists(DriveFolder()));
  EXPECT_EQ(std::string::npos, DriveMap().find("E:"));
  std::string native;
  // With the drive gone, a path on E must not translate to a host path any more, or later opens
  // could land in the empty run folder.
  EXPECT_NE(STATUS_SUCCESS, kio::HostPathOf(u"\\??\\E:\\x", native));
  close(fd);
  ExpectNothingLeft();
  // The second dismount finds no volume on E, which shows that the forced one finished its work
  // although the file was still open at the time.
  EXPECT_EQ(uint32_t(kResultNoSuchDrive), Dismount(kDriveE, true));
}

// The daemon stops while a volume file is open and a process works in the
// volumes folder (its mount then goes lazily and stays in use): the open
// handles are cut and nothing waits for them.
TEST_F(VolumeMount, VolumeFilesStopWhileAFileAndAWorkingFolderInsideAreInUse) {
  if (!Driver().volumeObserver) GTEST_SKIP() << "FUSE cannot mount here";
  Container c(drive_ + "/vol.nrv", 1 << 20);
  ASSERT_EQ(0u, LoadLe32(&Mount(MountRequest(u"C:\\vol.nrv", c.password.record())).out[m::kResult]));
  const int file = open(VolumeFile().c_str(), O_RDWR);
  ASSERT_GE(file, 0);
  // An open descriptor of the folder keeps the FUSE mount in use just as a working folder would,
  // without needing a second process.
  const int folder = open((runDir_ + "/volumes").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);

  files_.Stop();
  struct statvfs st {};
  // ENOTCONN is what the kernel gives for a FUSE mount whose server has ended. The call has to
  // return with it and not wait for an answer.
  EXPECT_EQ(-1, fstatvfs(folder, &st));
  EXPECT_EQ(ENOTCONN, errno);
  close(file);
  close(folder);
  // The volume files are already stopped, yet the driver still has the volume. Its dismount has to
  // work without them.
  EXPECT_EQ(0u, Dismount(kDriveE, true));
  ExpectNothingLeft();
}

// Covers the way from a path on the mounted drive to the host's folder, the transfer counters, and
// whether data written by a tool is still there after an unforced dismount and a new mount.
TEST_F(VolumeMount, FileWrittenWithMtoolsSurvivesDismountAndANewMount) {
  if (!test::ProgramAvailable("mcopy")) GTEST_SKIP() << "no FAT tools";
  if (!Driver().volumeObserver) GTEST_SKIP() << "FUSE cannot mount here";
  Container c(drive_ + "/vol.nrv", 2 << 20);
  ASSERT_EQ(0u, LoadLe32(&Mount(MountRequest(u"C:\\vol.nrv", c.password.record())).out[m::kResult]));
  // A file on the mounted drive is the drive folder's, for the daemon too.
  std::string native;
  ASSERT_EQ(STATUS_SUCCESS, kio::HostPathOf(u"\\??\\E:\\dir\\x.nrv", native));
  // Backslashes become slashes below the drive folder. The translation is asked for before the
  // file is created, so it does not depend on the file being there.
  EXPECT_EQ(DriveFolder() + "/dir/x.nrv", native);
  fs::create_directories(DriveFolder() + "/dir");
  WriteWhole(DriveFolder() + "/dir/x.nrv", Bytes(512, 1));
  kio::KFile onDrive;
  EXPECT_EQ(STATUS_SUCCESS, kio::KFile::Open(u"\\DosDevices\\E:\\dir\\x.nrv", kio::GENERIC_READ,
                                             kio::FILE_SHARE_READ, 0, onDrive));
  onDrive.Close();
  // The test's own file is removed before the FAT is unmounted, so that the mtools run below
  // starts on a file system without it.
  fs::remove_all(DriveFolder() + "/dir");
  LeaveDriveFolder();

  namespace v = volume_properties;
  Reply before = Properties(kDriveE);
  ASSERT_TRUE(before.ok);
  std::string note = dir_ + "/note.txt";
  WriteWhole(note, Bytes{'k', 'e', 'p', 't', '\n'});
  test::ToolRun copy = test::RunTool({"mcopy", "-i", VolumeFile(), note, "::NOTE.TXT"}, {"MTOOLS_SKIP_CHECK=1"});
  ASSERT_EQ(0, copy.status) << copy.output;
  Reply after = Properties(kDriveE);
  ASSERT_TRUE(after.ok);
  EXPECT_EQ(volume_properties::kSize, after.returned);
  Reply list = Call(handle_, IOCTL_LIST_MOUNTED, {}, mounted_volume_list::kSize);
  EXPECT_EQ(mounted_volume_list::kSize, list.returned);
  // The counters moved by what the tool read and wrote, in whole sectors.
  uint64_t read = LoadLe64(&after.out[v::kBytesRead]) - LoadLe64(&before.out[v::kBytesRead]);
  uint64_t written = LoadLe64(&after.out[v::kBytesWritten]) - LoadLe64(&before.out[v::kBytesWritten]);
  // Lower bounds, because the page cache decides how much is really read and written. The written
  // total must still be a multiple of 512.
  EXPECT_GE(read, 512u);
  EXPECT_GE(written, 512u);
  EXPECT_EQ(0u, written % 512);
  int fd = open(VolumeFile().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  Bytes last(4096);
  // The last 4096 bytes are read and written back unchanged, which moves both counters by at least
  // that much without altering the file system.
  ASSERT_EQ(4096, pread(fd, last.data(), last.size(), off_t(c.volumeSize - 4096)));
  ASSERT_EQ(4096, pwrite(fd, last.data(), last.size(), off_t(c.volumeSize - 4096)));
  close(fd);
  Reply later = Properties(kDriveE);
  EXPECT_GE(LoadLe64(&later.out[v::kBytesRead]), LoadLe64(&after.out[v::kBytesRead]) + 4096);
  EXPECT_GE(LoadLe64(&later.out[v::kBytesWritten]), LoadLe64(&after.out[v::kBytesWritten]) + 4096);

  // Works without force because the tools and the test have closed their files by now.
  EXPECT_EQ(0u, Dismount(kDriveE, false));
  ExpectNothingLeft();
  ASSERT_EQ(0u, LoadLe32(&Mount(MountRequest(u"C:\\vol.nrv", c.password.record())).out[m::kResult]));
  test::ToolRun type = test::RunTool({"mtype", "-i", VolumeFile(), "::NOTE.TXT"}, {"MTOOLS_SKIP_CHECK=1"});
  EXPECT_EQ(0, type.status) << type.output;
  EXPECT_EQ("kept\n", type.output);
}

// A user who mounts F may neither dismount root's E nor take it along with a dismount of
// everything. To that user E is reported as no such drive, the same answer as for an empty letter.
TEST_F(VolumeMount, DismountAllTakesOnlyTheCallersVolumesUnlessAdministrator) {
  Container mine(drive_ + "/root.nrv", 1 << 20), theirs(drive_ + "/nobody.nrv", 1 << 20);
  chmod((drive_ + "/nobody.nrv").c_str(), 0666);
  ASSERT_EQ(0u, LoadLe32(&Mount(MountRequest(u"C:\\root.nrv", mine.password.record())).out[m::kResult]));
  Bytes request = MountRequest(u"C:\\nobody.nrv", theirs.password.record(), kDriveE + 1);
  Bytes dismountE(dismount_request::kSize, 0);
  StoreLe32(dismountE.data(), kDriveE);
  auto child = AsNobody([&] {
    HANDLE h = CreateFileW(kControlWin32Name, 0xC0000000, 3, nullptr, OPEN_EXISTING, 0, nullptr);
    Reply mount = Call(h, IOCTL_MOUNT_VOLUME, request, m::kSize);
    Reply one = Call(h, IOCTL_DISMOUNT_VOLUME, dismountE, dismount_request::kSize);
    // The request still names E in its drive field, yet E survives: the code asks for all drives,
    // and for this caller that covers F.
    Reply all = Call(h, IOCTL_DISMOUNT_ALL, dismountE, dismount_request::kSize);
    CloseHandle(h);
    return std::vector<uint32_t>{mount.ok ? LoadLe32(&mount.out[m::kResult]) : 99,
                                 one.ok ? LoadLe32(&one.out[dismount_request::kResult]) : 99,
                                 all.ok ? LoadLe32(&all.out[dismount_request::kResult]) : 99};
  });
  EXPECT_EQ((std::vector<uint32_t>{0, uint32_t(kResultNoSuchDrive), 0}), child);
  // The mask is 16: F went with its owner's request and E stayed.
  EXPECT_EQ(1u << kDriveE, MountedMask());

  ASSERT_EQ(0u, LoadLe32(&Mount(MountRequest(u"C:\\nobody.nrv", theirs.password.record(), kDriveE + 1))
                              .out[m::kResult]));
  // Two neighbouring bits, 3 << 4, for E and F, both mounted by the parent this time.
  EXPECT_EQ(3u << kDriveE, MountedMask());
  EXPECT_EQ(0u, Dismount(0, false, IOCTL_DISMOUNT_ALL));
  EXPECT_EQ(0u, MountedMask());
  ExpectNothingLeft();
}

// The link is deleted behind the driver's back. The dismount must still end cleanly, with no link
// left over, instead of failing because the letter it means to remove is missing.
TEST_F(VolumeMount, DismountPutsBackALetterRemovedFromOutside) {
  Container c(drive_ + "/vol.nrv", 1 << 20);
  Bytes request = MountRequest(u"C:\\vol.nrv", c.password.record());
  StoreLe32(&request[m::kMountManager], 1);
  ASSERT_EQ(0u, LoadLe32(&Mount(request).out[m::kResult]));
  ASSERT_EQ(STATUS_SUCCESS, kio::IoDeleteSymbolicLink(u"\\DosDevices\\E:"));
  EXPECT_EQ(0u, Dismount(kDriveE, false));
  EXPECT_FALSE(LetterLinked(kDriveE));
  ExpectNothingLeft();
}

// The dismount has to look at whatever is mounted on the drive folder, not just at the file system
// it put there itself.
TEST_F(VolumeMount, BusyMountOfTheFileSystemHoldsTheDismount) {
  if (!Driver().volumeObserver) GTEST_SKIP() << "FUSE cannot mount here";
  Container c(drive_ + "/vol.nrv", 1 << 20);
  ASSERT_EQ(0u, LoadLe32(&Mount(MountRequest(u"C:\\vol.nrv", c.password.record())).out[m::kResult]));
  // Someone else's file system mounted over the drive folder holds the
  // dismount as the volume's own does.
  test::ToolRun mount = test::RunTool({"mount", "-t", "tmpfs", "none", DriveFolder()});
  if (mount.status != 0) GTEST_SKIP() << "cannot mount here: " << mount.output;
  // The file keeps the tmpfs busy, so it cannot be unmounted; closing it is the one thing that
  // changes before the second attempt.
  int fd = open((DriveFolder() + "/open.txt").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(uint32_t(kResultFilesOpen), Dismount(kDriveE, false));
  EXPECT_EQ(1u << kDriveE, MountedMask());
  close(fd);
  // Idle now: the dismount unmounts it and takes the folder.
  EXPECT_EQ(0u, Dismount(kDriveE, false));
  EXPECT_FALSE(fs::exists(DriveFolder()));
  ExpectNothingLeft();
}


// The mounts under a folder, deepest first (from /proc/self/mountinfo), with
// their file-system types.
std::vector<std::pair<std::string, std::string>> MountsUnder(const std::string& prefix) {
  // Matching is by text, so a prefix without a closing slash also takes in neighbours whose names
  // begin the same way. A longer path is sorted first, which puts a mount inside another one ahead
  // of it, the order in which they can be unmounted.
  std::vector<std::pair<std::string, std::string>> found;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string field, point, type;
    // The mount point is the fifth field. In "36 35 98:0 / /mnt rw shared:1 - ext4 ..." the loop
    // stops with "/mnt".
    for (int i = 0; i < 5 && fields >> field; ++i) point = field;
    // A varying number of optional fields follows the mount options. They end with a lone "-", and
    // the type comes right after it.
    while (fields >> field && field != "-") {
    }
    fields >> type;
    if (point.rfind(prefix, 0) == 0) found.emplace_back(point, type);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return found;
}

// The norvaned program in a private run dir, with a scratch folder as C:.
class DriveFolderDaemon : public ::testing::Test {
 protected:
  // Here the daemon is a separate process, so it can be killed and started again, and what it
  // leaves behind is visible from outside. The skip happens before anything is started; TearDown
  // then finds no process and no mounts.
  void SetUp() override {
    if (access("/dev/loop-control", R_OK | W_OK) != 0) GTEST_SKIP() << "no loop devices here";
    runDir_ = dir_.path() + "/run";
    drive_ = dir_.path() + "/c";
    fs::create_directories(drive_);
    chmod(drive_.c_str(), 0755);
    std::ofstream(dir_.path() + "/path-map.conf") << "C: = " << drive_ << "\n";
    // Set in this process, not just in the child, because the client side runs here. The daemon
    // inherits it through the fork.
    setenv("NORVANE_RUN_DIR", runDir_.c_str(), 1);
    ASSERT_TRUE(StartDaemon());
  }

  // The daemon gets the chance to clean up after itself and is checked for it. Detaching what is
  // still mounted below the scratch folder comes after the check, so leftovers are reported and
  // the folder can still be deleted.
  void TearDown() override {
    StopDaemon(SIGTERM);
    // Nothing of the drives may outlive the daemon.
    EXPECT_TRUE(MountsUnder(runDir_ + "/drives/").empty());
    for (const auto& [point, type] : MountsUnder(dir_.path() + "/")) (void)umount2(point.c_str(), MNT_DETACH);
  }

  // The daemon's standard output is a pipe whose first line must be exactly the ready message. The
  // client connects after that line, so no retry is needed. It may be called again after
  // StopDaemon, with the same folders, to act as a restart.
  bool StartDaemon() {
    int out[2];
    if (pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      setenv("NORVANE_REGISTRY_ROOT", (dir_.path() + "/registry").c_str(), 1);
      setenv("NORVANE_PATH_MAP", (dir_.path() + "/path-map.conf").c_str(), 1);
      execl(NORVANED_PATH, "norvaned", "--disk", "0=/nonexistent", static_cast<char*>(nullptr));
      // Reached when the program could not be run. _exit keeps the forked copy from running the
      // test framework's exit handlers.
      _exit(127);
    }
    // Without this the parent would hold a write end itself, and fgets would wait forever for a
    // daemon that died before its first line.
    close(out[1]);
    char line[64] = {};
    FILE* text = fdopen(out[0], "r");
    const bool ready = text && fgets(line, sizeof line, text) && std::string(line) == "norvaned: ready\n";
    if (text) fclose(text);
    if (!ready) return false;
    handle_ = CreateFileW(kControlWin32Name, 0xC0000000, 3, nullptr, OPEN_EXISTING, 0, nullptr);
    return handle_ != INVALID_HANDLE_VALUE;
  }

  // The handle is closed first since it belongs to the process about to go. Waiting for the child
  // matters: after this the process has really ended and a new one can use the same folders. A
  // second call does nothing, as the id is cleared.
  void StopDaemon(int signal) {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    if (pid_ <= 0) return;
    kill(pid_, signal);  // our own child, by its id
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // The name is widened byte by byte, so it has to be ASCII. It may contain backslashes, as in
  // "small\\vol.nrv". 99 again stands for a call that failed.
  uint32_t MountAt(const std::string& name, const Container& c, int drive = kDriveE) {
    std::u16string path = u"C:\\";
    for (char ch : name) path.push_back(char16_t(ch));
    Reply r = Call(handle_, IOCTL_MOUNT_VOLUME, MountRequest(path, c.password.record(), drive), m::kSize);
    return r.ok ? LoadLe32(&r.out[m::kResult]) : 99;
  }

  uint32_t Dismount(int drive, bool force) {
    Bytes request(dismount_request::kSize, 0);
    StoreLe32(&request[dismount_request::kDriveNumber], uint32_t(drive));
    StoreLe32(&request[dismount_request::kForce], force ? 1 : 0);
    Reply r = Call(handle_, IOCTL_DISMOUNT_VOLUME, request, dismount_request::kSize);
    return r.ok ? LoadLe32(&r.out[dismount_request::kResult]) : 99;
  }

  std::string Folder(char letter = 'E') { return runDir_ + "/drives/" + letter; }
  std::string LeftBehind() { return runDir_ + "/left-behind"; }

  // The FAT's type at the folder: "vfat" or "fuse.fusefat"; "" when none.
  std::string FatAt(const std::string& folder) {
    // MountsUnder matches by prefix, so the exact comparison is needed to leave out mounts below
    // the folder or beside it.
    for (const auto& [point, type] : MountsUnder(folder))
      if (point == folder) return type;
    return "";
  }

  // The locked container, decrypted, read by fsck.fat and by mtools as it
  // stands (no skipped checks); `files` are copied out of it by name.
  void ExpectToolsReadTheContainer(const std::string& container, const Container& c,
                                   const std::map<std::string, Bytes>& files) {
    // The volume has to be dismounted before, or its last writes may not be in the container yet.
    // The tools then work on a decrypted copy, so neither the daemon nor the kernel's FAT takes
    // part in the check.
    const std::string plain = dir_.path() + "/plain.img";
    ASSERT_EQ(0, test::DecryptContainer(container, c.password.record(), plain));
    test::ToolRun fsck = test::RunTool({"fsck.fat", "-n", plain});
    EXPECT_EQ(0, fsck.status) << fsck.output;
    // fsck.fat can return 0 and still mention a dirty flag, so the text is searched as well: the
    // file system must have been unmounted properly.
    EXPECT_EQ(std::string::npos, fsck.output.find("Dirty")) << fsck.output;
    for (const auto& [name, bytes] : files) {
      const std::string out = dir_.path() + "/copied";
      // Removing the previous copy means that a failed mcopy cannot be hidden by the file from the
      // round before.
      fs::remove(out);
      test::ToolRun copy = test::RunTool({"mcopy", "-n", "-i", plain, "::" + name, out});
      EXPECT_EQ(0, copy.status) << name << ": " << copy.output;
      EXPECT_TRUE(ReadWhole(out) == bytes) << name;
    }
    fs::remove(plain);
  }

  test::TempDir dir_{"norvane-drive-folder"};
  std::string runDir_, drive_;
  pid_t pid_ = -1;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// The same seed gives the same bytes, so a test can make its data again instead of storing it. The
// top byte of the state is used because the low bits of such a generator repeat after a short
// period.
Bytes RandomBytes(size_t n, uint32_t seed) {
  Bytes b(n);
  for (auto& x : b) {
    seed = seed * 1664525u + 1013904223u;
    x = uint8_t(seed >> 24);
  }
  return b;
}

bool Tools() { return test::ProgramAvailable("fsck.fat") && test::ProgramAvailable("mcopy"); }

// Does the ordinary things a user does in a folder: a large copy, a new folder, a rename and a
// deletion. Then the drive is locked and unlocked twice, with the container examined from outside
// each time it is locked.
TEST_F(DriveFolderDaemon, FilesWrittenThroughTheFolderComeBackAfterLockAndUnlock) {
  if (!Tools()) GTEST_SKIP() << "no FAT tools";
  Container c(drive_ + "/vol.nrv", 8 << 20);  // FAT16
  ASSERT_EQ(0u, MountAt("vol.nrv", c));
  const std::string type = FatAt(Folder());
  // Either the kernel's FAT driver or the FUSE one may serve the folder, depending on the machine;
  // the rest of the test does not care which.
  ASSERT_TRUE(type == "vfat" || type == "fuse.fusefat") << "no FAT at the drive folder: " << type;
  struct stat st {};
  ASSERT_EQ(0, stat(Folder().c_str(), &st));
  // The folder belongs to the user who mounted the volume and is closed to others.
  EXPECT_EQ(mode_t(S_IFDIR | 0700), st.st_mode);
  EXPECT_EQ(0u, st.st_uid);

  const Bytes big = RandomBytes(5 << 20, 7), note{'k', 'e', 'p', 't', '\n'};
  WriteWhole(dir_.path() + "/big.bin", big);
  // The copy is made by another program, so data still sitting in its buffers or the page cache
  // must be written out by the dismount that follows without any sync here.
  test::ToolRun cp = test::RunTool({"cp", dir_.path() + "/big.bin", Folder() + "/big.bin"});
  ASSERT_EQ(0, cp.status) << cp.output;
  ASSERT_EQ(0, mkdir((Folder() + "/papers").c_str(), 0700));
  WriteWhole(Folder() + "/papers/draft.txt", note);
  ASSERT_EQ(0, rename((Folder() + "/papers/draft.txt").c_str(), (Folder() + "/papers/note.txt").c_str()));
  WriteWhole(Folder() + "/gone.txt", note);
  ASSERT_EQ(0, unlink((Folder() + "/gone.txt").c_str()));

  const std::map<std::string, Bytes> files{{"big.bin", big}, {"papers/note.txt", note}};
  // The second round locks a file system that was mounted again and merely read, which must leave
  // the container just as readable.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(0u, Dismount(kDriveE, false));
    EXPECT_FALSE(fs::exists(Folder()));
    ExpectToolsReadTheContainer(drive_ + "/vol.nrv", c, files);
    ASSERT_EQ(0u, MountAt("vol.nrv", c));
    for (const auto& [name, bytes] : files) EXPECT_TRUE(ReadWhole(Folder() + "/" + name) == bytes) << name;
    // The deleted file and the old name of the renamed one must stay away: removals have to reach
    // the container as well as new data.
    EXPECT_FALSE(fs::exists(Folder() + "/gone.txt"));
    EXPECT_FALSE(fs::exists(Folder() + "/papers/draft.txt"));
  }
  EXPECT_EQ(0u, Dismount(kDriveE, false));
}

// Tries two ways of keeping a file system busy, an open file and a process's working folder, each
// on its own. Forcing the lock is then tried with both at once.
TEST_F(DriveFolderDaemon, OpenFileOrWorkingFolderHoldsTheLockUnlessForced) {
  if (!Tools()) GTEST_SKIP() << "no FAT tools";
  Container c(drive_ + "/vol.nrv", 8 << 20);
  ASSERT_EQ(0u, MountAt("vol.nrv", c));
  ASSERT_NE("", FatAt(Folder()));
  const Bytes kept{'c', 'l', 'o', 's', 'e', 'd', '\n'};
  // Written and closed before anything holds the drive, so it has to survive the forced lock. No
  // such promise is checked for the file that is still open.
  WriteWhole(Folder() + "/kept.txt", kept);

  int fd = open((Folder() + "/open.txt").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(uint32_t(kResultFilesOpen), Dismount(kDriveE, false));
  // The drive stays as it was.
  EXPECT_NE("", FatAt(Folder()));
  EXPECT_TRUE(ReadWhole(Folder() + "/kept.txt") == kept);
  close(fd);

  // A process whose working folder is on the drive holds it too.
  int hold[2];
  ASSERT_EQ(0, pipe(hold));
  pid_t child = fork();
  if (child == 0) {
    // The child drops its copy of the write end; otherwise its read would not see the end of the
    // pipe when the parent closes its own.
    close(hold[1]);
    char byte;
    // Stays in the folder until the parent closes the pipe, so no signal or sleep is needed to end
    // it.
    if (chdir(Folder().c_str()) == 0) (void)!read(hold[0], &byte, 1);
    _exit(0);
  }
  close(hold[0]);
  // The child changes its folder at some time after the fork. Its cwd link under /proc shows when
  // it has, and the dismount is not tried before that.
  auto inFolder = [&] {
    char cwd[4096] = {};
    ssize_t n = readlink(("/proc/" + std::to_string(child) + "/cwd").c_str(), cwd, sizeof cwd - 1);
    return n > 0 && std::string(cwd, size_t(n)) == Folder();
  };
  for (int i = 0; i < 500 && !inFolder(); ++i) usleep(10000);
  ASSERT_TRUE(inFolder());
  EXPECT_EQ(uint32_t(kResultFilesOpen), Dismount(kDriveE, false));
  EXPECT_NE("", FatAt(Folder()));

  // Forced: the lock goes through at once, and what was closed is kept.
  fd = open((Folder() + "/open.txt").c_str(), O_RDWR);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0u, Dismount(kDriveE, true));
  EXPECT_TRUE(MountsUnder(Folder()).empty());
  EXPECT_FALSE(fs::exists(Folder()));
  // Closed after the lock on purpose: the forced dismount has to succeed while this handle and the
  // child's working folder are still in place.
  if (fd >= 0) close(fd);
  close(hold[1]);
  waitpid(child, nullptr, 0);
  ExpectToolsReadTheContainer(drive_ + "/vol.nrv", c, {{"kept.txt", kept}});
}

// Follows one drive letter through three uses. The owner's folder is closed to another user, that
// user then gets the letter with a volume that has no file system, and at the end the first owner
// returns and must not meet what was written in between.
TEST_F(DriveFolderDaemon, AnotherUserIsRefusedAndFindsNothingOfTheLastUser) {
  if (!Tools()) GTEST_SKIP() << "no FAT tools";
  Container mine(drive_ + "/mine.nrv", 8 << 20), broken(drive_ + "/broken.nrv", 1 << 20);
  ASSERT_EQ(0u, MountAt("mine.nrv", mine));
  ASSERT_NE("", FatAt(Folder()));
  WriteWhole(Folder() + "/mine.txt", Bytes{'m', 'i', 'n', 'e'});
  const std::string folder = Folder(), file = Folder() + "/mine.txt";
  auto refused = AsNobody([&] {
    DIR* d = opendir(folder.c_str());
    uint32_t list = d ? 0 : uint32_t(errno);
    if (d) closedir(d);
    int f = open(file.c_str(), O_RDONLY);
    uint32_t read = f < 0 ? uint32_t(errno) : 0;
    if (f >= 0) close(f);
    // Both the listing and the file fail with EACCES, because the folder itself cannot be entered.
    return std::vector<uint32_t>{list, read};
  });
  EXPECT_EQ((std::vector<uint32_t>{uint32_t(EACCES), uint32_t(EACCES)}), refused);
  ASSERT_EQ(0u, Dismount(kDriveE, false));

  // A volume whose FAT does not mount leaves its owner an empty folder to
  // write into; what he leaves there goes to no one.
  ASSERT_EQ(0u, MountAt("broken.nrv", broken, kDriveE + 1));
  ASSERT_NE("", FatAt(Folder('F')));
  LeaveFolder(Folder('F'));
  {
    int volume = open((runDir_ + "/volumes/NorvaneVolumeF").c_str(), O_WRONLY);
    ASSERT_GE(volume, 0);
    // Zeros over the whole volume destroy its FAT while the header stays intact, so the container
    // still opens and just the file system at the folder fails to mount.
    Bytes zeros(broken.volumeSize, 0);
    EXPECT_EQ(ssize_t(zeros.size()), pwrite(volume, zeros.data(), zeros.size(), 0));
    close(volume);
  }
  ASSERT_EQ(0u, Dismount(kDriveE + 1, false));
  chmod((drive_ + "/broken.nrv").c_str(), 0666);
  Bytes request = MountRequest(u"C:\\broken.nrv", broken.password.record());
  Bytes dismount(dismount_request::kSize, 0);
  StoreLe32(&dismount[dismount_request::kDriveNumber], kDriveE);
  const std::string left = LeftBehind();
  auto theirs = AsNobody([&] {
    HANDLE h = CreateFileW(kControlWin32Name, 0xC0000000, 3, nullptr, OPEN_EXISTING, 0, nullptr);
    Reply mount = Call(h, IOCTL_MOUNT_VOLUME, request, m::kSize);
    struct stat st {};
    // The owner counts only if the folder exists and has nothing mounted on it; otherwise 0xFFFF
    // is returned and the comparison fails.
    uint32_t owner = stat(folder.c_str(), &st) == 0 && MountsUnder(folder).empty() ? st.st_uid : 0xFFFF;
    std::ofstream(folder + "/left.txt") << "left behind";
    uint32_t written = fs::exists(folder + "/left.txt") ? 1 : 0;
    Reply off = Call(h, IOCTL_DISMOUNT_VOLUME, dismount, dismount_request::kSize);
    CloseHandle(h);
    DIR* d = opendir(left.c_str());
    uint32_t peek = d ? 0 : uint32_t(errno);
    if (d) closedir(d);
    return std::vector<uint32_t>{mount.ok ? LoadLe32(&mount.out[m::kResult]) : 99, owner, written,
                                 off.ok ? LoadLe32(&off.out[dismount_request::kResult]) : 99, peek};
  });
  // Read in order: the mount succeeded, the bare folder belonged to the caller, the file could be
  // written, the dismount succeeded, and the folder for leftovers cannot be opened by him.
  EXPECT_EQ((std::vector<uint32_t>{0, test::kNobody, 1, 0, uint32_t(EACCES)}), theirs);
  EXPECT_FALSE(fs::exists(Folder()));
  struct stat st {};
  ASSERT_EQ(0, stat(LeftBehind().c_str(), &st));
  // What was left in the folder is kept where root alone can reach it.
  EXPECT_EQ(mode_t(S_IFDIR | 0700), st.st_mode);
  EXPECT_EQ(0u, st.st_uid);

  // The next user of the letter gets a fresh folder of his own.
  ASSERT_EQ(0u, MountAt("mine.nrv", mine));
  EXPECT_FALSE(fs::exists(Folder() + "/left.txt"));
  EXPECT_TRUE(fs::exists(Folder() + "/mine.txt"));
  EXPECT_EQ(0u, Dismount(kDriveE, false));
}

// SIGKILL gives the daemon no chance to unmount anything. The cleaning has to be done by the next
// start, before it reports ready, since the folder is examined right after that.
TEST_F(DriveFolderDaemon, KilledDaemonLeavesNothingTheNextStartCannotClean) {
  Container c(drive_ + "/vol.nrv", 8 << 20);
  ASSERT_EQ(0u, MountAt("vol.nrv", c));
  ASSERT_NE("", FatAt(Folder()));
  StopDaemon(SIGKILL);
  ASSERT_TRUE(StartDaemon());
  EXPECT_TRUE(MountsUnder(runDir_ + "/drives/").empty());
  EXPECT_FALSE(fs::exists(Folder()));
}

// What happened to one file written through a drive folder: the first
// step that failed ("write", "fsync", "close"; "" for none) and its errno.
struct WriteOutcome {
  // A failed open is reported here too, as "open". An empty string means that the data was
  // written, synced and closed without an error.
  std::string failedAt;
  int error = 0;
};
WriteOutcome WriteAndSync(const std::string& path, const Bytes& data) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return {"open", errno};
  WriteOutcome outcome;
  for (size_t done = 0; done < data.size();) {
    // Goes in pieces of at most 64 KiB and continues after a short write. A write that returns 0
    // sets no errno, so it is recorded as ENOSPC to keep the loop from running on.
    const ssize_t n = write(fd, data.data() + done, std::min<size_t>(data.size() - done, 1 << 16));
    if (n <= 0) {
      outcome = {"write", n < 0 ? errno : ENOSPC};
      break;
    }
    done += size_t(n);
  }
  // Written data can sit in the page cache without having reached the volume, so an error of the
  // host may first show up in fsync or close. The file is closed in any case, and the earliest
  // failure is the one kept.
  if (outcome.failedAt.empty() && fsync(fd) != 0) outcome = {"fsync", errno};
  if (close(fd) != 0 && outcome.failedAt.empty()) outcome = {"close", errno};
  return outcome;
}

// The container is sparse on a small tmpfs, so a write inside the volume can need space that the
// host no longer has. The writer must see an error, and the later dismount must report that writes
// were lost.
TEST_F(DriveFolderDaemon, WriteTheFullHostRefusesFailsInTheWriterAndTheLockReportsIt) {
  if (!Tools()) GTEST_SKIP() << "no FAT tools";
  // The host: a file system of 8 MiB, as C:\small.
  const std::string small = drive_ + "/small";
  fs::create_directories(small);
  ASSERT_EQ(0, mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0755"));
  Container c(small + "/vol.nrv", 7 << 20);
  struct stat st {};
  ASSERT_EQ(0, stat((small + "/vol.nrv").c_str(), &st));
  // st_blocks counts units of 512 bytes. Less than half of the size being allocated shows that
  // there are holes left to fill; without them the full host would refuse nothing.
  EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(st.st_size) / 2) << "the container is not sparse";
  ASSERT_EQ(0u, MountAt("small\\vol.nrv", c));
  ASSERT_NE("", FatAt(Folder()));
  const Bytes kept = RandomBytes(64 << 10, 3);
  ASSERT_EQ("", WriteAndSync(Folder() + "/kept.bin", kept).failedAt);

  // Whatever is left of the host goes to another file.
  {
    const Bytes chunk(1 << 16, 0x5A);
    const int fd = open((small + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Runs until a write stores nothing more, which leaves the tmpfs with no room for new blocks
    // of the container.
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    close(fd);
  }
  const WriteOutcome refused = WriteAndSync(Folder() + "/big.bin", RandomBytes(3 << 20, 9));
  EXPECT_NE("", refused.failedAt) << "the writer was told nothing";
  // It does not matter at which step the failure shows, as long as it carries an error number.
  EXPECT_NE(0, refused.error);
  (void)unlink((Folder() + "/big.bin").c_str());

  // The lock goes through, and says what was lost.
  EXPECT_EQ(uint32_t(kResultWritesLost), Dismount(kDriveE, false));
  EXPECT_FALSE(fs::exists(Folder()));
  // Room is made again before the new mount, which needs to write to the host to work normally.
  ASSERT_EQ(0, unlink((small + "/filler").c_str()));
  // What was stored before stays; a later mount starts with a clean record.
  ASSERT_EQ(0u, MountAt("small\\vol.nrv", c));
  EXPECT_TRUE(ReadWhole(Folder() + "/kept.bin") == kept);
  // The result is 0 this time: lost writes belong to the mount they happened in and are not
  // reported a second time.
  EXPECT_EQ(0u, Dismount(kDriveE, false));
}

// Here the drive folder is used between the kill and the restart. Writes must fail visibly, and
// what had been synced earlier must be intact after a new mount.
TEST_F(DriveFolderDaemon, KilledDaemonFailsTheDriveFolderAndKeepsWhatWasSynced) {
  if (!Tools()) GTEST_SKIP() << "no FAT tools";
  Container c(drive_ + "/vol.nrv", 8 << 20);
  ASSERT_EQ(0u, MountAt("vol.nrv", c));
  ASSERT_NE("", FatAt(Folder()));
  const Bytes before = RandomBytes(1 << 20, 5);
  ASSERT_EQ(0, mkdir((Folder() + "/papers").c_str(), 0700));
  ASSERT_EQ("", WriteAndSync(Folder() + "/papers/before.bin", before).failedAt);

  StopDaemon(SIGKILL);
  // Loudly: nothing written now seems stored.
  const WriteOutcome after = WriteAndSync(Folder() + "/after.bin", RandomBytes(1 << 20, 6));
  EXPECT_NE("", after.failedAt) << "a write into a drive whose daemon is gone succeeded";
  // An existing file is tried too, and opening it asks for truncation. The comparison after the
  // restart shows that this did not reach the volume either.
  const WriteOutcome into = WriteAndSync(Folder() + "/papers/before.bin", RandomBytes(4096, 7));
  EXPECT_NE("", into.failedAt);

  ASSERT_TRUE(StartDaemon());
  ASSERT_EQ(0u, MountAt("vol.nrv", c));
  EXPECT_TRUE(ReadWhole(Folder() + "/papers/before.bin") == before);
  EXPECT_EQ(0u, Dismount(kDriveE, false));
  ExpectToolsReadTheContainer(drive_ + "/vol.nrv", c, {{"papers/before.bin", before}});
}

// The same request is sent before and after the map changes, on the same connection, so the daemon
// must notice the new letter without a restart.
TEST_F(DriveFolderDaemon, LetterAddedToThePathMapWhileRunningIsFound) {
  const std::string other = dir_.path() + "/d";
  fs::create_directories(other);
  chmod(other.c_str(), 0755);
  Container c(other + "/vol.nrv", 1 << 20);
  const Bytes request = MountRequest(u"D:\\vol.nrv", c.password.record());
  Reply before = Call(handle_, IOCTL_MOUNT_VOLUME, request, m::kSize);
  // Either a call error or a nonzero result will do here; just a successful mount would be wrong.
  EXPECT_FALSE(before.ok && LoadLe32(&before.out[m::kResult]) == 0) << "D: was known before it was mapped";

  const std::string map = dir_.path() + "/path-map.conf";
  std::ofstream(map + ".new") << "C: = " << drive_ << "\nD: = " << other << "\n";
  // The new map is written beside the old one and renamed over it, so the daemon finds either the
  // old or the new file and no half-written one.
  ASSERT_EQ(0, rename((map + ".new").c_str(), map.c_str()));
  Reply after = Call(handle_, IOCTL_MOUNT_VOLUME, request, m::kSize);
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_EQ(0u, LoadLe32(&after.out[m::kResult]));
  EXPECT_EQ(0u, Dismount(kDriveE, false));
}

// Attacks by one user on the daemon that serves everyone. -----------------

TEST_F(VolumeMount, FifoNamedAsAContainerIsRefusedAndBlocksNobody) {
  std::string fifo = UserFolder(kOtherUser) + "/pipe.nrv";
  // No one has the FIFO open for writing, so a plain open for reading would wait without end in
  // the thread that serves the mount.
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0444));
  ASSERT_EQ(0, chown(fifo.c_str(), kOtherUser, kOtherUser));
  HeaderPasswordBlock password;
  test::FillPassword(password);
  // The folder is the one UserFolder made, spelled as a drive path with the user's number in it.
  Bytes request = MountRequest(u"C:\\u64123\\pipe.nrv", password.record());
  auto attack = std::async(std::launch::async, [&] {
    return AsUser(kOtherUser, [&] { return std::vector<uint32_t>{CallOnce(IOCTL_MOUNT_VOLUME, request, m::kSize).error}; });
  });
  // The others' requests go on meanwhile. Should they not, the watchdog
  // plays the FIFO's writer so that the test ends.
  auto list = std::async(std::launch::async, [&] {
    // Half a second gives the mount request time to arrive first, so that the list is asked for
    // while it is being handled.
    std::this_thread::sleep_for(500ms);
    Reply r = CallOnce(IOCTL_LIST_MOUNTED, {}, mounted_volume_list::kSize);
    return r.ok ? LoadLe32(&r.out[mounted_volume_list::kMask]) : 0xFFFFFFFF;
  });
  if (list.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "another user's list waits for the attacker's mount";
    // Opening the other end releases an opener that is stuck, and without blocking this thread.
    // The failure has been recorded already, so the test still fails, but it ends.
    close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
  }
  EXPECT_EQ(0u, list.get());
  if (attack.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the mount of a FIFO blocks";
    close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
  }
  // The refusal is an access error and comes back on its own, without anyone having opened the
  // FIFO's other end.
  EXPECT_EQ(std::vector<uint32_t>{ERROR_ACCESS_DENIED}, attack.get());
  ExpectNothingLeft();
}

// The container's file mode would let the other user open it, but the folder around it does not
// let him reach it. A link into the server's descriptor table must not become a way around that
// folder.
TEST_F(VolumeMount, LinkToTheDaemonsOwnDescriptorReachesNoContainer) {
  // Root's container behind a folder the attacker cannot enter.
  fs::create_directories(drive_ + "/closed");
  chmod((drive_ + "/closed").c_str(), 0700);
  Container c(drive_ + "/closed/vol.nrv", 1 << 20);
  chmod((drive_ + "/closed/vol.nrv").c_str(), 0666);
  ASSERT_EQ(0u, LoadLe32(&Mount(MountRequest(u"C:\\closed\\vol.nrv", c.password.record())).out[m::kResult]));
  // The daemon's descriptor of it, as the attacker would guess it.
  int held = -1;
  // The driver runs in this process, so its open files are listed under this process's own id. The
  // descriptor wanted is the one whose link text is the container's path.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == drive_ + "/closed/vol.nrv") held = std::stoi(entry.path().filename());
  }
  ASSERT_GE(held, 0);
  std::string link = UserFolder(kOtherUser) + "/link.nrv";
  // "self" means whichever process follows the link. Followed by the server, it would name the
  // descriptor that already holds the container open.
  ASSERT_EQ(0, symlink(("/proc/self/fd/" + std::to_string(held)).c_str(), link.c_str()));
  Bytes byLink = MountRequest(u"C:\\u64123\\link.nrv", c.password.record(), kDriveE + 1);
  Bytes byPath = MountRequest(u"C:\\closed\\vol.nrv", c.password.record(), kDriveE + 1);
  auto child = AsUser(kOtherUser, [&] {
    Reply link = CallOnce(IOCTL_MOUNT_VOLUME, byLink, m::kSize);
    Reply path = CallOnce(IOCTL_MOUNT_VOLUME, byPath, m::kSize);
    // The three numbers are the result of the mount by link, whether that call succeeded at all,
    // and the error of the direct path. Zero for the second is what shows the refusal; the first
    // is then 0 merely as a filler.
    return std::vector<uint32_t>{link.ok ? LoadLe32(&link.out[m::kResult]) : 0, link.ok, path.error};
  });
  EXPECT_EQ((std::vector<uint32_t>{0, 0, ERROR_ACCESS_DENIED}), child);
  EXPECT_EQ(1u << kDriveE, MountedMask());
  EXPECT_EQ(0u, Dismount(kDriveE, false));
  ExpectNothingLeft();
}

// Sends four kinds of request that open a device by name, by its device name or its letter. The
// other user must be refused on each.
TEST_F(VolumeMount, AnotherUserCannotOpenTheVolumeDevice) {
  Container c(drive_ + "/vol.nrv", 1 << 20);
  ASSERT_EQ(0u, LoadLe32(&Mount(MountRequest(u"C:\\vol.nrv", c.password.record())).out[m::kResult]));
  namespace q = device_path_query;
  struct Probe {
    uint32_t code;
    std::u16string name;
    uint32_t size;
  };
  const std::vector<Probe> probes = {
      {IOCTL_QUERY_GEOMETRY, u"\\Device\\NorvaneVolumeE", q::kGeometrySize},
      {IOCTL_QUERY_PARTITION, u"\\Device\\NorvaneVolumeE", q::kPartitionSize},
      {IOCTL_MEASURE_DEVICE_SIZE, u"\\DosDevices\\E:", q::kMeasureSize},
      {IOCTL_TEST_OPEN_PATH, u"\\Device\\NorvaneVolumeE", q::kTestOpenSize},
  };
  auto ask = [&] {
    std::vector<uint32_t> errors;
    for (const Probe& p : probes) {
      Bytes in(p.size, 0);
      WritePathField({in.data(), kPathBytes}, p.name);
      // Each request uses a new connection, so it is made as the user who calls, which is why the
      // same function can be run by both.
      errors.push_back(CallOnce(p.code, in, p.size).error);
    }
    return errors;
  };
  EXPECT_EQ(std::vector<uint32_t>(probes.size(), ERROR_ACCESS_DENIED), AsUser(kOtherUser, ask));
  // The owner's run of identical requests succeeds, so the refusals above are due to the user and
  // not to a malformed request.
  EXPECT_EQ(std::vector<uint32_t>(probes.size(), 0), ask());  // the owner's
  EXPECT_EQ(0u, Dismount(kDriveE, false));
  ExpectNothingLeft();
}

// Two users have a volume each and a third has none. The test compares what each of them, and
// root, sees in the folder of volume files, and who can read the drive maps.
TEST_F(VolumeMount, VolumeFilesAndDriveMapsShowOnlyToTheirOwner) {
  if (!Driver().volumeObserver) GTEST_SKIP() << "FUSE cannot mount here";
  Container mine(drive_ + "/root.nrv", 1 << 20), theirs(drive_ + "/nobody.nrv", 1 << 20);
  chmod((drive_ + "/nobody.nrv").c_str(), 0666);
  ASSERT_EQ(0u, LoadLe32(&Mount(MountRequest(u"C:\\root.nrv", mine.password.record())).out[m::kResult]));
  Bytes request = MountRequest(u"C:\\nobody.nrv", theirs.password.record(), kDriveE + 1);
  const std::string volumes = runDir_ + "/volumes", maps = runDir_ + "/drive-maps";
  auto owner = AsNobody([&] {
    Reply r = CallOnce(IOCTL_MOUNT_VOLUME, request, m::kSize);
    std::vector<std::string> names = Names(volumes);
    std::ifstream map(maps + "/65534.conf");
    std::string text(std::istreambuf_iterator<char>(map), {});
    // The comparisons become 0 or 1 in the list: mounted, one name seen, that name being F's, F in
    // the map, and no E in it.
    return std::vector<uint32_t>{r.ok ? LoadLe32(&r.out[m::kResult]) : 99, uint32_t(names.size()),
                                 names == std::vector<std::string>{"NorvaneVolumeF"},
                                 text.find("F: = " + DriveFolder('F') + "\n") != std::string::npos,
                                 text.find("E:") == std::string::npos};
  });
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 1, 1, 1}), owner);
  // Root sees both volume files, including the one mounted by the child.
  EXPECT_EQ((std::vector<std::string>{"NorvaneVolumeE", "NorvaneVolumeF"}), Names(volumes));

  auto attacker = AsUser(kOtherUser, [&] {
    struct stat st {};
    int drives = 0, mapsError = 0;
    std::vector<uint32_t> out{uint32_t(Names(volumes).size())};
    out.push_back(stat((volumes + "/NorvaneVolumeF").c_str(), &st) == 0 ? 0 : uint32_t(errno));
    Names(runDir_ + "/drives", &drives);
    Names(maps, &mapsError);
    out.push_back(uint32_t(drives));
    out.push_back(uint32_t(mapsError));
    out.push_back(open((maps + "/65534.conf").c_str(), O_RDONLY) < 0 ? uint32_t(errno) : 0);
    return out;
  });
  // The volumes folder opens and is empty for him, and F's file does not exist as far as he can
  // tell. The drives and drive-maps folders refuse him outright, and so does the map file named by
  // its full path.
  EXPECT_EQ((std::vector<uint32_t>{0, ENOENT, EACCES, EACCES, EACCES}), attacker);
  // F was mounted by another user, and this request from root takes it too: the map of that user
  // is gone afterwards and nothing is left.
  EXPECT_EQ(0u, Dismount(0, false, IOCTL_DISMOUNT_ALL));
  EXPECT_FALSE(fs::exists(maps + "/65534.conf"));
  ExpectNothingLeft();
}

// The volume works in 512-byte units, but its file must accept any range. Partial units have to be
// read, changed and written back inside the server, and writers that share a unit must not undo
// each other's bytes.
TEST_F(VolumeMount, VolumeFileServesAnyOffsetAndLength) {
  if (!Driver().volumeObserver) GTEST_SKIP() << "FUSE cannot mount here";
  Container c(drive_ + "/vol.nrv", 2 << 20);
  ASSERT_EQ(0u, LoadLe32(&Mount(MountRequest(u"C:\\vol.nrv", c.password.record())).out[m::kResult]));
  int fd = open(VolumeFile().c_str(), O_RDWR);
  // Direct reads skip the page cache, so they show what the volume stores and not what the kernel
  // still holds from the writes.
  int direct = open(VolumeFile().c_str(), O_RDONLY | O_DIRECT);
  ASSERT_GE(fd, 0);
  ASSERT_GE(direct, 0);
  // A few bytes inside one unit, and across a unit's end, in the free end
  // of the file system; read back unaligned past the page cache.
  const off_t end = off_t(c.volumeSize);
  // 20001 is 39 units and 33 bytes, so the three bytes stay inside one unit. The next write starts
  // 2 bytes before a unit's end and puts 2 of its 5 bytes there and 3 in the next unit.
  EXPECT_EQ(3, pwrite(fd, "abc", 3, end - 20001));
  EXPECT_EQ(5, pwrite(fd, "12345", 5, end - 30 * 512 - 2));
  char got[16] = {};
  EXPECT_EQ(7, pread(direct, got, 7, end - 20003));
  // The read began two bytes earlier than the write, so the text is found at index 2.
  EXPECT_EQ(0, std::memcmp(got + 2, "abc", 3));
  EXPECT_EQ(9, pread(direct, got, 9, end - 30 * 512 - 4));
  EXPECT_EQ(0, std::memcmp(got + 2, "12345", 5));

  // Writers of their own bytes of the same units: none loses another's.
  constexpr int kWriters = 8, kUnits = 200;
  // The 200 units end 50 units before the volume's end. The two small writes above lie within
  // those last 50, so the writers do not touch them.
  const int kFirstUnit = int(c.volumeSize / 512) - 250;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // Writer w owns 16 bytes at 1 + 60 w in each unit: the first has bytes 1 to 16, the last, 7,
    // has 421 to 436. They do not overlap and are not aligned, so each write changes part of a
    // unit that seven others are changing too.
    writers.emplace_back([&, w] {
      uint8_t mark[16];
      std::memset(mark, 0xC0 + w, sizeof mark);
      for (int u = kFirstUnit; u < kFirstUnit + kUnits; ++u)
        EXPECT_EQ(16, pwrite(fd, mark, sizeof mark, off_t(u) * 512 + 1 + w * 60));
    });
  }
  for (auto& t : writers) t.join();
  Bytes unit(512);
  int whole = 0;
  for (int u = kFirstUnit; u < kFirstUnit + kUnits; ++u) {
    ASSERT_EQ(512, pread(direct, unit.data(), 512, off_t(u) * 512));
    bool all = true;
    for (int w = 0; w < kWriters; ++w)
      all &= std::all_of(&unit[1 + w * 60], &unit[17 + w * 60], [&](uint8_t b) { return b == 0xC0 + w; });
    // Counts the units in which the marks of all eight writers are complete, so the check below
    // shows how many were damaged.
    whole += all;
  }
  EXPECT_EQ(kUnits, whole);
  close(direct);
  close(fd);
  if (test::ProgramAvailable("fsck.fat")) {
    // With -a fsck.fat would repair what it finds and return a nonzero status, so 0 means that
    // there was nothing to repair. The timeout turns a hang into a failed check.
    test::ToolRun fsck = test::RunTool({"timeout", "60", "fsck.fat", "-a", VolumeFile()});
    EXPECT_EQ(0, fsck.status) << fsck.output;
  }
  EXPECT_EQ(0u, Dismount(kDriveE, false));
  ExpectNothingLeft();
}

// An unforced dismount waits a while for open files. Four of them at once must not use up what the
// server needs to answer someone else.
TEST_F(VolumeMount, DismountsWithoutForceHoldNoOneElseUp) {
  if (!Driver().volumeObserver) GTEST_SKIP() << "FUSE cannot mount here";
  Container c(drive_ + "/vol.nrv", 1 << 20);
  ASSERT_EQ(0u, LoadLe32(&Mount(MountRequest(u"C:\\vol.nrv", c.password.record())).out[m::kResult]));
  int fd = open(VolumeFile().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  Bytes dismount(dismount_request::kSize, 0);
  StoreLe32(&dismount[dismount_request::kDriveNumber], kDriveE);
  std::atomic<int> finished{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      Reply r = CallOnce(IOCTL_DISMOUNT_VOLUME, dismount, dismount_request::kSize);
      EXPECT_EQ(uint32_t(kResultFilesOpen), r.ok ? LoadLe32(&r.out[dismount_request::kResult]) : 99);
      ++finished;
    });
  }
  // Lets the four requests reach the server and begin to wait before the other user asks.
  std::this_thread::sleep_for(100ms);
  // Each dismount gives the open file a while to close; another user's
  // list is answered long before that.
  auto other = AsNobody([&] { return std::vector<uint32_t>{CallOnce(IOCTL_LIST_MOUNTED, {}, mounted_volume_list::kSize).error}; });
  // Read as soon as the other user has his answer and before the callers are joined. Zero shows
  // that the list was answered while the four dismounts were all still waiting.
  int finishedThen = finished.load();
  for (auto& t : callers) t.join();
  EXPECT_EQ(std::vector<uint32_t>{0}, other);
  EXPECT_EQ(0, finishedThen);
  close(fd);
  EXPECT_EQ(0u, Dismount(kDriveE, false));
  ExpectNothingLeft();
}

// The path shown for a mounted volume is the object name of its host, not the text of the request.
// Both the mounted list and the volume's properties have to give the same one.
TEST_F(VolumeMount, StoredPathIsTheHostsObjectName) {
  PathMap map;
  ASSERT_TRUE(map.SetDrive(u'C', drive_));
  ASSERT_TRUE(map.SetShare(u"srv", u"share", drive_));
  // Replaces the fixture's map, so drive C is set again along with the share. Both lead to the
  // same folder.
  kio::SetPathMap(std::move(map));
  Container a(drive_ + "/a.nrv", 1 << 20), b(drive_ + "/b.nrv", 1 << 20);
  ASSERT_EQ(0u, LoadLe32(&Mount(MountRequest(u"C:\\a.nrv", a.password.record())).out[m::kResult]));
  ASSERT_EQ(0u, LoadLe32(&Mount(MountRequest(u"UNC\\srv\\share\\b.nrv", b.password.record(), kDriveE + 1))
                              .out[m::kResult]));
  namespace l = mounted_volume_list;
  Reply list = Call(handle_, IOCTL_LIST_MOUNTED, {}, l::kSize);
  ASSERT_TRUE(list.ok);
  std::u16string e, f, property;
  ASSERT_TRUE(ReadPathField({&list.out[l::kPaths + kDriveE * kPathBytes], kPathBytes}, e));
  ASSERT_TRUE(ReadPathField({&list.out[l::kPaths + (kDriveE + 1) * kPathBytes], kPathBytes}, f));
  EXPECT_EQ(u"\\??\\C:\\a.nrv", e);
  EXPECT_EQ(u"\\??\\\\\\srv\\share\\b.nrv", f);
  Reply props = Properties(kDriveE + 1);
  ASSERT_TRUE(props.ok);
  ASSERT_TRUE(ReadPathField({&props.out[volume_properties::kPath], kPathBytes}, property));
  EXPECT_EQ(f, property);
  EXPECT_EQ(0u, Dismount(0, false, IOCTL_DISMOUNT_ALL));
  ExpectNothingLeft();
}

// The container's bytes are copied into a partition of a disk image, and the partition is named by
// its device path. Offsets inside the volume must then count from the partition's start and its
// size from the partition's length.
TEST_F(VolumeMount, PartitionOfADiskMountsAsItsHost) {
  // A container's bytes fill partition 1 (2 MiB from sector 2048).
  std::string image = test::MakePartitionedImage(dir_ + "/disk.img");
  Container c(dir_ + "/part.nrv", 4096 * 512);
  Bytes bytes = ReadWhole(dir_ + "/part.nrv");
  ASSERT_EQ(4096u * 512, bytes.size());
  {
    std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
    // Sector 2048 is byte 1048576. The container was made exactly 4096 sectors long, so it fills
    // the partition and its size is the size of the host.
    out.seekp(2048 * 512);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  test::LoopDevice loop(image);
  // Where no loop device can be made the disk is the image file itself.
  if (loop.device().empty()) std::printf("no loop device here: the disk is the image file\n");
  // Disk 0 now means this image for the whole process. It is set to another device further down
  // and cleared at the end.
  kio::SetDisk(0, loop.device().empty() ? image : loop.device());
  const std::u16string partition = u"\\Device\\Harddisk0\\Partition1";
  Reply r = Mount(MountRequest(partition, c.password.record()));
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(0u, LoadLe32(&r.out[m::kResult]));
  EXPECT_EQ(0u, LoadLe32(&r.out[m::kReadOnly]));
  namespace l = mounted_volume_list;
  Reply list = Call(handle_, IOCTL_LIST_MOUNTED, {}, l::kSize);
  ASSERT_TRUE(list.ok);
  // The size is the container's own volume size, not one derived from the whole disk.
  EXPECT_EQ(c.volumeSize, LoadLe64(&list.out[l::kSizes + kDriveE * 8]));
  std::u16string stored;
  ASSERT_TRUE(ReadPathField({&list.out[l::kPaths + kDriveE * kPathBytes], kPathBytes}, stored));
  EXPECT_EQ(partition, stored);
  if (Driver().volumeObserver && test::ProgramAvailable("fsck.fat")) {
    test::ToolRun fsck = test::RunTool({"timeout", "60", "fsck.fat", "-n", VolumeFile()});
    EXPECT_EQ(0, fsck.status) << fsck.output;
  }
  // The disk is root's: another user reaches it no more than he could himself.
  Bytes theirs = MountRequest(partition, c.password.record(), kDriveE + 1);
  // A different drive number is asked for, so the refusal cannot come from E being taken.
  EXPECT_EQ(std::vector<uint32_t>{ERROR_ACCESS_DENIED},
            AsUser(kOtherUser, [&] { return std::vector<uint32_t>{CallOnce(IOCTL_MOUNT_VOLUME, theirs, m::kSize).error}; }));
  EXPECT_EQ(0u, Dismount(kDriveE, false));
  ExpectNothingLeft();

  // A write-protected disk mounts read-only.
  test::LoopDevice readOnly(image, true);
  if (!readOnly.device().empty()) {
    // The same bytes through a write-protected loop device: the request is unchanged, so the
    // read-only state in the reply comes from the disk.
    kio::SetDisk(0, readOnly.device());
    r = Mount(MountRequest(partition, c.password.record()));
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(0u, LoadLe32(&r.out[m::kResult]));
    EXPECT_EQ(1u, LoadLe32(&r.out[m::kReadOnly]));
    Reply props = Properties(kDriveE);
    ASSERT_TRUE(props.ok);
    EXPECT_EQ(1u, LoadLe32(&props.out[volume_properties::kReadOnly]));
    EXPECT_EQ(0u, Dismount(kDriveE, false));
    ExpectNothingLeft();
  }
  kio::ClearDisks();
}

// Ends a FUSE file system that no longer answers (its connection through
// fusectl), so that a test of a hang fails instead of freezing.
void AbortFuse(const std::string& mountPoint) {
  // The folder for a connection under fusectl is named by the minor number of the mount's device,
  // which stat gives. Where fusectl is not mounted it is mounted first. Writing to the abort file
  // makes pending requests fail, which frees the threads that wait for them.
  struct stat st {};
  if (stat(mountPoint.c_str(), &st) != 0) return;
  if (!fs::exists("/sys/fs/fuse/connections/" + std::to_string(minor(st.st_dev))))
    (void)test::RunTool({"mount", "-t", "fusectl", "none", "/sys/fs/fuse/connections"});
  std::ofstream("/sys/fs/fuse/connections/" + std::to_string(minor(st.st_dev)) + "/abort") << "1";
}

// One FUSE request has to wait for another here, as the inner volume's data comes from the outer
// volume's file. If the threads that take requests did the waiting, enough readers would use them
// all up and nothing could move on.
TEST_F(VolumeMount, VolumeWhoseHostIsAnotherVolumesFileServesManyReaders) {
  if (!Driver().volumeObserver) GTEST_SKIP() << "FUSE cannot mount here";
  // The inner container's bytes fill the outer volume, whose file is the
  // inner volume's host: each inner read needs an outer read through FUSE.
  Container outer(drive_ + "/outer.nrv", 2 << 20), inner(dir_ + "/inner.nrv", 1 << 20);
  ASSERT_EQ(0u, LoadLe32(&Mount(MountRequest(u"C:\\outer.nrv", outer.password.record())).out[m::kResult]));
  {
    Bytes bytes = ReadWhole(dir_ + "/inner.nrv");
    int fd = open(VolumeFile('E').c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Written at offset 0 of the outer volume's file, so that file begins with the inner header
    // area, as a container must.
    ASSERT_EQ(ssize_t(bytes.size()), pwrite(fd, bytes.data(), bytes.size(), 0));
    close(fd);
  }
  PathMap map;
  ASSERT_TRUE(map.SetDrive(u'C', drive_));
  // The letter V leads to the folder of volume files, which lets a mount request name the outer
  // volume's file as a container.
  ASSERT_TRUE(map.SetDrive(u'V', runDir_ + "/volumes"));
  kio::SetPathMap(std::move(map));
  Reply r = Mount(MountRequest(u"V:\\NorvaneVolumeE", inner.password.record(), kDriveE + 1));
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(0u, LoadLe32(&r.out[m::kResult]));

  // More readers than FUSE has threads, each past the page cache.
  constexpr int kReaders = 16;
  std::atomic<int> good{0};
  // The readers run behind a future, so the main thread can give up waiting after a minute;
  // joining them directly would hang along with them.
  auto read = std::async(std::launch::async, [&] {
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.emplace_back([&, i] {
        int fd = open(VolumeFile('F').c_str(), O_RDONLY | O_DIRECT);
        if (fd < 0) return;
        // Direct reads need an aligned buffer. One for each thread keeps the readers from
        // overwriting each other and keeps 64 KiB off their stacks.
        alignas(4096) static thread_local uint8_t block[65536];
        bool ok = true;
        // Spreads the readers over the first 15 blocks of 64 KiB: reader 1 starts at block 8, byte
        // 524288. The last block ends at 983040, below the 1 MiB of the inner container, so no
        // read runs past the volume.
        for (int n = 0; n < 8; ++n) ok &= pread(fd, block, sizeof block, off_t((i * 8 + n) % 15) * 65536) == 65536;
        close(fd);
        good += ok;
      });
    }
    for (auto& t : readers) t.join();
  });
  if (read.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the readers of a nested volume hang";
    AbortFuse(runDir_ + "/volumes");
  }
  // Waits for the readers to end, after an abort too, since they use this function's variables.
  // The count is read after that.
  read.get();
  EXPECT_EQ(kReaders, good.load());
  // The outer volume's own readers and the control plane were never held up.
  EXPECT_EQ(3u << kDriveE, MountedMask());
  // The inner volume goes first: while it is mounted it uses the outer volume's file as its host,
  // which would hold an unforced dismount of the outer one.
  EXPECT_EQ(0u, Dismount(kDriveE + 1, false));
  EXPECT_EQ(0u, Dismount(kDriveE, false));
  ExpectNothingLeft();
}

}  // namespace
}  // namespace Norvane::driver
