// Mounting containers through the control socket of a private driver in
// this process: the decrypted volume is read and written through the
// volume device, checked with fsck.fat and mtools, and every failure is
// seen to leave nothing behind.
#include <gtest/gtest.h>
#include <grp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "client/secure_drive/container_file.h"
#include "client/secure_drive/test_containers.h"
#include "driver/control/control_device.h"
#include "driver/interface/control_interface.h"
#include "driver/norvaned/control_server.h"
#include "driver/norvaned/volume_files.h"
#include "platform/byte_order.h"
#include "platform/device_io/device_io.h"
#include "platform/kio/file_io.h"
#include "platform/kio/mount_manager.h"
#include "platform/kio/pool.h"
#include "testing/support/as_nobody.h"

namespace Norvane::driver {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;
namespace m = mount_request;

constexpr int kDriveE = 4;

struct Reply {
  bool ok = false;
  uint32_t error = 0;
  Bytes out;
};

Reply Call(HANDLE h, uint32_t code, const Bytes& in, uint32_t outSize) {
  Reply r;
  r.out.assign(outSize, 0xA5);
  uint32_t returned = 0;
  r.ok = DeviceIoControl(h, code, in.empty() ? nullptr : in.data(), uint32_t(in.size()),
                         r.out.empty() ? nullptr : r.out.data(), outSize, &returned, nullptr) != 0;
  r.error = r.ok ? 0 : GetLastError();
  return r;
}

Bytes MountRequest(std::u16string_view path, const HeaderPassword& password, int drive = kDriveE) {
  Bytes b(m::kSize, 0);
  WritePathField({&b[m::kPath], kPathBytes}, path);
  StoreLe32(&b[m::kPassword], uint32_t(password.length));
  std::memcpy(&b[m::kPassword + header_password::kText], password.text, sizeof password.text);
  StoreLe32(&b[m::kDriveNumber], uint32_t(drive));
  return b;
}

bool PasswordBlocksZero(const Bytes& out) {
  auto zero = [](const uint8_t* p) { return std::all_of(p, p + header_password::kSize, [](uint8_t b) { return b == 0; }); };
  return zero(&out[m::kPassword]) && zero(&out[m::kHiddenPassword]);
}

// A FAT container made by the client's writer, with its password.
struct Container {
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
  CryptoContextPtr headerContext = NewCryptoContext();
  std::span<const uint8_t, kHeaderAreaSize> span(area, kHeaderAreaSize);
  ASSERT_EQ(0, HeaderUnlock(false, span, password, nullptr, headerContext.get()));
  DecryptRegion(area + kHeaderEncryptedOffset, kHeaderEncryptedSize, *headerContext);
  patch(area);
  EncryptRegion(area + kHeaderEncryptedOffset, kHeaderEncryptedSize, *headerContext);
}

Bytes ReadAt(const std::string& path, uint64_t offset, size_t n) {
  Bytes b(n);
  std::ifstream in(path, std::ios::binary);
  in.seekg(std::streamoff(offset));
  in.read(reinterpret_cast<char*>(b.data()), std::streamsize(n));
  return b;
}
void WriteAt(const std::string& path, uint64_t offset, const uint8_t* data, size_t n) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(std::streamoff(offset));
  out.write(reinterpret_cast<const char*>(data), std::streamsize(n));
}

using test::AsNobody;

