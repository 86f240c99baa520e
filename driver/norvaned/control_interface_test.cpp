// The driver's control interface through the socket, as a client sees it:
// a private daemon (in this process, or the norvaned program) in a
// temporary run dir, and requests through the Win32-shaped shim.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "driver/control/boot_drive.h"
#include "driver/control/control_device.h"
#include "driver/control/driver_state.h"
#include "driver/interface/control_interface.h"
#include "driver/norvaned/control_server.h"
#include "platform/byte_order.h"
#include "platform/device_io/control_channel.h"
#include "platform/device_io/device_io.h"
#include "platform/kio/disk.h"
#include "platform/kio/file_io.h"
#include "platform/kio/mount_manager.h"
#include "platform/kio/pool.h"
#include "platform/registry.h"
#include "testing/support/test_support.h"
#include "testing/support/as_nobody.h"
#include "testing/support/loop_device.h"

namespace Norvane::driver {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

using test::kNobody;
// The yes-or-no queries below answer through the error code alone: success means the state is set,
// and 232 means that it is not.
constexpr uint32_t ERROR_NO_DATA = 232;
constexpr uint32_t ERROR_INVALID_FUNCTION = 1;

// What one request gave back. `out` keeps the full size the caller asked for, so `returned` and
// not `out.size()` tells how many bytes the driver answered with.
struct Reply {
  bool ok = false;
  uint32_t error = 0;
  uint32_t returned = 0;
  Bytes out;
};

// One request through the shim; `out` starts as `outSize` bytes of 0xA5 so
// that an untouched buffer shows.
Reply Call(HANDLE h, uint32_t code, const Bytes& in, uint32_t outSize) {
  Reply r;
  r.out.assign(outSize, 0xA5);
  // An empty vector goes as a null pointer with length 0, so a code without input or output is
  // sent in that form.
  r.ok = DeviceIoControl(h, code, in.empty() ? nullptr : in.data(), uint32_t(in.size()),
                         r.out.empty() ? nullptr : r.out.data(), outSize, &r.returned, nullptr) != 0;
  // The last error is read before any other shim call can replace it. A success stores 0, so a
  // code left by an earlier failure is not taken for this one's.
  r.error = r.ok ? 0 : GetLastError();
  return r;
}

// Builds a zeroed record of `size` bytes with the path in its first kPathBytes. The fields behind
// the path stay 0 until the caller stores them, and `size` must be at least kPathBytes.
Bytes PathQuery(std::u16string_view path, size_t size) {
  Bytes b(size, 0);
  WritePathField({b.data(), kPathBytes}, path);
  return b;
}

using test::AsNobody;

// An error code, or 0 for success, of one request from the child.
uint32_t ChildCall(uint32_t code, const Bytes& in, uint32_t outSize) {
  // The child opens a handle of its own instead of using the fixture's, so the connection belongs
  // to the user the child runs as and not to root.
  HANDLE h = CreateFileW(kControlWin32Name, 0xC0000000, 3, nullptr, OPEN_EXISTING, 0, nullptr);
  // The high half marks a failed open: an access denied (5) here becomes 0xFFFF0005, which cannot
  // be mistaken for the 5 of a refused request.
  if (h == INVALID_HANDLE_VALUE) return 0xFFFF0000 | GetLastError();
  Reply r = Call(h, code, in, outSize);
  CloseHandle(h);
  return r.error;
}

using test::TempDir;

// A private driver and control socket in this process.
class ControlInterface : public ::testing::Test {
 protected:
  // Brings the parts up in the order they depend on each other: environment and path map, mount
  // manager, driver, server, and last the client handle. A failed assertion ends the set-up early,
  // but GoogleTest still runs TearDown, which is why that checks the handle and the unload routine
  // before using them.
  void SetUp() override {
    runDir_ = dir_.path() + "/run";
    drive_ = dir_.path() + "/c";
    fs::create_directories(drive_);
    // The mode is set outright because the umask may have narrowed it, and the tests that open
    // files as another user need to pass through this directory.
    chmod(drive_.c_str(), 0755);
    // The environment belongs to the whole process and outlasts the test, so it is overwritten for
    // each new temporary directory. Forked children inherit it and so find the same socket.
    setenv("NORVANE_RUN_DIR", runDir_.c_str(), 1);
    setenv("NORVANE_REGISTRY_ROOT", (dir_.path() + "/registry").c_str(), 1);
    PathMap map;
    ASSERT_TRUE(map.SetDrive(u'C', drive_));
    kio::SetPathMap(std::move(map));
    ASSERT_EQ(STATUS_SUCCESS, kio::StartMountManager());
    ASSERT_EQ(STATUS_SUCCESS, DriverEntry(&driver_, u"SYSTEM\\CurrentControlSet\\Services\\norvane"));
    // The driver is loaded before the socket takes clients, so no request can arrive ahead of the
    // device it is meant for.
    ASSERT_EQ(ControlServer::StartResult::Started, server_.Start(runDir_));
    handle_ = CreateFileW(kControlWin32Name, 0xC0000000, 3, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, handle_);
  }

  // Takes things down in reverse: the server stops before the driver is unloaded, so no request
  // can run in a driver that is gone.
  void TearDown() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    server_.Stop();
    if (driver_.driverUnload) driver_.driverUnload(&driver_);
    kio::StopMountManager();
    // Disks and the path map are state of the process, not of the fixture; without these resets a
    // disk set by one test would still be there in the next.
    kio::ClearDisks();
    kio::SetPathMap(PathMap());
    // The pool is checked only after the unload, when the driver has had its chance to free
    // everything. A block leaked by any test of this fixture therefore fails that test here.
    EXPECT_TRUE(kio::PoolUsageAll().empty()) << "pool blocks left after the test";
    EXPECT_FALSE(fs::exists(runDir_ + "/control"));
  }

  // Sends on the fixture's own connection, which counts as root's; requests of other users go
  // through ChildCall in a forked child.
  Reply Send(uint32_t code, const Bytes& in, uint32_t outSize) { return Call(handle_, code, in, outSize); }

  std::string WriteFile(const std::string& name, const Bytes& data, mode_t mode = 0644) {
    std::string path = drive_ + "/" + name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // Opening it truncates, so a second call with the same name replaces the old content entirely.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    chmod(path.c_str(), mode);
    return path;
  }

  // Declared first and so destroyed last, after the driver and the server whose paths lie under
  // it.
  TempDir dir_{"norvaned-test"};
  std::string runDir_, drive_;
  kio::DriverObject driver_{u"\\Driver\\norvane"};
  ControlServer server_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST_F(ControlInterface, VersionAndLegacyCodes) {
  for (uint32_t code : {IOCTL_QUERY_DRIVER_VERSION, IOCTL_LEGACY_QUERY_DRIVER_VERSION}) {
    Reply r = Send(code, {}, 4);
    ASSERT_TRUE(r.ok) << std::hex << code;
    EXPECT_EQ(4u, r.returned);
    // 1306 is 0x051A, so the four bytes on the wire are 1A 05 00 00.
    EXPECT_EQ(1306u, LoadLe32(r.out.data()));
  }
  // With no volume mounted the old code answers with all bits set, not with 0 as the newer
  // IOCTL_QUERY_ANY_MOUNTED does.
  Reply legacy = Send(IOCTL_LEGACY_QUERY_MOUNTED, {}, 4);
  ASSERT_TRUE(legacy.ok);
  EXPECT_EQ(0xFFFFFFFFu, LoadLe32(legacy.out.data()));
  // A larger buffer than needed: only the record's bytes come back.
  Reply big = Send(IOCTL_QUERY_DRIVER_VERSION, {}, 64);
  ASSERT_TRUE(big.ok);
  EXPECT_EQ(4u, big.returned);
  // Byte 4 is the first one behind the 4-byte record. It still holds the filler, so the spare 60
  // bytes were not written.
  EXPECT_EQ(0xA5, big.out[4]);
}

// Walks the driver's own size table, so a code added there is covered without a change here. A
// table entry needs a size of at least 1, since the test subtracts one from it.
TEST_F(ControlInterface, EverySizedCodeOneByteShortIsTooSmallAndLeavesTheBuffer) {
  for (const CodeSize& entry : kCodeSizes) {
    // The table's size is that of the input for some codes and of the output for the others, and
    // only that side is cut short. An input entry of size 8 is sent 7 bytes and offered 4 back; an
    // output entry of size 8 is sent nothing and offered 7.
    Bytes in(entry.input ? entry.size - 1 : 0, 0);
    uint32_t outSize = entry.input ? 4 : entry.size - 1;
    Reply r = Send(entry.code, in, outSize);
    EXPECT_FALSE(r.ok) << std::hex << entry.code;
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, r.error) << std::hex << entry.code;
    EXPECT_EQ(0u, r.returned);
    EXPECT_TRUE(std::all_of(r.out.begin(), r.out.end(), [](uint8_t b) { return b == 0xA5; }))
        << std::hex << entry.code;
  }
}

TEST_F(ControlInterface, UnknownCodesAreInvalidDeviceRequests) {
  for (uint32_t code : {0x222000u, 0x22206Cu, 0x222006u, 0x70000u, 0x72008u, 0u}) {
    Reply r = Send(code, {}, 16);
    EXPECT_FALSE(r.ok);
    // The driver's invalid device request status reaches a Win32 client as ERROR_INVALID_FUNCTION,
    // so this is the code to compare with.
    EXPECT_EQ(ERROR_INVALID_FUNCTION, r.error) << std::hex << code;
  }
}

TEST_F(ControlInterface, AdministratorCodesRefuseOtherUsers) {
  // Both records have their full size, so that the buffer size check cannot answer in place of the
  // access check.
  Bytes start(boot_encryption_start::kSize, 0);
  StoreLe32(start.data(), 1);
  Bytes password(header_password::kSize, 0x41);
  auto child = AsNobody([&] {
    return std::vector<uint32_t>{
        ChildCall(IOCTL_SET_ADMIN_FLAG, {}, 0),
        ChildCall(IOCTL_START_BOOT_ENCRYPTION, start, 0),
        ChildCall(IOCTL_ABORT_BOOT_ENCRYPTION, {}, 0),
        ChildCall(IOCTL_REFRESH_BOOT_HEADER, password, 0),
        ChildCall(IOCTL_QUERY_ADMIN_FLAG, {}, 0),
        ChildCall(IOCTL_QUERY_DRIVER_VERSION, {}, 4),
    };
  });
  // In the order of the calls: four refusals, then the two codes open to everyone. The flag query
  // gives ERROR_NO_DATA and so also shows that the refused attempt to set the flag changed
  // nothing.
  std::vector<uint32_t> expected = {ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED,
                                    ERROR_ACCESS_DENIED, ERROR_NO_DATA, 0};
  EXPECT_EQ(expected, child);

  // Root is an administrator: the codes get past the access check to their
  // own answers (no boot drive here).
  EXPECT_EQ(ERROR_NO_DATA, Send(IOCTL_QUERY_ADMIN_FLAG, {}, 0).error);
  // The same query gave ERROR_NO_DATA just before and succeeds after this call, so the pair shows
  // the flag being set.
  EXPECT_TRUE(Send(IOCTL_SET_ADMIN_FLAG, {}, 0).ok);
  EXPECT_TRUE(Send(IOCTL_QUERY_ADMIN_FLAG, {}, 0).ok);
  // With no boot drive, starting and refreshing are refused as invalid parameters, while aborting
  // succeeds because there is nothing to stop.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, Send(IOCTL_START_BOOT_ENCRYPTION, start, 0).error);
  EXPECT_TRUE(Send(IOCTL_ABORT_BOOT_ENCRYPTION, {}, 0).ok);
  EXPECT_EQ(ERROR_INVALID_PARAMETER, Send(IOCTL_REFRESH_BOOT_HEADER, password, 0).error);
}

TEST_F(ControlInterface, AdministratorGroupCountsAsAdministrator) {
  // The server runs in this process, so the group set here is the one it checks the child against.
  // It is cleared again before the expectations, so that it does not carry over into later tests.
  kio::SetAdministratorGroup(kNobody);
  auto child = AsNobody([] { return std::vector<uint32_t>{ChildCall(IOCTL_SET_ADMIN_FLAG, {}, 0)}; });
  kio::SetAdministratorGroup(std::nullopt);
  EXPECT_EQ(std::vector<uint32_t>{0}, child);
  // The flag was set by the child and is read by root: it belongs to the driver as a whole, not to
  // a user or a connection.
  EXPECT_TRUE(Send(IOCTL_QUERY_ADMIN_FLAG, {}, 0).ok);
}

// A volume header that the SHA-512 PRF and AES-XTS open, written here with
// OpenSSL alone.
Bytes WriteVolumeHeader(const HeaderPassword& password) {
  // Fills the area with a fixed pattern, puts the header fields over it and encrypts bytes 64 to
  // 511. The first 64 bytes stay readable as the salt, and anything behind byte 511 stays as
  // filler.
  Bytes area(kHeaderAreaSize);
  // The pattern begins 7, 138, 13 (269 modulo 256), so salt and key material are the same in every
  // run.
  for (size_t i = 0; i < area.size(); ++i) area[i] = uint8_t(i * 131 + 7);
  // The checksum covers the plain key area, so a copy is taken before the encryption overwrites it
  // in place.
  Bytes keyArea(area.begin() + 256, area.begin() + 512);
  // Header numbers are big-endian, unlike the little-endian request records: putBe(70, 0x0500, 2)
  // writes 05 at byte 70 and 00 at byte 71.
  auto putBe = [&](size_t at, uint64_t v, int size) {
    for (int i = 0; i < size; ++i) area[at + i] = uint8_t(v >> (8 * (size - 1 - i)));
  };
  std::memcpy(&area[64], "NRVH", 4);
  putBe(68, 3, 2);
  putBe(70, 0x0500, 2);
  // A bitwise CRC-32 with the reflected polynomial. `0 - (crc & 1)` is all ones when the low bit
  // is set and 0 otherwise, so the polynomial is applied only when a one is shifted out.
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t b : keyArea) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  putBe(72, ~crc, 4);
  // Both fields hold 1 MiB, 0x100000, as the eight bytes 00 00 00 00 00 10 00 00.
  putBe(100, 1 << 20, 8);
  putBe(116, 1 << 20, 8);
  // 124 + 132 is 256, so the clearing stops exactly where the key area begins and leaves its
  // checksum valid.
  std::memset(&area[124], 0, 132);
  uint8_t key[64];
  // The 64-byte salt is the start of the area. The 64 bytes derived are the two 32-byte keys that
  // AES-256 in XTS mode takes together.
  EXPECT_EQ(1, PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.text), password.length,
                                 area.data(), 64, 1000, EVP_sha512(), sizeof key, key));
  uint8_t iv[16] = {};
  int n = 0;
  EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(evp, EVP_aes_256_xts(), nullptr, key, iv);
  // 448 bytes are what remains of the first 512 after the salt, encrypted in place as one data
  // unit. They make 28 whole AES blocks, so nothing is held back for a final call.
  EVP_EncryptUpdate(evp, &area[64], &n, &area[64], 448);
  EVP_CIPHER_CTX_free(evp);
  return area;
}