class VolumeMount : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/norvane-mount-XXXXXX";
    dir_ = mkdtemp(pattern);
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
    if (files_.Start(runDir_)) Driver().volumeObserver = &files_;
    handle_ = CreateFileW(kControlWin32Name, 0xC0000000, 3, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, handle_);
  }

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

  void Unload() {
    if (driver_.driverUnload) driver_.driverUnload(&driver_);
    driver_.driverUnload = nullptr;
    EXPECT_TRUE(kio::PoolUsageAll().empty()) << "pool blocks left";
  }

  Reply Mount(const Bytes& request) { return Call(handle_, IOCTL_MOUNT_VOLUME, request, m::kSize); }

  // Only the control device remains: no volume device, no drive link, no
  // pool block of a mount.
  void ExpectNothingLeft(int controlDevices = 1) {
    int devices = 0;
    for (kio::DeviceObject* d = kio::FirstDevice(&driver_); d; d = kio::NextDevice(d)) ++devices;
    EXPECT_EQ(controlDevices, devices);
    std::u16string target;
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
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
}
Bytes ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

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
  EXPECT_EQ(1u << kDriveE, LoadLe32(&list.out[l::kMask]));
  EXPECT_EQ(c.volumeSize, LoadLe64(&list.out[l::kSizes + kDriveE * 8]));
  EXPECT_EQ(0u, LoadLe32(&list.out[l::kTypes + kDriveE * 4]));

  Bytes image(c.volumeSize);
  ASSERT_TRUE(TransferVolume(false, image));
  std::string imagePath = dir_ + "/volume.img";
  WriteWhole(imagePath, image);
  test::ToolRun fsck = test::RunTool({"fsck.fat", "-n", imagePath});
  EXPECT_EQ(0, fsck.status) << fsck.output;

  std::string note = dir_ + "/note.txt";
  WriteWhole(note, Bytes{'s', 'e', 'c', 'r', 'e', 't', '\n'});
  test::ToolRun copy = test::RunTool({"mcopy", "-i", imagePath, note, "::NOTE.TXT"}, {"MTOOLS_SKIP_CHECK=1"});
  ASSERT_EQ(0, copy.status) << copy.output;
  image = ReadWhole(imagePath);
  ASSERT_TRUE(TransferVolume(true, image));
  namespace v = volume_properties;
  Bytes query(v::kSize, 0);
  StoreLe32(query.data(), kDriveE);
  Reply props = Call(handle_, IOCTL_QUERY_VOLUME_INFO, query, v::kSize);
  ASSERT_TRUE(props.ok);
  EXPECT_EQ(c.volumeSize, LoadLe64(&props.out[v::kBytesRead]));

  // Read back through the device, and the container decrypted on its own.
  Bytes again(c.volumeSize);
  ASSERT_TRUE(TransferVolume(false, again));
  EXPECT_TRUE(again == image);
  Unload();
  ExpectNothingLeft(0);
  std::string plain = dir_ + "/plain.img";
  ASSERT_EQ(0, test::DecryptContainer(drive_ + "/vol.nrv", c.password.record(), plain));
  test::ToolRun type = test::RunTool({"mtype", "-i", plain, "::NOTE.TXT"}, {"MTOOLS_SKIP_CHECK=1"});
  EXPECT_EQ(0, type.status) << type.output;
  EXPECT_EQ("secret\n", type.output);
}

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
  EXPECT_EQ(c.volumeSize, uint64_t(st.st_size));
  EXPECT_EQ(mode_t(S_IFREG | 0600), st.st_mode);
  EXPECT_EQ(0u, st.st_uid);

  test::ToolRun fsck = test::RunTool({"fsck.fat", "-n", file});
  EXPECT_EQ(0, fsck.status) << fsck.output;
  std::string note = dir_ + "/note.txt";
  WriteWhole(note, Bytes{'s', 'e', 'c', 'r', 'e', 't', '\n'});
  test::ToolRun copy = test::RunTool({"mcopy", "-i", file, note, "::NOTE.TXT"}, {"MTOOLS_SKIP_CHECK=1"});
  ASSERT_EQ(0, copy.status) << copy.output;
  test::ToolRun type = test::RunTool({"mtype", "-i", file, "::NOTE.TXT"}, {"MTOOLS_SKIP_CHECK=1"});
  EXPECT_EQ(0, type.status) << type.output;
  EXPECT_EQ("secret\n", type.output);

  // Another user neither reads nor writes the owner's volume file.
  auto child = AsNobody([&] {
    int fd = open(file.c_str(), O_RDONLY);
    uint32_t error = fd < 0 ? uint32_t(errno) : 0;
    if (fd >= 0) close(fd);
    return std::vector<uint32_t>{error};
  });
  EXPECT_EQ(std::vector<uint32_t>{uint32_t(EACCES)}, child);

  // The file goes with the volume.
  Unload();
  EXPECT_NE(0, stat(file.c_str(), &st));
  std::string plain = dir_ + "/plain.img";
  ASSERT_EQ(0, test::DecryptContainer(drive_ + "/vol.nrv", c.password.record(), plain));
  type = test::RunTool({"mtype", "-i", plain, "::NOTE.TXT"}, {"MTOOLS_SKIP_CHECK=1"});
  EXPECT_EQ("secret\n", type.output);
}