TEST_F(ControlInterface, PasswordCacheStateAndClearPerUser) {
  EXPECT_EQ(ERROR_NO_DATA, Send(IOCTL_QUERY_CACHE_STATE, {}, 0).error);
  // What a mount with the cache flag leaves behind for root.
  HeaderPassword password{};
  password.length = 6;
  std::memcpy(password.text, "secret", 6);
  Bytes area = WriteVolumeHeader(password);
  // This calls the driver directly from the test's thread while the server can serve requests on
  // its own, so the driver mutex has to be held around it.
  AcquireDriverMutex();
  int result = UnlockWithPasswordCache(PasswordCacheOf(0), false, true,
                                       std::span<const uint8_t, kHeaderAreaSize>(area.data(), area.size()),
                                       password, nullptr);
  ReleaseDriverMutex();
  // Asserted only after the mutex is released: a failing assertion returns from the test at once
  // and would otherwise leave the mutex held for TearDown.
  ASSERT_EQ(0, result);
  EXPECT_TRUE(Send(IOCTL_QUERY_CACHE_STATE, {}, 0).ok);

  // Another user has a cache of his own, and clearing it leaves root's.
  auto child = AsNobody([] {
    // The braces run the calls in order, so the query comes before the clear. Clearing a cache
    // that holds nothing still succeeds, hence the 0.
    return std::vector<uint32_t>{ChildCall(IOCTL_QUERY_CACHE_STATE, {}, 0),
                                 ChildCall(IOCTL_CLEAR_PASSWORD_CACHE, {}, 0)};
  });
  EXPECT_EQ((std::vector<uint32_t>{ERROR_NO_DATA, 0}), child);
  // Root's cache still answers after the other user's clear, so the two do not share one cache.
  EXPECT_TRUE(Send(IOCTL_QUERY_CACHE_STATE, {}, 0).ok);

  EXPECT_TRUE(Send(IOCTL_CLEAR_PASSWORD_CACHE, {}, 0).ok);
  EXPECT_EQ(ERROR_NO_DATA, Send(IOCTL_QUERY_CACHE_STATE, {}, 0).error);
}

// The limit is on where the marker starts, not on whether it fits: at 505 its 7 bytes end at 512,
// still inside the first 512 bytes, yet it is not found.
TEST_F(ControlInterface, TestOpenPathFindsTheMarkerUpToOffset504) {
  for (auto [offset, found] : {std::pair{0, true}, {504, true}, {505, false}, {300, true}}) {
    // The whole file is rewritten in each round, so a marker from the round before cannot be found
    // in place of the new one.
    Bytes sector(4096, 0x20);
    std::memcpy(&sector[offset], "Norvane", 7);
    WriteFile("vol.nrv", sector);
    Bytes q = PathQuery(u"\\??\\C:\\vol.nrv", device_path_query::kTestOpenSize);
    // The first field after the path asks for the marker search. Left at 0, as in the next test,
    // the request succeeds on files that hold no marker.
    StoreLe32(&q[device_path_query::kFields], 1);
    Reply r = Send(IOCTL_TEST_OPEN_PATH, q, 0);
    EXPECT_EQ(found, r.ok) << offset;
    if (!found) {
      EXPECT_EQ(ERROR_FILE_NOT_FOUND, r.error);  // no such device
    }
  }
  // A marker cut short by the end of the file is not found.
  WriteFile("short.nrv", Bytes{'N', 'o', 'r', 'v', 'a', 'n'});
  Bytes q = PathQuery(u"\\??\\C:\\short.nrv", device_path_query::kTestOpenSize);
  StoreLe32(&q[device_path_query::kFields], 1);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, Send(IOCTL_TEST_OPEN_PATH, q, 0).error);
}

TEST_F(ControlInterface, TestOpenPathOpensWithTheCallersRights) {
  // These files hold only zeros and the queries leave the marker field at 0, so success below
  // means just that the file could be opened.
  WriteFile("root-only.nrv", Bytes(512, 0), 0600);
  WriteFile("public.nrv", Bytes(512, 0), 0644);
  Bytes rootOnly = PathQuery(u"\\??\\C:\\root-only.nrv", device_path_query::kTestOpenSize);
  Bytes pub = PathQuery(u"\\??\\C:\\public.nrv", device_path_query::kTestOpenSize);
  Bytes missing = PathQuery(u"\\??\\C:\\missing.nrv", device_path_query::kTestOpenSize);
  Bytes unmapped = PathQuery(u"\\??\\Q:\\x.nrv", device_path_query::kTestOpenSize);
  // The path climbs out of the directory that stands for drive C to its sibling run directory. It
  // is refused as a path not found, the same answer as for a drive without a mapping.
  Bytes escape = PathQuery(u"\\??\\C:\\..\\run\\control.lock", device_path_query::kTestOpenSize);
  // With the record filled with 0x41 the path field has no terminating zero, so the request is
  // rejected before there is a path to open.
  Bytes noNul(device_path_query::kTestOpenSize, 0x41);
  EXPECT_TRUE(Send(IOCTL_TEST_OPEN_PATH, rootOnly, 0).ok);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, Send(IOCTL_TEST_OPEN_PATH, missing, 0).error);
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, Send(IOCTL_TEST_OPEN_PATH, unmapped, 0).error);
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, Send(IOCTL_TEST_OPEN_PATH, escape, 0).error);
  EXPECT_EQ(ERROR_INVALID_PARAMETER, Send(IOCTL_TEST_OPEN_PATH, noNul, 0).error);
  auto child = AsNobody([&] {
    return std::vector<uint32_t>{ChildCall(IOCTL_TEST_OPEN_PATH, rootOnly, 0),
                                 ChildCall(IOCTL_TEST_OPEN_PATH, pub, 0)};
  });
  // The daemon itself could read the 0600 file, so the refusal shows that the caller's rights are
  // used. The 0644 file opens for the same user, which rules out the directory as the cause.
  EXPECT_EQ((std::vector<uint32_t>{ERROR_ACCESS_DENIED, 0}), child);
}

using test::LoopDevice;
using test::MakePartitionedImage;