TEST_F(VolumeMount, FailedMountsGiveTheirResultAndLeaveNothing) {
  Container c(drive_ + "/vol.nrv", 1 << 20);
  HeaderPasswordBlock wrong;
  test::FillPassword(wrong, 'A');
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
  EXPECT_EQ(uint32_t(ERROR_FILE_NOT_FOUND), missing.error);
  ExpectNothingLeft();
}

TEST_F(VolumeMount, ExclusiveHolderGivesSharingViolation) {
  Container c(drive_ + "/vol.nrv", 1 << 20);
  kio::KFile holder;
  ASSERT_EQ(STATUS_SUCCESS, kio::KFile::Open(u"\\??\\C:\\vol.nrv", kio::GENERIC_READ | kio::GENERIC_WRITE, 0, 0, holder));
  Reply r = Mount(MountRequest(u"C:\\vol.nrv", c.password.record()));
  EXPECT_EQ(32u, r.error);  // ERROR_SHARING_VIOLATION
  ExpectNothingLeft();
  holder.Close();
  r = Mount(MountRequest(u"C:\\vol.nrv", c.password.record()));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(0u, LoadLe32(&r.out[m::kResult]));
}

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

TEST_F(VolumeMount, ContainerTheCallerMayOnlyReadMountsReadOnly) {
  Container c(drive_ + "/vol.nrv", 1 << 20);
  chmod((drive_ + "/vol.nrv").c_str(), 0644);
  Bytes request = MountRequest(u"C:\\vol.nrv", c.password.record());
  StoreLe32(&request[m::kMountManager], 1);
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
  EXPECT_NE(arrivals.end(), std::find(arrivals.begin(), arrivals.end(), u"\\Device\\NorvaneVolumeE"));
  Bytes sector(512, 0);
  EXPECT_TRUE(TransferVolume(false, sector));
  // The device refuses writes of a read-only volume.
  EXPECT_FALSE(TransferVolume(true, sector));
}

TEST_F(VolumeMount, HiddenVolumeMountsAloneOrProtectedAndIsListedByType) {
  std::string path = drive_ + "/vol.nrv";
  Container outer(path, 2 << 20);
  const uint64_t hostSize = outer.volumeSize + kHeaderAreaSize;
  const uint64_t hiddenSize = 512 << 10;
  HeaderPasswordBlock hiddenPassword;
  test::FillPassword(hiddenPassword, 'H');
  {
    SecretBuffer area(kHeaderAreaSize);
    std::span<uint8_t, kHeaderAreaSize> span(area.data(), kHeaderAreaSize);
    VolumeWriteKeys keys;
    test::SystemRandomSource random;
    ASSERT_EQ(0, BuildHeaderArea(hiddenPassword, span, keys, hiddenSize, hiddenSize, random));
    PatchHeader(area.data(), hiddenPassword.record(),
                [&](uint8_t* h) { StoreBe64(h + header_offset::kHiddenVolumeSize, hiddenSize); });
    WriteAt(path, hostSize - 4096, area.data(), kHeaderAreaSize);
  }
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
  StoreLe32(&guarded[m::kHiddenPassword], uint32_t(outer.password.record().length));
  std::memcpy(&guarded[m::kHiddenPassword + header_password::kText], outer.password.record().text, 64);
  Reply refused = Mount(guarded);
  ASSERT_TRUE(refused.ok);
  EXPECT_EQ(uint32_t(kResultHeaderNotOpened), LoadLe32(&refused.out[m::kResult]));
  ExpectNothingLeft();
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
  EXPECT_EQ(0, HeaderUnlock(false, std::span<const uint8_t, kHeaderAreaSize>(tail.data(), kHeaderAreaSize),
                            hiddenPassword.record(), nullptr, nullptr));
  EXPECT_EQ(0, HeaderUnlock(false, std::span<const uint8_t, kHeaderAreaSize>(header.data(), kHeaderAreaSize),
                            outer.password.record(), nullptr, nullptr));
}

}  // namespace
}  // namespace Norvane::driver