TEST_F(ControlInterface, PartitionAndGeometryOfALoopDevice) {
  std::string image = MakePartitionedImage(dir_.path() + "/disk.img");
  LoopDevice loop(image);
  // Where no loop device can be made the disk is the image file itself.
  kio::SetDisk(0, loop.device().empty() ? image : loop.device());
  if (loop.device().empty()) std::printf("no loop device here: the disk is the image file\n");

  Bytes q = PathQuery(u"\\Device\\Harddisk0\\Partition2", device_path_query::kPartitionSize);
  // Input and output have the same size: the record goes in with the path and comes back with the
  // fields behind it filled.
  Reply part = Send(IOCTL_QUERY_PARTITION, q, device_path_query::kPartitionSize);
  ASSERT_TRUE(part.ok) << part.error;
  EXPECT_EQ(device_path_query::kPartitionSize, part.returned);
  const uint8_t* info = &part.out[device_path_query::kFields];
  // In sectors, partition 2 runs from 6144 for 10240 and so ends at 16384, which is 8 MiB, the
  // length measured for the whole disk below.
  EXPECT_EQ(6144u * 512, LoadLe64(info + 0));   // starting offset
  EXPECT_EQ(10240u * 512, LoadLe64(info + 8));  // length
  EXPECT_EQ(0u, LoadLe32(info + 16));           // hidden sectors (not filled)
  EXPECT_EQ(2u, LoadLe32(info + 20));           // partition number
  EXPECT_EQ(0x07, info[24]);                    // type
  // The image is partitioned in the MBR style, with a one-byte type per partition, so the GPT
  // field must be 0.
  EXPECT_EQ(0u, LoadLe32(&part.out[device_path_query::kPartitionGpt]));

  // Names compare without regard to case.
  Bytes q1 = PathQuery(u"\\device\\harddisk0\\partition1", device_path_query::kPartitionSize);
  Reply part1 = Send(IOCTL_QUERY_PARTITION, q1, device_path_query::kPartitionSize);
  ASSERT_TRUE(part1.ok);
  // Partition 1 starts at sector 2048 and measures 4096 sectors further down, so it ends at 6144,
  // where partition 2 begins.
  EXPECT_EQ(2048u * 512, LoadLe64(&part1.out[device_path_query::kFields]));
  EXPECT_EQ(0x83, part1.out[device_path_query::kFields + 24]);

  Bytes g = PathQuery(u"\\Device\\Harddisk0\\Partition1", device_path_query::kGeometrySize);
  Reply geometry = Send(IOCTL_QUERY_GEOMETRY, g, device_path_query::kGeometrySize);
  ASSERT_TRUE(geometry.ok);
  EXPECT_EQ(device_path_query::kGeometrySize, geometry.returned);
  // The fields follow the Win32 disk geometry layout: an 8-byte cylinder count, then four 32-bit
  // values. The cylinder count is not checked.
  const uint8_t* dg = &geometry.out[device_path_query::kFields];
  EXPECT_EQ(12u, LoadLe32(dg + 8));    // fixed media
  EXPECT_EQ(512u, LoadLe32(dg + 20));  // bytes per sector
  // 255 tracks per cylinder, with 63 sectors per track on the next line.
  EXPECT_EQ(255u, LoadLe32(dg + 12));
  EXPECT_EQ(63u, LoadLe32(dg + 16));

  Bytes m = PathQuery(u"\\Device\\Harddisk0\\Partition1", device_path_query::kMeasureSize);
  Reply measured = Send(IOCTL_MEASURE_DEVICE_SIZE, m, device_path_query::kMeasureSize);
  ASSERT_TRUE(measured.ok);
  // 4096 sectors of 512 bytes are 2 MiB: the measurement stops at the end of the partition
  // although the disk goes on behind it.
  EXPECT_EQ(4096u * 512, LoadLe64(&measured.out[device_path_query::kFields]));
  EXPECT_EQ(0u, LoadLe32(&measured.out[device_path_query::kMeasureTimedOut]));
  // The whole disk: its reported length is its real end.
  Bytes whole = PathQuery(u"\\Device\\Harddisk0\\Partition0", device_path_query::kMeasureSize);
  Reply disk = Send(IOCTL_MEASURE_DEVICE_SIZE, whole, device_path_query::kMeasureSize);
  ASSERT_TRUE(disk.ok) << disk.error;
  EXPECT_EQ(device_path_query::kMeasureSize, disk.returned);
  EXPECT_EQ(uint64_t(8) << 20, LoadLe64(&disk.out[device_path_query::kFields]));
  EXPECT_EQ(0u, LoadLe32(&disk.out[device_path_query::kMeasureTimedOut]));

  // Two ways of not being there give the same error: a partition number the table lacks, and a
  // disk number that was never set.
  Bytes none = PathQuery(u"\\Device\\Harddisk0\\Partition3", device_path_query::kPartitionSize);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, Send(IOCTL_QUERY_PARTITION, none, device_path_query::kPartitionSize).error);
  Bytes noDisk = PathQuery(u"\\Device\\Harddisk7\\Partition1", device_path_query::kGeometrySize);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, Send(IOCTL_QUERY_GEOMETRY, noDisk, device_path_query::kGeometrySize).error);

  // The disk is root's: another user reaches it no more than he could
  // himself.
  auto child = AsNobody([&] {
    // This is the very record that succeeded for root above, so only the caller's rights can make
    // the difference.
    return std::vector<uint32_t>{ChildCall(IOCTL_QUERY_PARTITION, q, device_path_query::kPartitionSize)};
  });
  EXPECT_EQ(std::vector<uint32_t>{ERROR_ACCESS_DENIED}, child);
}

TEST_F(ControlInterface, OneUsersConnectionsLockOutNobodyElse) {
  // The attacker holds as many connections as he can get until the gate
  // closes.
  int gate[2], report[2];
  ASSERT_EQ(0, pipe(gate));
  ASSERT_EQ(0, pipe(report));
  pid_t pid = fork();
  if (pid == 0) {
    // The child has to close its copy of the write end, or its own read from the gate would never
    // see the end of file that releases it.
    close(gate[1]);
    close(report[0]);
    // The user id goes last, since after giving up root the process could no longer change its
    // groups. Exit code 10 tells this failure from the 11 of a failed report.
    if (setgroups(0, nullptr) != 0 || setgid(test::kOtherUser) != 0 || setuid(test::kOtherUser) != 0) _exit(10);
    std::vector<HANDLE> held;
    // Asks for as many connections as the whole server allows, and skips failed opens instead of
    // stopping, so the count shows what the server granted.
    for (int i = 0; i < ControlServer::kMaxConnections; ++i) {
      HANDLE h = CreateFileW(kControlWin32Name, 0xC0000000, 3, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h != INVALID_HANDLE_VALUE) held.push_back(h);
    }
    uint32_t opened = uint32_t(held.size());
    if (write(report[1], &opened, sizeof opened) != sizeof opened) _exit(11);
    char c;
    (void)!read(gate[0], &c, 1);
    for (HANDLE h : held) CloseHandle(h);
    _exit(0);
  }
  close(gate[0]);
  // Without this a child that dies before reporting would leave the read below waiting for good;
  // now the read returns 0 and the expectation fails.
  close(report[1]);
  uint32_t opened = 0;
  EXPECT_EQ(ssize_t(sizeof opened), read(report[0], &opened, sizeof opened));
  EXPECT_EQ(uint32_t(ControlServer::kMaxConnectionsPerUser), opened);
  // Root and any other user still get through.
  HANDLE root = CreateFileW(kControlWin32Name, 0xC0000000, 3, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(INVALID_HANDLE_VALUE, root);
  if (root != INVALID_HANDLE_VALUE) {
    EXPECT_TRUE(Call(root, IOCTL_QUERY_DRIVER_VERSION, {}, 4).ok);
    CloseHandle(root);
  }
  // kNobody and kOtherUser have to be different users for this to mean anything, since the held
  // connections count against kOtherUser.
  EXPECT_EQ(std::vector<uint32_t>{0}, AsNobody([] { return std::vector<uint32_t>{ChildCall(IOCTL_QUERY_DRIVER_VERSION, {}, 4)}; }));
  // Closing the last write end gives the child its end of file, and it then closes its handles and
  // exits. This has to come before waitpid, which would otherwise never return.
  close(gate[1]);
  close(report[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(ControlInterface, BadOrStalledFrameEndsItsConnectionAtOnce) {
  namespace cc = control_channel;
  for (bool stalled : {false, true}) {
    SCOPED_TRACE(stalled ? "stalled" : "bad");
    // A plain socket is used because the shim builds its own frames and offers no way to send a
    // broken one.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = runDir_ + "/control";
    // The copy includes the terminating zero, and the whole path has to fit into `sun_path`, 108
    // bytes on Linux.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    // The daemon speaks first, with a reply header for the open. It has to be read off here, or
    // the recv below would find these bytes instead of the end of the stream.
    uint8_t openReply[cc::reply::kHeaderSize];
    ASSERT_TRUE(cc::ReceiveAll(fd, openReply, sizeof openReply));
    // A bad magic, or the first bytes of a header and then nothing.
    uint8_t frame[cc::request::kHeaderSize] = {'b', 'a', 'd', '!'};
    // Three bytes are less than a header, so the daemon has to wait for the rest until its frame
    // timeout; the full-sized frame can be judged as soon as it has arrived.
    ASSERT_TRUE(cc::SendAll(fd, frame, stalled ? 3 : sizeof frame));
    // No other client comes; the daemon ends the connection by itself.
    pollfd p{fd, POLLIN, 0};
    // The wait is in milliseconds and leaves ten seconds beyond the daemon's own timeout. Both
    // cases share this limit.
    EXPECT_EQ(1, poll(&p, 1, (ControlServer::kFrameTimeoutSeconds + 10) * 1000));
    char c;
    // poll also wakes for data, so only a recv that returns 0 proves that the daemon closed the
    // connection.
    EXPECT_EQ(0, recv(fd, &c, 1, MSG_DONTWAIT));
    close(fd);
  }
}

TEST_F(ControlInterface, QueriesWithNoVolumeMounted) {
  Reply list = Send(IOCTL_LIST_MOUNTED, {}, mounted_volume_list::kSize);
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(mounted_volume_list::kSize, list.returned);
  EXPECT_TRUE(std::all_of(list.out.begin(), list.out.end(), [](uint8_t b) { return b == 0; }));

  // Drive number 3 is in range but has nothing mounted. The query reports that as a failed
  // request, while the dismounts below succeed as requests and carry their outcome in the record.
  Bytes info(volume_properties::kSize, 0);
  StoreLe32(info.data(), 3);
  Reply props = Send(IOCTL_QUERY_VOLUME_INFO, info, volume_properties::kSize);
  EXPECT_EQ(ERROR_INVALID_PARAMETER, props.error);

  Bytes dismount(dismount_request::kSize, 0);
  StoreLe32(dismount.data(), 3);
  Reply one = Send(IOCTL_DISMOUNT_VOLUME, dismount, dismount_request::kSize);
  ASSERT_TRUE(one.ok);
  // Only the first 12 bytes come back, although the buffer has room for the whole record.
  EXPECT_EQ(12u, one.returned);
  EXPECT_EQ(uint32_t(kResultNoSuchDrive), LoadLe32(&one.out[dismount_request::kResult]));
  Reply all = Send(IOCTL_DISMOUNT_ALL, dismount, dismount_request::kSize);
  ASSERT_TRUE(all.ok);
  // Dismounting everything when nothing is mounted counts as success, unlike dismounting a named
  // drive.
  EXPECT_EQ(0u, LoadLe32(&all.out[dismount_request::kResult]));

  for (uint32_t code : {IOCTL_QUERY_ANY_MOUNTED, IOCTL_QUERY_STALE_DELETE}) {
    Reply r = Send(code, {}, 4);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(0u, LoadLe32(r.out.data()));
  }
  Reply boot = Send(IOCTL_QUERY_BOOT_STATUS, {}, boot_drive_status::kSize);
  ASSERT_TRUE(boot.ok);
  EXPECT_EQ(boot_drive_status::kSize, boot.returned);
  EXPECT_TRUE(std::all_of(boot.out.begin(), boot.out.end(), [](uint8_t b) { return b == 0; }));
  // The error is not ERROR_INSUFFICIENT_BUFFER, so the sizes here are accepted and it is the
  // absent boot drive that makes these three fail.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, Send(IOCTL_QUERY_LOADER_VERSION, {}, 2).error);
  EXPECT_EQ(ERROR_INVALID_PARAMETER, Send(IOCTL_QUERY_BOOT_VOLUME_INFO, {}, 596).error);
  EXPECT_EQ(ERROR_INVALID_PARAMETER, Send(IOCTL_QUERY_BOOT_CIPHER_NAME, {}, 256).error);
  EXPECT_TRUE(Send(IOCTL_QUERY_BOOT_RESULT, {}, 0).ok);
}

// A volume as a mount leaves it: drive E, mounted by root.
struct FakeVolume {
  kio::DeviceObject* device = nullptr;
  VolumeExtension* volume = nullptr;

  // Makes a real device object and fills its extension by hand, with no container file behind it.
  // Enough is set for the list, property and dismount requests, but nothing here prepares the
  // volume for reading or writing.
  explicit FakeVolume(kio::DriverObject* driver) {
    EXPECT_EQ(STATUS_SUCCESS, kio::IoCreateDevice(driver, sizeof(VolumeExtension), u"\\Device\\NorvaneVolumeE",
                                                  kio::FILE_DEVICE_DISK, 0, false, &device));
    // The flag is cleared by hand because the device is made outside DriverEntry, and in the NT
    // model a device cannot be opened while it is set.
    device->flags &= ~kio::DO_DEVICE_INITIALIZING;
    // The extension is raw memory inside the device object, so the C++ object has to be
    // constructed in place there.
    volume = new (device->deviceExtension) VolumeExtension{};
    volume->signature = kVolumeSignature;
    // Drives count from A as 0, so 4 is E, in agreement with the device name above.
    volume->driveNumber = 4;
    volume->mountSequence = 7;
    volume->ownerUid = 0;
    volume->volumeSize = 1 << 20;
    volume->storedPath = u"\\??\\C:\\vol.nrv";
    volume->cryptoContext = NewCryptoContext();
    volume->cryptoContext->algorithm = 1;
    volume->cryptoContext->mode = kModeXts;
    volume->cryptoContext->prf = kPrfSha512;
    volume->cryptoContext->iterations = 1000;
    volume->cryptoContext->protectHiddenVolume = 1;
    volume->bytesRead = 4096;
  }
  ~FakeVolume() {
    // The destructor is called by hand to match the placement new, and before the device is
    // deleted, since that takes the extension's memory with it.
    volume->~VolumeExtension();
    kio::IoDeleteDevice(device);
  }
};

TEST_F(ControlInterface, VolumesShowOnlyToTheirOwnerAndAdministrators) {
  // A local of the test body, so it is gone before TearDown unloads the driver and checks the
  // pool.
  FakeVolume fake(&driver_);
  namespace l = mounted_volume_list;
  namespace v = volume_properties;
  Reply list = Send(IOCTL_LIST_MOUNTED, {}, l::kSize);
  ASSERT_TRUE(list.ok);
  // One bit per drive number: drive 4 alone gives 0x10.
  EXPECT_EQ(1u << 4, LoadLe32(&list.out[l::kMask]));
  std::u16string path;
  // Each array in the list is indexed by drive number, so E's path is the fifth slot. The sizes
  // step by 8 bytes in the same way, and algorithms and types by 4.
  ASSERT_TRUE(ReadPathField({&list.out[l::kPaths + 4 * kPathBytes], kPathBytes}, path));
  EXPECT_EQ(u"\\??\\C:\\vol.nrv", path);
  EXPECT_EQ(1u << 20, LoadLe64(&list.out[l::kSizes + 4 * 8]));
  EXPECT_EQ(1u, LoadLe32(&list.out[l::kAlgorithms + 4 * 4]));
  EXPECT_EQ(2u, LoadLe32(&list.out[l::kTypes + 4 * 4]));  // outer volume with protection
  // The slot of the drive next to it stays 0, which would catch an entry written one place off.
  EXPECT_EQ(0u, LoadLe64(&list.out[l::kSizes + 3 * 8]));

  Bytes query(v::kSize, 0);
  StoreLe32(query.data(), 4);
  Reply props = Send(IOCTL_QUERY_VOLUME_INFO, query, v::kSize);
  ASSERT_TRUE(props.ok);
  EXPECT_EQ(v::kSize, props.returned);
  EXPECT_EQ(4u, LoadLe32(&props.out[v::kDriveNumber]));
  EXPECT_EQ(7u, LoadLe32(&props.out[v::kMountSequence]));
  EXPECT_EQ(uint32_t(kModeXts), LoadLe32(&props.out[v::kMode]));
  EXPECT_EQ(uint32_t(kPrfSha512), LoadLe32(&props.out[v::kPrf]));
  EXPECT_EQ(1000u, LoadLe32(&props.out[v::kIterations]));
  EXPECT_EQ(4096u, LoadLe64(&props.out[v::kBytesRead]));
  EXPECT_EQ(1u, LoadLe32(&props.out[v::kHiddenProtection]));
  EXPECT_EQ(1u, LoadLe32(Send(IOCTL_QUERY_ANY_MOUNTED, {}, 4).out.data()));

  Bytes dismount(dismount_request::kSize, 0);
  StoreLe32(dismount.data(), 4);
  auto child = AsNobody([&] {
    HANDLE h = CreateFileW(kControlWin32Name, 0xC0000000, 3, nullptr, OPEN_EXISTING, 0, nullptr);
    // In the child `l` names this reply and hides the namespace alias of the same name, so the
    // record namespaces are written out in full here.
    Reply l = Call(h, IOCTL_LIST_MOUNTED, {}, mounted_volume_list::kSize);
    Reply p = Call(h, IOCTL_QUERY_VOLUME_INFO, query, volume_properties::kSize);
    Reply d = Call(h, IOCTL_DISMOUNT_VOLUME, dismount, dismount_request::kSize);
    CloseHandle(h);
    bool listEmpty = l.ok && std::all_of(l.out.begin(), l.out.end(), [](uint8_t b) { return b == 0; });
    // 99 stands for a dismount that failed as a request, so it cannot be confused with a result
    // the driver put into the record.
    return std::vector<uint32_t>{listEmpty ? 1u : 0u, p.error, d.ok ? LoadLe32(&d.out[dismount_request::kResult]) : 99u};
  });
  // These are the answers another test gets for a drive with nothing mounted, so the other user
  // cannot tell that the volume exists.
  EXPECT_EQ((std::vector<uint32_t>{1, ERROR_INVALID_PARAMETER, uint32_t(kResultNoSuchDrive)}), child);
}

TEST_F(ControlInterface, OpenCountFollowsTheOpenHandles) {
  // The count is asked over the fixture's own handle, which is itself open, so it starts at 1 and
  // not at 0.
  auto count = [&] { return LoadLe32(Send(IOCTL_QUERY_OPEN_COUNT, {}, 4).out.data()); };
  EXPECT_EQ(1u, count());
  // The name is written in capitals on purpose: the device is found without regard to case.
  HANDLE second = CreateFileW(u"\\\\.\\NORVANE", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, second);
  EXPECT_EQ(2u, count());
  CloseHandle(second);
  // The daemon notices the closed connection on its own thread.
  for (int i = 0; i < 200 && count() != 1; ++i) usleep(5000);
  // The loop above gives up after 200 waits of 5 ms, about a second, so the count is checked once
  // more here.
  EXPECT_EQ(1u, count());
}

TEST_F(ControlInterface, ResolveLinkGivesTheTarget) {
  Bytes q = PathQuery(u"\\DosDevices\\Norvane", device_path_query::kResolveLinkSize);
  Reply r = Send(IOCTL_RESOLVE_LINK, q, device_path_query::kResolveLinkSize);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(device_path_query::kResolveLinkSize, r.returned);
  std::u16string target;
  // The target comes back behind the path field, which leaves the two names in separate parts of
  // the record.
  ASSERT_TRUE(ReadPathField({&r.out[device_path_query::kFields], kPathBytes}, target));
  EXPECT_EQ(u"\\Device\\Norvane", target);
  Bytes none = PathQuery(u"\\DosDevices\\Q:", device_path_query::kResolveLinkSize);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, Send(IOCTL_RESOLVE_LINK, none, device_path_query::kResolveLinkSize).error);
}

TEST_F(ControlInterface, MountRequestChecksAndWipesPasswords) {
  namespace m = mount_request;
  // Builds a mount request with both password texts filled in. The length is signed here and
  // stored as its 32-bit pattern, so a drive number of -1 goes out as 0xFFFFFFFF.
  auto request = [](int32_t drive, int32_t length, std::u16string_view path) {
    Bytes b(m::kSize, 0);
    WritePathField({&b[m::kPath], kPathBytes}, path);
    StoreLe32(&b[m::kPassword], uint32_t(length));
    // All 64 text bytes are filled whatever the length says, so a wipe of only the first 6 would
    // be noticed. The hidden volume's text is filled too, although its length stays 0.
    std::memset(&b[m::kPassword + 4], 'p', 64);
    std::memset(&b[m::kHiddenPassword + 4], 'h', 64);
    StoreLe32(&b[m::kDriveNumber], uint32_t(drive));
    return b;
  };
  // A password block is 72 bytes: the 4-byte length, 64 bytes of text and 4 more. All of it must
  // come back as zeros, the length included.
  auto zeroBlocks = [](const Bytes& out) {
    return std::all_of(&out[m::kPassword], &out[m::kPassword] + 72, [](uint8_t b) { return b == 0; }) &&
           std::all_of(&out[m::kHiddenPassword], &out[m::kHiddenPassword] + 72,
                       [](uint8_t b) { return b == 0; });
  };
  // 26 is the first number past Z, which is 25, and -1 is the first one below A.
  for (int32_t drive : {26, -1}) {
    Reply r = Send(IOCTL_MOUNT_VOLUME, request(drive, 6, u"C:\\vol.nrv"), m::kSize);
    ASSERT_TRUE(r.ok) << drive;
    EXPECT_EQ(m::kSize, r.returned);
    EXPECT_EQ(uint32_t(kResultNoSuchDrive), LoadLe32(&r.out[m::kResult]));
    EXPECT_TRUE(zeroBlocks(r.out));
  }
  // A length of 65 is one more than the text can hold. It is answered like a wrong password, in
  // the record and not as a failed request, and the wipe still takes place.
  Reply tooLong = Send(IOCTL_MOUNT_VOLUME, request(4, 65, u"C:\\vol.nrv"), m::kSize);
  ASSERT_TRUE(tooLong.ok);
  EXPECT_EQ(uint32_t(kResultHeaderNotOpened), LoadLe32(&tooLong.out[m::kResult]));
  EXPECT_TRUE(zeroBlocks(tooLong.out));
  Bytes noNul = request(4, 6, u"");
  std::memset(&noNul[m::kPath], 0x41, kPathBytes);
  EXPECT_EQ(ERROR_INVALID_PARAMETER, Send(IOCTL_MOUNT_VOLUME, noNul, m::kSize).error);
  // None of the refused mounts may have left its password in the cache.
  EXPECT_EQ(ERROR_NO_DATA, Send(IOCTL_QUERY_CACHE_STATE, {}, 0).error);
}

TEST(DeviceIoShim, MissingDeviceIsFileNotFound) {
  TempDir dir{"norvaned-test"};
  // This directory is never created, so there is no socket to connect to, and the client sees the
  // same error as for an unknown device name.
  setenv("NORVANE_RUN_DIR", (dir.path() + "/none").c_str(), 1);
  EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileW(kControlWin32Name, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileW(u"\\\\.\\Other", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  // Starts at 7 so that the 0 expected below shows the count being written even when the call
  // fails.
  uint32_t returned = 7;
  EXPECT_FALSE(DeviceIoControl(INVALID_HANDLE_VALUE, IOCTL_QUERY_DRIVER_VERSION, nullptr, 0, nullptr, 0,
                               &returned, nullptr));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_EQ(0u, returned);
}

TEST(DriverEntry, ServiceStartValueAndAllocationFailure) {
  TempDir dir{"norvaned-test"};
  setenv("NORVANE_REGISTRY_ROOT", (dir.path() + "/registry").c_str(), 1);
  constexpr char16_t kKey[] = u"SYSTEM\\CurrentControlSet\\Services\\norvane";
  registry::RegKey key;
  ASSERT_EQ(ERROR_SUCCESS, registry::RegKey::Create(registry::Hive::LocalMachine, kKey,
                                                    registry::Access::Write, key));
  // Start value 3 loads the driver in its ordinary way, and 0 as a boot driver, which is also when
  // it registers an add-device routine.
  for (uint32_t start : {3u, 0u}) {
    ASSERT_EQ(ERROR_SUCCESS, key.SetDword(u"Start", start));
    kio::DriverObject driver{u"\\Driver\\norvane"};
    ASSERT_EQ(STATUS_SUCCESS, DriverEntry(&driver, kKey));
    EXPECT_EQ(start == 0, Driver().bootFilterMode);
    EXPECT_EQ(start == 0, driver.addDevice != nullptr);
    // No disk is ever handed to the filter here, so none is attached.
    auto irp = kio::IoAllocateIrp();
    Bytes status(boot_drive_status::kSize, 0xA5);
    // The request is built by hand and handed straight to the driver's device, since no server
    // runs in this test. The output length comes first in the initializer, then the input length.
    irp->stack.majorFunction = kio::IRP_MJ_DEVICE_CONTROL;
    irp->stack.deviceIoControl = {uint32_t(status.size()), 0, IOCTL_QUERY_BOOT_STATUS};
    // The driver writes its answer into this buffer. The 0xA5 filler makes sure that the 0 checked
    // below was written and not just left there.
    irp->systemBuffer = status.data();
    kio::IoCallDriver(driver.deviceObject, irp.get());
    EXPECT_EQ(STATUS_SUCCESS, irp->ioStatus.status);
    EXPECT_EQ(0u, LoadLe32(&status[boot_drive_status::kFilterAttached]));
    // Unloading ends each round, so the next DriverEntry can create its device and link under the
    // same names again.
    driver.driverUnload(&driver);
  }
  // The value's buffer is the only allocation: without it the driver does
  // not load, and leaves nothing behind.
  kio::DriverObject driver{u"\\Driver\\norvane"};
  // 1 makes the next pool allocation fail and 0 turns the failures off again, which is done before
  // anything else can need the pool.
  kio::FailPoolAllocationAt(1);
  EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, DriverEntry(&driver, kKey));
  kio::FailPoolAllocationAt(0);
  EXPECT_EQ(nullptr, driver.deviceObject);
  EXPECT_TRUE(kio::PoolUsageAll().empty());
  std::u16string target;
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, kio::QuerySymbolicLink(kControlLinkName, target));
}

TEST(DriverUnloadDeathTest, BootDriveKeysStillLoadedStopTheSystem) {
  // In this style the child starts the test program afresh instead of going on from a bare fork,
  // which matters if earlier tests have left threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir{"norvaned-test"};
  setenv("NORVANE_REGISTRY_ROOT", (dir.path() + "/registry").c_str(), 1);
  // The block runs in a child process. If the driver fails to load there, the child exits without
  // printing the bug check text, so the pattern does not match and the test fails.
  EXPECT_DEATH(
      {
        kio::DriverObject driver{u"\\Driver\\norvane"};
        if (!NT_SUCCESS(DriverEntry(&driver, u"SYSTEM\\CurrentControlSet\\Services\\norvane"))) std::exit(1);
        static FilterExtension bootDrive;
        bootDrive.driveMounted = 1;
        BootDrive().bootDrive = &bootDrive;
        driver.driverUnload(&driver);
      },
      "bug check 0x00000029 \\(0x101,");
}

// The norvaned program itself: single instance, and its socket goes with it.
class Daemon {
 public:
  // Starts the program with its standard output on a pipe, so FirstLine can wait for it to be
  // ready. If the pipe or the fork fails, `pid_` stays below 1 and the destructor sends no signal.
  Daemon(const std::string& runDir, const std::string& registryRoot,
         std::vector<std::string> args = {"--disk", "0=/nonexistent"}) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      setenv("NORVANE_RUN_DIR", runDir.c_str(), 1);
      setenv("NORVANE_REGISTRY_ROOT", registryRoot.c_str(), 1);
      setenv("NORVANE_PATH_MAP", (registryRoot + "/no-map.conf").c_str(), 1);
      // The program name is inserted before the pointers are collected, since inserting moves the
      // strings and would leave earlier pointers dangling.
      args.insert(args.begin(), "norvaned");
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(NORVANED_PATH, argv.data());
      // Reached only if execv failed. `_exit` keeps the child from going on as a second copy of
      // the test program.
      _exit(127);
    }
    // As long as the parent held this end too, FirstLine would never see the end of the output of
    // a daemon that exits without printing.
    close(out[1]);
    stdout_ = fdopen(out[0], "r");
  }
  ~Daemon() {
    // `exited_` keeps a signal from going to a process already waited for, whose id may by then
    // belong to another process.
    if (pid_ > 0 && !exited_) Stop();
    if (stdout_) fclose(stdout_);
  }
  // The first line the daemon prints ("norvaned: ready"), or "" at its end.
  std::string FirstLine() {
    char line[256] = {};
    return stdout_ && fgets(line, sizeof line, stdout_) ? std::string(line) : std::string();
  }
  // Gives the exit code, or 128 plus the signal number as a shell does: SIGKILL, which is 9, gives
  // 137. It may be called once per daemon, because the first call reaps the process.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  int Stop(int signal = SIGTERM) {
    kill(pid_, signal);
    return Wait();
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  FILE* stdout_ = nullptr;
};

TEST(NorvanedProgram, OneInstancePerSocketAndOnlyItsOwnSocketRemoved) {
  TempDir dir{"norvaned-test"};
  std::string runDir = dir.path() + "/run", socket = runDir + "/control";
  Daemon first(runDir, dir.path());
  ASSERT_EQ("norvaned: ready\n", first.FirstLine());
  // Set in this process as well, because the shim looks for the socket through the environment and
  // the daemon's copy was set only in its child.
  setenv("NORVANE_RUN_DIR", runDir.c_str(), 1);
  HANDLE h = CreateFileW(kControlWin32Name, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  Reply version = Call(h, IOCTL_QUERY_DRIVER_VERSION, {}, 4);
  ASSERT_TRUE(version.ok);
  EXPECT_EQ(1306u, LoadLe32(version.out.data()));
  struct stat st {};
  ASSERT_EQ(0, stat(socket.c_str(), &st));
  // Any user may connect; who may do what is decided for each request, as the administrator tests
  // show.
  EXPECT_EQ(0666u, st.st_mode & 0777);

  Daemon second(runDir, dir.path());
  // The second daemon ends without printing, so the read meets the end of the pipe. This also
  // waits until it has given up.
  EXPECT_EQ("", second.FirstLine());
  EXPECT_EQ(3, second.Wait());
  // The handle was opened before the second daemon came, so this shows that the first one kept its
  // clients.
  EXPECT_TRUE(Call(h, IOCTL_QUERY_DRIVER_VERSION, {}, 4).ok);
  CloseHandle(h);

  EXPECT_EQ(0, first.Stop());
  EXPECT_FALSE(fs::exists(socket));

  // A socket that is no longer the daemon's own stays where it is.
  Daemon third(runDir, dir.path());
  ASSERT_EQ("norvaned: ready\n", third.FirstLine());
  // The name is taken over by an ordinary file while the daemon runs. It must notice at its exit
  // that what lies there is not its socket.
  ASSERT_EQ(0, unlink(socket.c_str()));
  std::ofstream(socket) << "someone else's";
  EXPECT_EQ(0, third.Stop());
  EXPECT_TRUE(fs::exists(socket));
}

TEST(NorvanedProgram, AfterAKillTheNextDaemonMountsItsVolumeFolderAgain) {
  TempDir dir{"norvaned-test"};
  std::string runDir = dir.path() + "/run", volumes = runDir + "/volumes";
  struct stat st {}, parent {};
  {
    Daemon killed(runDir, dir.path());
    ASSERT_EQ("norvaned: ready\n", killed.FirstLine());
    // A killed process cannot clean up, and Stop has already waited for it, so the destructor at
    // the end of this block does nothing more than close the pipe.
    EXPECT_EQ(128 + SIGKILL, killed.Stop(SIGKILL));
  }
  // Its FUSE mount is left dead behind it.
  EXPECT_NE(0, stat(volumes.c_str(), &st));
  // This is what Linux reports for a FUSE mount whose serving process is gone, as opposed to
  // ENOENT for a folder that does not exist.
  EXPECT_EQ(ENOTCONN, errno);
  Daemon next(runDir, dir.path());
  ASSERT_EQ("norvaned: ready\n", next.FirstLine());
  ASSERT_EQ(0, stat(volumes.c_str(), &st));
  ASSERT_EQ(0, stat(runDir.c_str(), &parent));
  EXPECT_NE(parent.st_dev, st.st_dev);  // a live mount of its own
  EXPECT_TRUE(fs::is_empty(volumes));
  EXPECT_EQ(0, next.Stop());
  EXPECT_EQ(0, stat(volumes.c_str(), &st));
  // After a clean stop the folder is still there but lies on the same file system as its parent,
  // so the mount itself has been taken away.
  EXPECT_EQ(parent.st_dev, st.st_dev);
}

// Boot start: a filter on each named image, none on anything else; without
// loader arguments nothing is unlocked and the images stay as they were.
TEST(NorvanedProgram, BootStartFiltersTheNamedImagesOnly) {
  TempDir dir{"norvaned-test"};
  std::string runDir = dir.path() + "/run", image = dir.path() + "/disk.img";
  // The same root is handed to each daemon below, so the Start value written here is the one they
  // read.
  setenv("NORVANE_REGISTRY_ROOT", dir.path().c_str(), 1);
  {
    registry::RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, registry::RegKey::Create(registry::Hive::LocalMachine,
                                                      u"SYSTEM\\CurrentControlSet\\Services\\norvane",
                                                      registry::Access::Write, key));
    // Start value 0 is what puts the driver into its boot mode; without it no filter would be
    // attached in any of the cases.
    ASSERT_EQ(ERROR_SUCCESS, key.SetDword(u"Start", 0));
  }
  Bytes content(1 << 20);
  // `i * 7` repeats every 256 bytes, so the sector number is added to tell the sectors apart:
  // sector 0 begins with 0 and sector 1 with 1. A sector written to the wrong place would show.
  for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 7 + (i >> 9));
  std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());
  setenv("NORVANE_RUN_DIR", runDir.c_str(), 1);
  struct Case {
    std::vector<std::string> args;
    uint32_t attached;
  };
  // The regular file gets a filter, while the null device and an empty command line must leave the
  // daemon running with none.
  for (const Case& c : {Case{{"--disk", "0=" + image}, 1}, Case{{"--disk", "0=/dev/null"}, 0}, Case{{}, 0}}) {
    SCOPED_TRACE(c.args.empty() ? "no disks" : c.args[1]);
    Daemon daemon(runDir, dir.path(), c.args);
    ASSERT_EQ("norvaned: ready\n", daemon.FirstLine());
    HANDLE h = CreateFileW(kControlWin32Name, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    Reply status = Call(h, IOCTL_QUERY_BOOT_STATUS, {}, boot_drive_status::kSize);
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(c.attached, LoadLe32(&status.out[boot_drive_status::kFilterAttached]));
    EXPECT_EQ(0u, LoadLe32(&status.out[boot_drive_status::kKeysLoaded]));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, Call(h, IOCTL_QUERY_LOADER_VERSION, {}, 2).error);
    CloseHandle(h);
    // The daemon has to be gone before the next round, which uses the same run directory, and
    // before the image is read back below.
    EXPECT_EQ(0, daemon.Stop());
  }
  std::ifstream in(image, std::ios::binary);
  Bytes after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(after == content);
}

}  // namespace
}  // namespace Norvane::driver
