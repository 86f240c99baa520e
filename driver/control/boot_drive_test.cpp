// The boot-drive filter and the in-place conversion, in process: the driver
// in boot-filter mode over disk stacks of image files (kio's physical disks,
// or a disk double that can hold, log and cut writes), physical memory in a
// file, and driver/volume as the oracle of what the sectors must hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "driver/control/boot_drive.h"
#include "driver/control/control_device.h"
#include "driver/control/driver_state.h"
#include "driver/interface/control_interface.h"
#include "platform/byte_order.h"
#include "platform/kio/ioctl_codes.h"
#include "platform/kio/modules.h"
#include "platform/kio/mount_manager.h"
#include "platform/kio/physical_memory.h"
#include "platform/kio/pnp.h"
#include "platform/kio/pool.h"
#include "platform/registry.h"
#include "testing/support/loop_device.h"
#include "testing/support/test_support.h"

namespace Norvane::driver {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
namespace b = boot_drive_status;

constexpr char16_t kServiceKey[] = u"SYSTEM\\CurrentControlSet\\Services\\norvane";
constexpr uint64_t kDiskSize = 8 << 20;
// The area runs from 0x10000 to 0x30FFFF and the journal starts at 0x400000, so the two do not
// overlap.
constexpr uint64_t kAreaStart = 0x10000;
// Two full chunks of 0x140000 and a short one of 0x80000.
constexpr uint64_t kAreaSize = 3 << 20;
constexpr uint64_t kJournal = 4 << 20;
// Must equal the driver's kBootChunkSize; the expected chunk sizes and hold points below are built
// on it.
constexpr uint64_t kChunk = 0x140000;
constexpr char kPassword[] = "loader password";

// The structure starts zeroed, so the bytes behind the text are zero. The text must fit p.text;
// its length is not checked.
HeaderPassword Password(const std::string& text) {
  HeaderPassword p{};
  p.length = int32_t(text.size());
  std::memcpy(p.text, text.data(), text.size());
  return p;
}

// A xorshift generator: the same seed gives the same bytes in each run, so expected images can be
// rebuilt. The added 1 keeps seed 0 from starting at state zero, which xorshift would not leave.
Bytes Random(size_t n, uint32_t seed) {
  Bytes out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = uint8_t(x);
  }
  return out;
}

// Writes the highest byte first: 0x0500 with size 2 becomes 05 00. The loader's block, in
// contrast, is little-endian.
void PutBe(uint8_t* p, uint64_t v, int size) {
  for (int i = 0; i < size; ++i) p[i] = uint8_t(v >> (8 * (size - 1 - i)));
}

// A boot header as a preparing tool writes it: PBKDF2-RIPEMD-160 (1000
// iterations, the boot count) over the salt, bytes 64 to 511 under
// AES-256-XTS, both through OpenSSL.
Bytes WriteBootHeader(const std::string& password, uint64_t areaSize, uint64_t encrypted, uint32_t seed) {
  // The random fill supplies the 64-byte salt and stays in place wherever no field is written
  // below.
  Bytes area = Random(kHeaderAreaSize, seed);
  uint8_t* h = area.data();
  Bytes keys = Random(kKeyAreaSize, seed + 1);
  std::memset(h + 64, 0, 448);
  std::memcpy(h + 64, "NRVH", 4);
  PutBe(h + 68, 3, 2);
  PutBe(h + 70, 0x0500, 2);
  // The checksum covers the whole key area and is written before the encryption, so it ends up
  // inside the encrypted part.
  PutBe(h + 72, crc32(0, keys.data(), uInt(keys.size())), 4);
  PutBe(h + 76, 0x01D9A1B2C3D4E5F6ull, 8);
  PutBe(h + 84, 0x01D9A1B2C3D4E600ull, 8);
  // Three separate numbers: the size of the configured area, its start on the disk, and how much
  // of it is encrypted so far. The conversion tests watch the third one grow or shrink.
  PutBe(h + 100, areaSize, 8);
  PutBe(h + 108, kAreaStart, 8);
  PutBe(h + 116, encrypted, 8);
  std::memcpy(h + 256, keys.data(), keys.size());
  uint8_t key[64];
  // OpenSSL 3 ships RIPEMD-160 in its legacy provider. Loading a provider explicitly turns off the
  // automatic default one, so that is loaded as well. Being static, they are loaded once per
  // process.
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
  static EVP_MD* ripemd = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
  (void)legacy;
  (void)base;
  EXPECT_EQ(1, PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), h, 64, 1000, ripemd, sizeof key, key));
  // A zero tweak: the header is encrypted as data unit 0, wherever it lies on the disk.
  uint8_t iv[16] = {};
  int n = 0;
  EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(evp, EVP_aes_256_xts(), nullptr, key, iv);
  EVP_EncryptUpdate(evp, h + 64, &n, h + 64, 448);
  EVP_CIPHER_CTX_free(evp);
  return area;
}

// The master-key context of a header area (the oracle).
CryptoContextPtr Oracle(const Bytes& headerArea, const std::string& password = kPassword) {
  // The header must open with the password, as callers dereference the result. No header context
  // is asked for, since the master keys are all the comparisons need.
  CryptoContextPtr ctx;
  EXPECT_EQ(kMountSuccess, HeaderUnlock(true, std::span<const uint8_t, kHeaderAreaSize>(headerArea.data(),
                                                                                       kHeaderAreaSize),
                                        Password(password), &ctx, nullptr));
  return ctx;
}

void EncryptAt(Bytes& disk, uint64_t offset, uint64_t length, const VolumeCryptoContext& ctx) {
  // Sectors are numbered from the start of the disk, not of the area: offset 0x10000 is sector
  // 128. Offset and length must be multiples of 512.
  EncryptSectors(disk.data() + offset, offset / 512, length / 512, ctx);
}

// Reads the image file behind the driver's back, so it shows what lies on the disk and not what
// the filter returns. The file must hold kDiskSize bytes.
Bytes ReadFile(const std::string& path) {
  Bytes out(kDiskSize);
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(ssize_t(out.size()), pread(fd, out.data(), out.size(), 0));
  close(fd);
  return out;
}

void WriteFile(const std::string& path, const Bytes& data) {
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ASSERT_EQ(ssize_t(data.size()), write(fd, data.data(), data.size()));
  close(fd);
}

// A boot disk: its plaintext, and the image as the loader left it (the
// first `encrypted` bytes of the area encrypted).
struct BootDisk {
  uint64_t areaSize = 0;
  Bytes plain;
  Bytes image;
  Bytes header;
};

BootDisk MakeBootDisk(uint64_t encrypted, uint64_t areaSize = kAreaSize, uint32_t seed = 7) {
  // The power-cut tests make the same disk again and again.
  static std::map<std::tuple<uint64_t, uint64_t, uint32_t>, BootDisk> made;
  // The key includes each parameter that shapes the disk. Callers get a copy, so a test may change
  // its disk without spoiling the cached one.
  if (auto it = made.find({encrypted, areaSize, seed}); it != made.end()) return it->second;
  BootDisk& d = made[{encrypted, areaSize, seed}];
  d.areaSize = areaSize;
  d.plain = Random(kDiskSize, seed);
  // The header takes another seed than the plaintext, so salt and keys do not repeat the disk's
  // first bytes.
  d.header = WriteBootHeader(kPassword, areaSize, encrypted, seed + 100);
  // The header belongs to the plaintext too: it lies before the encrypted area, and the disk-wide
  // encryption does not touch it.
  std::memcpy(d.plain.data() + kBootHeaderOffset, d.header.data(), kHeaderAreaSize);
  // The journal starts empty.
  std::memset(d.plain.data() + kJournal, 0, 512);
  d.image = d.plain;
  if (encrypted) EncryptAt(d.image, kAreaStart, encrypted, *Oracle(d.header));
  return d;
}

// A disk double over an image file: it can log writes, hold the n-th write
// until released, and cut the power at write k (that write torn in half,
// every later one dropped while reported done).
class DiskDouble {
 public:
  struct Write {
    uint64_t offset;
    Bytes data;
  };

  // The device extension holds a pointer back to this object, through which the static Dispatch
  // finds its settings.
  explicit DiskDouble(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR);
    driver_.majorFunction.fill(Dispatch);
    EXPECT_EQ(STATUS_SUCCESS, kio::IoCreateDevice(&driver_, sizeof(DiskDouble*), u"", kio::FILE_DEVICE_DISK, 0,
                                                  false, &device_));
    *static_cast<DiskDouble**>(device_->deviceExtension) = this;
    device_->flags = kio::DO_DIRECT_IO | kio::DO_POWER_PAGABLE;
  }
  // The filter above must have been removed first, because it still calls this device. Tests run
  // RemoveAll before they reset the double.
  ~DiskDouble() {
    kio::IoDeleteDevice(device_);
    close(fd_);
  }
  kio::DeviceObject* device() const { return device_; }

  // Both settings count the same sequence of write requests, journal and header writes included.
  // They are to be set before the run they apply to.
  int cutAt = 0;    // 1-based; 0 never
  int holdAt = 0;   // 1-based; 0 never
  bool log = false;
  // Filled from whichever thread sends the write, without a lock, so tests read it after the run
  // has ended.
  std::vector<Write> writes;
  int Writes() const { return count_.load(); }
  // Returns once the write numbered holdAt has arrived, so the run must reach that many writes.
  void WaitUntilHeld() {
    while (!held_.load()) std::this_thread::sleep_for(1ms);
  }
  void Release() { release_.Set(); }

 private:
  static NTSTATUS Done(kio::Irp* irp, NTSTATUS status, uint64_t information) {
    irp->ioStatus = {status, information};
    kio::IoCompleteRequest(irp);
    return status;
  }
  static NTSTATUS Dispatch(kio::DeviceObject* device, kio::Irp* irp) {
    DiskDouble& d = **static_cast<DiskDouble**>(device->deviceExtension);
    const auto& rw = irp->stack.readWrite;
    switch (irp->stack.majorFunction) {
      case kio::IRP_MJ_READ:
        return Done(irp, pread(d.fd_, irp->userBuffer, rw.length, rw.byteOffset) == ssize_t(rw.length)
                             ? STATUS_SUCCESS
                             : STATUS_IO_DEVICE_ERROR,
                    rw.length);
      case kio::IRP_MJ_WRITE: {
        int n = ++d.count_;
        if (n == d.holdAt) {
          d.held_ = true;
          d.release_.Wait();
        }
        // Logs the data as sent, before a cut shortens it. The log therefore shows what the driver
        // asked for, not what the image received.
        if (d.log) d.writes.push_back({uint64_t(rw.byteOffset), Bytes(irp->userBuffer, irp->userBuffer + rw.length)});
        // With cutAt 3, writes 1 and 2 land whole, write 3 lands in its first half, and later ones
        // not at all. All of them report success, as a drive does whose cached writes are lost
        // with the power.
        uint32_t length = d.cutAt == 0 || n < d.cutAt ? rw.length : n == d.cutAt ? rw.length / 2 : 0;
        if (length && pwrite(d.fd_, irp->userBuffer, length, rw.byteOffset) != ssize_t(length))
          return Done(irp, STATUS_IO_DEVICE_ERROR, 0);
        return Done(irp, STATUS_SUCCESS, rw.length);
      }
      case kio::IRP_MJ_DEVICE_CONTROL:
        if (irp->stack.deviceIoControl.ioControlCode != kio::IOCTL_DISK_GET_LENGTH_INFO)
          return Done(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        StoreLe64(irp->systemBuffer, kDiskSize);
        return Done(irp, STATUS_SUCCESS, 8);
      default:
        // Flushes, power changes and device starts succeed without effect. BootDiskTransfer needs
        // the flush to succeed after each of its writes.
        return Done(irp, STATUS_SUCCESS, 0);
    }
  }

  int fd_ = -1;
  kio::DriverObject driver_{u"\\Driver\\DiskDouble"};
  kio::DeviceObject* device_ = nullptr;
  std::atomic<int> count_{0};
  std::atomic<bool> held_{false};
  kio::KEvent release_;
};

struct Reply {
  NTSTATUS status;
  Bytes out;
};

class BootFilter : public ::testing::Test {
 protected:
  // Registry, mount manager and memory file are in place before a test calls Load, which takes the
  // journal offset and the loader's block from them.
  void SetUp() override {
    setenv("NORVANE_REGISTRY_ROOT", (dir_.path() + "/registry").c_str(), 1);
    ASSERT_EQ(ERROR_SUCCESS, registry::RegKey::Create(registry::Hive::LocalMachine, kServiceKey,
                                                      registry::Access::Write, service_));
    ASSERT_EQ(ERROR_SUCCESS, service_.SetDword(u"Start", 0));
    ASSERT_EQ(ERROR_SUCCESS, service_.SetQword(u"BootJournalOffset", kJournal));
    ASSERT_EQ(STATUS_SUCCESS, kio::StartMountManager());
    memory_ = dir_.path() + "/memory";
    kio::SetPhysicalMemoryFile(memory_);
  }
  void TearDown() override {
    // Disks go before the driver that filters them. The pool check comes last, so a block that
    // removal and unload leave behind fails the test.
    RemoveAll();
    Unload();
    kio::SetPhysicalMemoryFile("");
    kio::StopMountManager();
    EXPECT_TRUE(kio::PoolUsageAll().empty()) << "pool blocks left after the test";
  }

  // The loader's page: its arguments at 0x10 and 32 bytes of key data at
  // 0x100.
  void PutLoaderArguments(const Bytes& header, const std::string& password = kPassword) {
    // The file stands for the page that holds the loader's block. The offsets are written out as
    // numbers, so a shift in loader_arguments shows up as a failed unlock.
    Bytes page(0x1000, 0);
    uint8_t* a = page.data() + 0x10;
    std::memcpy(a, loader_arguments::kSignatureBytes, 8);
    StoreLe16(a + 8, 0x0123);
    StoreLe16(a + 10, 0x100);
    StoreLe16(a + 12, 32);
    // The checksum of the 64 salt bytes is what ties the block to one disk; zlib computes it
    // independently of the driver.
    StoreLe32(a + 14, crc32(0, header.data(), 64));
    HeaderPassword p = Password(password);
    std::memcpy(a + 18, &p, sizeof p);
    // A non-zero pattern, so that a test can see the key data being wiped.
    std::memset(page.data() + 0x100, 0xEE, 32);
    WriteFile(memory_, page);
  }
  Bytes Memory() {
    Bytes page(0x1000);
    int fd = open(memory_.c_str(), O_RDONLY);
    EXPECT_EQ(ssize_t(page.size()), pread(fd, page.data(), page.size(), 0));
    close(fd);
    return page;
  }

  void Load() {
    // A failed load returns here and leaves loaded_ false, so Unload does not call the unload
    // routine of a driver that did not start.
    ASSERT_EQ(STATUS_SUCCESS, DriverEntry(&driver_, kServiceKey));
    loaded_ = true;
  }
  void Unload() {
    if (loaded_) driver_.driverUnload(&driver_);
    loaded_ = false;
  }

  // A stack over an image file through kio's physical disk.
  kio::DeviceObject* Attach(const std::string& path) {
    kio::DeviceObject* disk = nullptr;
    EXPECT_EQ(STATUS_SUCCESS, kio::CreatePhysicalDisk(path, &disk));
    // Adding and starting includes the unlock attempt, so a test can check IsBootDriveMounted as
    // soon as this returns.
    EXPECT_EQ(STATUS_SUCCESS, kio::PnpAddAndStart(&driver_, disk));
    physical_.push_back(disk);
    return disk;
  }
  // A stack over a disk double.
  kio::DeviceObject* Attach(DiskDouble& disk) {
    EXPECT_EQ(STATUS_SUCCESS, kio::PnpAddAndStart(&driver_, disk.device()));
    doubles_.push_back(disk.device());
    return disk.device();
  }
  void Remove(kio::DeviceObject* disk) {
    (void)kio::PnpRemove(disk);
    // Only disks made by CreatePhysicalDisk are deleted here; a double deletes its device in its
    // destructor. Erasing from the lists is also what ends the loops in RemoveAll.
    if (std::erase(physical_, disk)) kio::DeletePhysicalDisk(disk);
    std::erase(doubles_, disk);
  }
  void RemoveAll() {
    while (!physical_.empty()) Remove(physical_.back());
    while (!doubles_.empty()) Remove(doubles_.back());
  }

  NTSTATUS Transfer(kio::DeviceObject* disk, bool write, uint64_t offset, uint8_t* data, uint32_t length) {
    // Sent to the top of the stack, so the request passes through the filter. BootDiskTransfer, by
    // contrast, starts below it.
    return kio::SendTransfer(kio::IoGetAttachedDevice(disk), nullptr, write, int64_t(offset), data, length);
  }
  Bytes Read(kio::DeviceObject* disk, uint64_t offset, uint32_t length) {
    Bytes out(length);
    EXPECT_EQ(STATUS_SUCCESS, Transfer(disk, false, offset, out.data(), length));
    return out;
  }

  Reply Control(uint32_t code, const Bytes& in, uint32_t outSize, bool administrator = true) {
    Reply r;
    r.out = in;
    // Input and output share one buffer, which has to fit the larger of the two. What the driver
    // does not overwrite is still the input.
    r.out.resize(std::max<size_t>(in.size(), outSize));
    kio::Requester who = administrator ? kio::Requester::System() : kio::Requester{65534, 65534, {}, 0, false};
    // The requester applies to the control call below and ends with this scope.
    kio::RequesterScope scope(who);
    r.status = kio::SendDeviceControl(Driver().controlDevice, nullptr, code, r.out.data(), uint32_t(in.size()),
                                      outSize);
    return r;
  }
  Bytes Status() { return Control(IOCTL_QUERY_BOOT_STATUS, {}, b::kSize).out; }
  // Mode 1 encrypts and mode 2 decrypts. Success means that the run has begun, not that it has
  // finished.
  NTSTATUS Start(uint32_t mode, uint32_t wipe, bool administrator = true) {
    Bytes in(8);
    StoreLe32(in.data(), mode);
    StoreLe32(in.data() + 4, wipe);
    return Control(IOCTL_START_BOOT_ENCRYPTION, in, 0, administrator).status;
  }
  NTSTATUS RunToEnd(uint32_t mode, uint32_t wipe = 0) {
    NTSTATUS started = Start(mode, wipe);
    // A refused start is returned as it is, so a caller sees one status for both a refusal and a
    // run that failed.
    if (!NT_SUCCESS(started)) return started;
    while (IsBootEncryptionRunning()) std::this_thread::sleep_for(2ms);
    return LastBootEncryptionResult();
  }
  // The size encrypted so far, as the header on the image says.
  uint64_t HeaderProgress(const std::string& path) {
    // Takes the progress from the disk instead of the driver's state, since this is what the next
    // boot would find. It does not work once decryption has zeroed the header.
    Bytes image = ReadFile(path);
    Bytes area(image.begin() + kBootHeaderOffset, image.begin() + kBootHeaderOffset + kHeaderAreaSize);
    return Oracle(area)->encryptedAreaSize;
  }

  test::TempDir dir_{"boot-filter-test"};
  std::string memory_;
  registry::RegKey service_;
  kio::DriverObject driver_{u"\\Driver\\norvane"};
  bool loaded_ = false;
  std::vector<kio::DeviceObject*> physical_, doubles_;
};

TEST_F(BootFilter, WithoutLoaderArgumentsEveryDiskPassesThrough) {
  Load();
  std::string first = dir_.path() + "/disk0", second = dir_.path() + "/disk1";
  // The first disk carries a header that could be opened. Without a loader's block there is no
  // password, so it must be treated like the second.
  BootDisk disk = MakeBootDisk(kAreaSize);
  WriteFile(first, disk.image);
  WriteFile(second, Random(kDiskSize, 3));
  kio::DeviceObject* a = Attach(first);
  kio::DeviceObject* c = Attach(second);
  Bytes status = Status();
  EXPECT_EQ(1u, LoadLe32(&status[b::kFilterAttached]));
  EXPECT_EQ(0u, LoadLe16(&status[b::kLoaderVersion]));
  EXPECT_EQ(0u, LoadLe32(&status[b::kKeysLoaded]));
  // With no boot drive and no block, the queries are refused, while the status query above still
  // succeeds with zeros.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, Control(IOCTL_QUERY_LOADER_VERSION, {}, 2).status);
  EXPECT_EQ(STATUS_INVALID_PARAMETER, Control(IOCTL_QUERY_BOOT_VOLUME_INFO, {}, volume_properties::kSize).status);
  EXPECT_EQ(STATUS_INVALID_PARAMETER, Start(1, 0));
  // Nothing is converted: the encrypted area reads as it lies.
  EXPECT_EQ(Bytes(disk.image.begin() + kAreaStart, disk.image.begin() + kAreaStart + 4096),
            Read(a, kAreaStart, 4096));
  Bytes data = Random(8192, 9);
  ASSERT_EQ(STATUS_SUCCESS, Transfer(c, true, 65536, data.data(), 8192));
  Bytes written = ReadFile(second);
  EXPECT_EQ(data, Bytes(written.begin() + 65536, written.begin() + 65536 + 8192));
}

TEST_F(BootFilter, PhysicalDisksAreImagesAndLoopDevicesOnly) {
  kio::DeviceObject* disk = nullptr;
  // A character device and a directory are both refused; only the loop device below is accepted.
  EXPECT_EQ(STATUS_ACCESS_DENIED, kio::CreatePhysicalDisk("/dev/null", &disk));
  EXPECT_FALSE(NT_SUCCESS(kio::CreatePhysicalDisk(dir_.path(), &disk)));
  std::string image = test::MakePartitionedImage(dir_.path() + "/loop.img");
  test::LoopDevice loop(image);
  if (loop.device().empty()) GTEST_SKIP() << "no loop devices here";
  ASSERT_EQ(STATUS_SUCCESS, kio::CreatePhysicalDisk(loop.device(), &disk));
  kio::DeletePhysicalDisk(disk);
}

TEST_F(BootFilter, BootDriveFoundBySaltCrcAndConvertedInItsAreaOnly) {
  // Less than the 3 MiB area, so that the end of the encrypted part lies inside the configured
  // area and both can be told apart.
  constexpr uint64_t kEncrypted = 2 << 20;
  BootDisk disk = MakeBootDisk(kEncrypted);
  PutLoaderArguments(disk.header);
  Load();
  // The block is copied and wiped at once; the password stays until a disk
  // matches.
  Bytes memory = Memory();
  EXPECT_EQ(Bytes(90, 0), Bytes(memory.begin() + 0x10, memory.begin() + 0x10 + 90));
  std::string other = dir_.path() + "/other", boot = dir_.path() + "/boot";
  // Another seed gives another salt, so the checksum does not match and the password is not tried
  // on this disk.
  WriteFile(other, MakeBootDisk(kAreaSize, kAreaSize, 21).image);
  WriteFile(boot, disk.image);
  kio::DeviceObject* o = Attach(other);
  EXPECT_FALSE(IsBootDriveMounted());
  kio::DeviceObject* d = Attach(boot);
  ASSERT_TRUE(IsBootDriveMounted());
  kio::PnpBootDevicesStarted(&driver_);
  memory = Memory();
  EXPECT_EQ(Bytes(32, 0), Bytes(memory.begin() + 0x100, memory.begin() + 0x120)) << "key data wiped";
  // The wipe clears bytes inside the block without replacing it; the 72 bytes from offset 18 are
  // the password.
  const uint8_t* args = BootDrive().loaderArguments.data();
  EXPECT_EQ(Bytes(72, 0), Bytes(args + 18, args + 90)) << "password wiped";

  Bytes status = Status();
  EXPECT_EQ(0x0123u, LoadLe16(&status[b::kLoaderVersion]));
  EXPECT_EQ(1u, LoadLe32(&status[b::kKeysLoaded]));
  EXPECT_EQ(1u, LoadLe32(&status[b::kHeaderPresent]));
  EXPECT_EQ(1u, LoadLe32(&status[b::kHasEncryptedArea]));
  EXPECT_EQ(kDiskSize, LoadLe64(&status[b::kDriveLength]));
  EXPECT_EQ(kAreaStart, LoadLe64(&status[b::kConfiguredFirst]));
  EXPECT_EQ(kAreaStart + kAreaSize - 1, LoadLe64(&status[b::kConfiguredLast]));
  EXPECT_EQ(kAreaStart, LoadLe64(&status[b::kCurrentFirst]));
  // The current end follows the 2 MiB encrypted so far (0x20FFFF), the configured end the whole
  // area (0x30FFFF).
  EXPECT_EQ(kAreaStart + kEncrypted - 1, LoadLe64(&status[b::kCurrentLast]));
  EXPECT_EQ(uint32_t(crc32(0, disk.header.data(), 64)), LoadLe32(&status[b::kSaltCrc]));
  Reply version = Control(IOCTL_QUERY_LOADER_VERSION, {}, 2);
  EXPECT_EQ(STATUS_SUCCESS, version.status);
  EXPECT_EQ(0x0123u, LoadLe16(version.out.data()));
  Reply name = Control(IOCTL_QUERY_BOOT_CIPHER_NAME, {}, kBootCipherNameSize);
  EXPECT_EQ(STATUS_SUCCESS, name.status);
  EXPECT_STREQ("AES", reinterpret_cast<const char*>(name.out.data()));
  EXPECT_EQ(1u, LoadLe32(Control(IOCTL_QUERY_ANY_MOUNTED, {}, 4).out.data()));

  // Reads across the current area's end: plaintext on both sides.
  uint64_t across = kAreaStart + kEncrypted - 0x30000;
  // The read starts at 0x1E0000 and the encrypted part ends before 0x210000, so the first 0x30000
  // bytes need decrypting and the other 0x30000 are passed as they lie.
  EXPECT_EQ(Bytes(disk.plain.begin() + across, disk.plain.begin() + across + 0x60000), Read(d, across, 0x60000));
  // A write across it lands encrypted inside and plain outside.
  Bytes data = Random(0x60000, 5);
  ASSERT_EQ(STATUS_SUCCESS, Transfer(d, true, across, data.data(), uint32_t(data.size())));
  // The expected image is built from the old one: the new data goes in plain, then its first half
  // is encrypted at its place on the disk. Comparing the whole image also catches a stray write
  // elsewhere.
  Bytes expected = disk.image;
  std::memcpy(expected.data() + across, data.data(), data.size());
  EncryptAt(expected, across, 0x30000, *Oracle(disk.header));
  EXPECT_TRUE(ReadFile(boot) == expected);
  Reply properties = Control(IOCTL_QUERY_BOOT_VOLUME_INFO, {}, volume_properties::kSize);
  EXPECT_EQ(STATUS_SUCCESS, properties.status);
  EXPECT_EQ(kAreaSize, LoadLe64(&properties.out[volume_properties::kVolumeSize]));
  // The counters hold the one write and the one read above, each counted in full across the
  // boundary. The unlock's own reads go below the queue and do not appear.
  EXPECT_EQ(0x60000u, LoadLe64(&properties.out[volume_properties::kBytesWritten]));
  EXPECT_EQ(0x60000u, LoadLe64(&properties.out[volume_properties::kBytesRead]));
  // The other disk passes through untouched.
  Bytes otherImage = ReadFile(other);
  EXPECT_EQ(Bytes(otherImage.begin() + kAreaStart, otherImage.begin() + kAreaStart + 4096), Read(o, kAreaStart, 4096));

  // Removal releases the keys and the boot drive.
  Remove(d);
  EXPECT_FALSE(IsBootDriveMounted());
  status = Status();
  EXPECT_EQ(0u, LoadLe32(&status[b::kKeysLoaded]));
  // Without a boot drive FillBootStatus leaves the drive's fields zero, so the old length is not
  // shown.
  EXPECT_EQ(0u, LoadLe64(&status[b::kDriveLength]));
}

TEST_F(BootFilter, NothingEncryptedYetMeansNoArea) {
  BootDisk disk = MakeBootDisk(0);
  PutLoaderArguments(disk.header);
  Load();
  std::string boot = dir_.path() + "/boot";
  WriteFile(boot, disk.image);
  kio::DeviceObject* d = Attach(boot);
  // The header opens although nothing is encrypted, so the drive counts as mounted while the
  // current area stays empty.
  ASSERT_TRUE(IsBootDriveMounted());
  Bytes status = Status();
  EXPECT_EQ(0u, LoadLe32(&status[b::kHasEncryptedArea]));
  EXPECT_EQ(Bytes(disk.plain.begin() + kAreaStart, disk.plain.begin() + kAreaStart + 8192), Read(d, kAreaStart, 8192));
}

TEST_F(BootFilter, WrongPasswordLeavesAPassThroughFilterAndTheCopyGoesOnceAllDisksStarted) {
  BootDisk disk = MakeBootDisk(kAreaSize);
  PutLoaderArguments(disk.header, "not the password");
  Load();
  std::string boot = dir_.path() + "/boot";
  WriteFile(boot, disk.image);
  kio::DeviceObject* d = Attach(boot);
  EXPECT_FALSE(IsBootDriveMounted());
  // The ciphertext comes back as it lies: the queue runs, but has no keys and no area.
  EXPECT_EQ(Bytes(disk.image.begin() + kAreaStart, disk.image.begin() + kAreaStart + 4096), Read(d, kAreaStart, 4096));
  const uint8_t* args = BootDrive().loaderArguments.data();
  // A failed attempt keeps the password, since a disk started later may be the right one. After
  // the boot devices have started there is none to wait for, and it is wiped.
  EXPECT_NE(Bytes(72, 0), Bytes(args + 18, args + 90));
  kio::PnpBootDevicesStarted(&driver_);
  EXPECT_EQ(Bytes(72, 0), Bytes(args + 18, args + 90));
}

TEST_F(BootFilter, DumpFilesAndUnhookedHibernationAreRefusedAndShutdownTakesTheKeys) {
  BootDisk disk = MakeBootDisk(kAreaSize);
  PutLoaderArguments(disk.header);
  Load();
  std::string boot = dir_.path() + "/boot";
  WriteFile(boot, disk.image);
  kio::DeviceObject* d = Attach(boot);
  EXPECT_EQ(STATUS_UNSUCCESSFUL, kio::PnpUsageNotification(d, kio::DeviceUsageTypeDumpFile, true));
  // This fixture loads no module entry for the driver itself, so the hook is not installed and
  // hibernation is refused.
  EXPECT_EQ(STATUS_UNSUCCESSFUL, kio::PnpUsageNotification(d, kio::DeviceUsageTypeHibernation, true));
  EXPECT_EQ(STATUS_UNSUCCESSFUL, kio::PnpUsageNotification(d, kio::DeviceUsageTypeHibernation, true));
  // Ending a use is let through even where starting it was refused, and does not count as a
  // refusal. The dump-file refusal is not counted either, which leaves 2.
  EXPECT_EQ(STATUS_SUCCESS, kio::PnpUsageNotification(d, kio::DeviceUsageTypeHibernation, false));
  EXPECT_EQ(STATUS_SUCCESS, kio::PnpUsageNotification(d, kio::DeviceUsageTypePaging, true));
  EXPECT_EQ(2u, LoadLe32(&Status()[b::kHibernationRefused]));
  // A sleeping power-down keeps the keys: the shutdown request has not arrived yet.
  EXPECT_EQ(STATUS_SUCCESS, kio::PowerSetDevice(d, kio::PowerDeviceD3, kio::PowerActionSleep));
  EXPECT_TRUE(IsBootDriveMounted());
  // After the shutdown request, the power-down takes the keys.
  auto shutdown = kio::IoAllocateIrp();
  shutdown->stack.majorFunction = kio::IRP_MJ_SHUTDOWN;
  kio::IoCallDriver(Driver().controlDevice, shutdown.get());
  EXPECT_EQ(STATUS_SUCCESS, shutdown->ioStatus.status);
  EXPECT_EQ(STATUS_SUCCESS, kio::PowerSetDevice(d, kio::PowerDeviceD3, kio::PowerActionShutdown));
  EXPECT_FALSE(IsBootDriveMounted());
}

// A hibernation driver of the test: its entry keeps the context, its write
// routine keeps what it was given.
struct FakeDumpDriver {
  // Shared by the tests of the process, so the fixture clears it in SetUp.
  static inline std::vector<std::pair<int64_t, Bytes>> writes;
  static NTSTATUS Entry(void*, kio::DumpInitializationContext*) { return STATUS_SUCCESS; }
  static NTSTATUS Write(int64_t* offset, kio::Mdl* mdl) {
    // Copies the bytes at the time of the call, because the buffer behind the list may be reused
    // once the hook returns.
    writes.emplace_back(*offset, Bytes(mdl->mappedSystemVa, mdl->mappedSystemVa + mdl->byteCount));
    return STATUS_SUCCESS;
  }
};

class HibernationHook : public BootFilter {
 protected:
  void SetUp() override {
    BootFilter::SetUp();
    // The driver's own module has to be known before the disk is attached: the hook is installed
    // during the unlock, and only when this entry is found.
    kio::LoadKernelModule(self_);
    disk_ = MakeBootDisk(kEncrypted);
    PutLoaderArguments(disk_.header);
    Load();
    std::string boot = dir_.path() + "/boot";
    WriteFile(boot, disk_.image);
    disk = Attach(boot);
    FakeDumpDriver::writes.clear();
  }
  void TearDown() override {
    // The loaded modules are members of this fixture, so they are unregistered before the fixture
    // is destroyed.
    for (auto& m : modules_) kio::UnloadKernelModule(*m);
    kio::UnloadKernelModule(self_);
    BootFilter::TearDown();
  }
  kio::LoadedModule& LoadModule(const std::u16string& name) {
    modules_.push_back(std::make_unique<kio::LoadedModule>());
    kio::LoadedModule& m = *modules_.back();
    // Each module gets a base of its own, the first at 0x21000, clear of the driver's entry at
    // 0x10000.
    m.base = 0x20000 + 0x1000 * modules_.size();
    m.baseName = name;
    m.entryPoint = FakeDumpDriver::Entry;
    // The entry point is set before the module is announced, because loading is the moment at
    // which the hook replaces it.
    kio::LoadKernelModule(m);
    return m;
  }
  // The hooked hibernation driver's context, its partition at 1 MiB.
  kio::DumpInitializationContext HookedContext() {
    kio::LoadedModule& m = LoadModule(u"hiber_diskdump.sys");
    kio::DumpInitializationContext context;
    context.writeRoutine = FakeDumpDriver::Write;
    context.partitionOffset = kPartition;
    // Goes through the replaced entry point, which swaps the write routine in the context for the
    // encrypting one.
    EXPECT_EQ(STATUS_SUCCESS, m.entryPoint(nullptr, &context));
    return context;
  }

  static constexpr uint64_t kEncrypted = 2 << 20;
  static constexpr int64_t kPartition = 1 << 20;
  kio::LoadedModule self_{0x10000, u"norvane.sys"};
  std::vector<std::unique_ptr<kio::LoadedModule>> modules_;
  BootDisk disk_;
  kio::DeviceObject* disk = nullptr;
};

TEST_F(HibernationHook, HibernationModulesAreHookedAndTheirWritesEncrypted) {
  EXPECT_EQ(STATUS_SUCCESS, kio::PnpUsageNotification(disk, kio::DeviceUsageTypeHibernation, true));
  // The hook covers hibernation only; dump files stay refused with it.
  EXPECT_EQ(STATUS_UNSUCCESSFUL, kio::PnpUsageNotification(disk, kio::DeviceUsageTypeDumpFile, true));
  struct Case {
    std::u16string name;
    bool hooked;
  };
  // The prefix is matched as "hiber_" in the three spellings listed as hooked, not in mixed case
  // such as "hIBER_". The two dumpfve modules carry the prefix and are still left out.
  for (const Case& c : {Case{u"hiber_dumpfve.sys", false}, Case{u"hiber_dumpfvex.sys", false},
                        Case{u"hiber_diskdump.sys", true}, Case{u"HIBER_STORPORT.SYS", true}, Case{u"Hiber_", true},
                        Case{u"hiberx.sys", false}, Case{u"hiber", false}, Case{u"hIBER_x.sys", false}}) {
    kio::LoadedModule& m = LoadModule(c.name);
    EXPECT_EQ(c.hooked, m.entryPoint != FakeDumpDriver::Entry) << std::string(c.name.begin(), c.name.end());
  }

  kio::DumpInitializationContext context = HookedContext();
  ASSERT_NE(context.writeRoutine, FakeDumpDriver::Write);
  // A transfer across the current area's end: encrypted inside, plain
  // beyond; the caller's buffer stays as it was.
  uint64_t diskOffset = kAreaStart + kEncrypted - 0x8000;
  Bytes data = Random(0x10000, 11);
  Bytes given = data;
  kio::Mdl mdl;
  kio::MmBuildMdlForNonPagedPool(mdl, given.data(), uint32_t(given.size()));
  // The routine takes offsets from the partition's start: disk offset 0x208000 less the
  // partition's 0x100000 gives 0x108000. The hook has to add it back to find the sector number and
  // the area.
  int64_t offset = int64_t(diskOffset) - kPartition;
  ASSERT_EQ(STATUS_SUCCESS, context.writeRoutine(&offset, &mdl));
  ASSERT_EQ(1u, FakeDumpDriver::writes.size());
  Bytes expected = disk_.plain;
  std::memcpy(expected.data() + diskOffset, data.data(), data.size());
  EncryptAt(expected, diskOffset, 0x8000, *Oracle(disk_.header));
  EXPECT_EQ(Bytes(expected.begin() + diskOffset, expected.begin() + diskOffset + 0x10000),
            FakeDumpDriver::writes[0].second);
  EXPECT_EQ(offset, FakeDumpDriver::writes[0].first);
  // The hook must encrypt a copy, since the memory being written still belongs to the system.
  EXPECT_EQ(data, given);
  // Outside the area the transfer goes on as it came.
  offset = int64_t(kAreaStart + kEncrypted) - kPartition;
  // This offset is the first byte past the encrypted part, so the check also catches an end that
  // is off by one sector.
  ASSERT_EQ(STATUS_SUCCESS, context.writeRoutine(&offset, &mdl));
  EXPECT_EQ(data, FakeDumpDriver::writes[1].second);
}

TEST_F(HibernationHook, InconsistenciesStopTheSystem) {
  // The threadsafe style runs the test binary anew for each death check, because a plain fork
  // would carry over one thread of a driver that has several.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kio::DumpInitializationContext context = HookedContext();
  // 0x20200 is 257 whole sectors, so it is the size and not the alignment that stops the system.
  Bytes big(0x20200);
  kio::Mdl mdl;
  kio::MmBuildMdlForNonPagedPool(mdl, big.data(), uint32_t(big.size()));
  int64_t offset = 0;
  EXPECT_DEATH((void)context.writeRoutine(&offset, &mdl), "bug check 0x00000029 \\(0x402,");
  kio::MmBuildMdlForNonPagedPool(mdl, big.data(), 4096);
  // With a length that is accepted, an offset that is no multiple of 512 is now the one thing
  // wrong.
  offset = 100;
  EXPECT_DEATH((void)context.writeRoutine(&offset, &mdl), "bug check 0x00000029 \\(0x402,");
  kio::LoadedModule& m = LoadModule(u"hiber_second.sys");
  EXPECT_DEATH(
      {
        BootDrive().running = true;
        (void)m.entryPoint(nullptr, &context);
      },
      "bug check 0x00000029 \\(0x401,");
}

// The conversion over a disk double.
class BootConversion : public BootFilter {
 protected:
  // The image is written before the double opens it, and the loader's block before Load takes it.
  // Calling this again needs the earlier disks removed and the driver unloaded.
  void Prepare(uint64_t encrypted, uint64_t areaSize = kAreaSize) {
    disk_ = MakeBootDisk(encrypted, areaSize);
    path_ = dir_.path() + "/boot";
    WriteFile(path_, disk_.image);
    PutLoaderArguments(disk_.header);
    Load();
    double_ = std::make_unique<DiskDouble>(path_);
    stack_ = Attach(*double_);
    ASSERT_TRUE(IsBootDriveMounted());
  }
  void TearDown() override {
    // A held write is let go first: the abort waits for the worker, which would otherwise sit in
    // that write. The double is destroyed after its stack is gone.
    if (double_) double_->Release();
    (void)AbortBootEncryption();
    RemoveAll();
    double_.reset();
    BootFilter::TearDown();
  }
  Bytes Area(const Bytes& image) {
    return Bytes(image.begin() + kAreaStart, image.begin() + kAreaStart + disk_.areaSize);
  }
  Bytes EncryptedPlain(uint64_t length) {
    static std::map<std::pair<uint64_t, uint64_t>, Bytes> made;
    // Length and area size suffice as the key, because Prepare uses the default seed, and with it
    // the plaintext and the master keys are the same for each disk.
    if (auto it = made.find({length, disk_.areaSize}); it != made.end()) return it->second;
    Bytes out = disk_.plain;
    EncryptAt(out, kAreaStart, length, *Oracle(disk_.header));
    return made[{length, disk_.areaSize}] = Area(out);
  }

  BootDisk disk_;
  std::string path_;
  std::unique_ptr<DiskDouble> double_;
  kio::DeviceObject* stack_ = nullptr;
};

TEST_F(BootConversion, StartIsRefused) {
  Prepare(0);
  EXPECT_EQ(STATUS_ACCESS_DENIED, Start(1, 0, false));
  // A wipe algorithm of 100 is not accepted, and the start is refused before anything runs.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, Start(1, 100));
  ASSERT_EQ(ERROR_SUCCESS, service_.DeleteValue(u"BootJournalOffset"));
  RemoveAll();
  Unload();
  // The block is needed again because the first load wiped it from memory. The reload makes the
  // driver notice the deleted journal value.
  PutLoaderArguments(disk_.header);
  Load();
  Attach(*double_);
  EXPECT_EQ(STATUS_INVALID_PARAMETER, Start(1, 0)) << "no journal";
  EXPECT_FALSE(IsBootEncryptionRunning());
}

TEST_F(BootConversion, AHeaderWithoutAnAreaLeavesNothingToEncrypt) {
  Prepare(0, 0);
  double_->log = true;
  // The area's size is zero, so there is no chunk to convert. The run fails and leaves the disk
  // unwritten.
  EXPECT_EQ(STATUS_UNSUCCESSFUL, RunToEnd(1));
  EXPECT_TRUE(double_->writes.empty());
}

TEST_F(BootConversion, EncryptsThreeMebibytesInThreeChunksWithTheHeaderPerChunk) {
  Prepare(0);
  double_->log = true;
  ASSERT_EQ(STATUS_SUCCESS, RunToEnd(1));
  std::vector<uint64_t> chunks;
  int headers = 0;
  for (auto& w : double_->writes) {
    // Sorts the log by offset: writes inside the area are chunks, those at the header's place are
    // progress updates, and the journal's are left aside.
    if (w.offset >= kAreaStart && w.offset < kAreaStart + kAreaSize) chunks.push_back(w.data.size());
    headers += w.offset == kBootHeaderOffset;
  }
  EXPECT_EQ((std::vector<uint64_t>{kChunk, kChunk, kAreaSize - 2 * kChunk}), chunks);
  EXPECT_EQ(3, headers);
  Bytes image = ReadFile(path_);
  EXPECT_TRUE(Area(image) == EncryptedPlain(kAreaSize));
  // The progress is checked in the header on the image, besides the data, because the next boot
  // relies on the header to know where the encrypted part ends.
  EXPECT_EQ(kAreaSize, HeaderProgress(path_));
  EXPECT_EQ(Bytes(512, 0), Bytes(image.begin() + kJournal, image.begin() + kJournal + 512)) << "journal cleared";
  EXPECT_EQ(Bytes(disk_.plain.begin() + kAreaStart, disk_.plain.begin() + kAreaStart + kAreaSize),
            Read(stack_, kAreaStart, uint32_t(kAreaSize)));
  // A second run has nothing to do.
  double_->writes.clear();
  // The area is already encrypted to its end, so a further run fails without writing instead of
  // encrypting the data twice.
  EXPECT_EQ(STATUS_UNSUCCESSFUL, RunToEnd(1));
  EXPECT_TRUE(double_->writes.empty());
}

TEST_F(BootConversion, WipeThreeHundredWritesZerosOnesRandomThenCiphertext) {
  Prepare(0);
  double_->log = true;
  ASSERT_EQ(STATUS_SUCCESS, RunToEnd(1, 300));
  std::vector<Bytes> atFirst;
  for (auto& w : double_->writes)
    if (w.offset == kAreaStart) atFirst.push_back(w.data);
  // Matching the exact start of the area picks out the first chunk: three wipe passes, then the
  // ciphertext.
  ASSERT_EQ(4u, atFirst.size());
  EXPECT_EQ(Bytes(kChunk, 0), atFirst[0]);
  EXPECT_EQ(Bytes(kChunk, 0xFF), atFirst[1]);
  Bytes cipher = EncryptedPlain(kChunk);
  // EncryptedPlain returns the whole area, so it is cut to the first chunk for the comparison.
  cipher.resize(kChunk);
  EXPECT_NE(atFirst[2], cipher);
  EXPECT_NE(atFirst[2][0], atFirst[2][1000]);
  EXPECT_EQ(cipher, atFirst[3]);
}

TEST_F(BootConversion, AbortKeepsTheLastFinishedChunk) {
  Prepare(0);
  // Each chunk writes journal, chunk, header, journal: hold chunk 2's journal.
  double_->holdAt = 5;
  ASSERT_EQ(STATUS_SUCCESS, Start(1, 0));
  // From here the worker sits in the fifth write, so the queries below see a run that cannot end
  // under them.
  double_->WaitUntilHeld();
  EXPECT_EQ(1u, LoadLe32(&Status()[b::kEncryptionRunning]));
  EXPECT_EQ(1u, LoadLe32(&Status()[b::kEncryptionMode]));
  EXPECT_EQ(STATUS_INVALID_PARAMETER, Start(1, 0)) << "a second start";
  // The abort returns after the run has stopped, and the run is stuck in the held write, so it
  // needs a thread of its own.
  std::thread abort([&] { EXPECT_EQ(STATUS_SUCCESS, Control(IOCTL_ABORT_BOOT_ENCRYPTION, {}, 0).status); });
  while (!BootDrive().abort.load()) std::this_thread::sleep_for(1ms);
  // Released after the abort flag is seen. Earlier, the worker might go on to the third chunk
  // before the abort arrives.
  double_->Release();
  abort.join();
  EXPECT_FALSE(IsBootEncryptionRunning());
  EXPECT_EQ(STATUS_SUCCESS, Control(IOCTL_QUERY_BOOT_RESULT, {}, 0).status);
  // The chunk in progress is finished before the run stops, so two chunks count and not one. An
  // aborted run reports success.
  EXPECT_EQ(2 * kChunk, HeaderProgress(path_));
  Bytes area = Area(ReadFile(path_));
  Bytes expected = EncryptedPlain(2 * kChunk);
  EXPECT_TRUE(area == expected);
  EXPECT_EQ(kAreaStart + 2 * kChunk - 1, LoadLe64(&Status()[b::kCurrentLast]));
}

TEST_F(BootConversion, HibernationPowerDownAbortsARun) {
  Prepare(0);
  // The second write is the first chunk itself; that chunk is still completed, which is why one
  // chunk shows in the header at the end.
  double_->holdAt = 2;
  ASSERT_EQ(STATUS_SUCCESS, Start(1, 0));
  double_->WaitUntilHeld();
  // The power request waits inside the filter until the conversion has stopped, so it runs beside
  // the thread that releases the write.
  std::thread power([&] {
    EXPECT_EQ(STATUS_SUCCESS, kio::PowerSetDevice(stack_, kio::PowerDeviceD3, kio::PowerActionHibernate));
  });
  while (!BootDrive().abort.load()) std::this_thread::sleep_for(1ms);
  double_->Release();
  power.join();
  EXPECT_FALSE(IsBootEncryptionRunning());
  EXPECT_EQ(STATUS_SUCCESS, LastBootEncryptionResult());
  EXPECT_EQ(kChunk, HeaderProgress(path_));
}

TEST_F(BootConversion, DecryptingToTheEndZeroesTheHeaderAndReleasesTheKeys) {
  Prepare(kAreaSize);
  ASSERT_EQ(STATUS_SUCCESS, RunToEnd(2));
  Bytes image = ReadFile(path_);
  // With nothing left encrypted, a remaining header would have the next boot unlock a plain disk.
  EXPECT_EQ(Bytes(kHeaderAreaSize, 0),
            Bytes(image.begin() + kBootHeaderOffset, image.begin() + kBootHeaderOffset + kHeaderAreaSize));
  EXPECT_TRUE(Area(image) == Area(disk_.plain));
  EXPECT_FALSE(IsBootDriveMounted());
  Bytes status = Status();
  EXPECT_EQ(0u, LoadLe32(&status[b::kHeaderPresent]));
  EXPECT_EQ(0u, LoadLe32(&status[b::kHasEncryptedArea]));
}

TEST_F(BootConversion, RefreshWithAWrongPasswordFailsTheNextRun) {
  Prepare(0);
  HeaderPassword right = Password(kPassword), wrong = Password("wrong");
  // 72 bytes are the whole password structure. The driver returns them zeroed both when the
  // password fits and when it does not.
  Bytes in(72);
  std::memcpy(in.data(), &right, 72);
  EXPECT_EQ(STATUS_ACCESS_DENIED, Control(IOCTL_REFRESH_BOOT_HEADER, in, 0, false).status);
  Reply ok = Control(IOCTL_REFRESH_BOOT_HEADER, in, 0);
  EXPECT_EQ(STATUS_SUCCESS, ok.status);
  EXPECT_EQ(Bytes(72, 0), ok.out);
  std::memcpy(in.data(), &wrong, 72);
  Reply bad = Control(IOCTL_REFRESH_BOOT_HEADER, in, 0);
  EXPECT_EQ(STATUS_INVALID_PARAMETER, bad.status);
  EXPECT_EQ(Bytes(72, 0), bad.out);
  // The failed refresh carries over to the next run, which ends with an error before it changes
  // the area.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, RunToEnd(1));
  EXPECT_TRUE(Area(ReadFile(path_)) == Area(disk_.plain));
}

// Every write of a run cut in turn: after each cut a fresh stack reads the
// original plaintext everywhere, the run resumes to its end, and the area
// then holds exactly one conversion of the original data.
class PowerCut : public BootConversion {
 protected:
  // Two chunks, the second a short one.
  static constexpr uint64_t kCutArea = kChunk + 0x40000;
  // Writes of the uncut run.
  int CountWrites(uint64_t encrypted, uint32_t mode, uint32_t wipe) {
    // The uncut run fixes how many cut points there are. It ends with everything unloaded, so that
    // each later round can call Prepare again.
    Prepare(encrypted, kCutArea);
    EXPECT_EQ(STATUS_SUCCESS, RunToEnd(mode, wipe));
    int writes = double_->Writes();
    RemoveAll();
    Unload();
    double_.reset();
    return writes;
  }
  void CutEveryWrite(uint64_t encrypted, uint32_t mode, uint32_t wipe) {
    int writes = CountWrites(encrypted, mode, wipe);
    // One chunk alone takes four writes (journal, chunk, header, journal), so a smaller count
    // means the run did not do its work.
    ASSERT_GT(writes, 3);
    for (int k = 1; k <= writes; ++k) {
      SCOPED_TRACE("cut at write " + std::to_string(k));
      Prepare(encrypted, kCutArea);
      double_->cutAt = k;
      // The run still reports success, because the double claims that the lost writes were done.
      // What survived shows after the restart.
      ASSERT_EQ(STATUS_SUCCESS, RunToEnd(mode, wipe));
      RemoveAll();
      Unload();
      double_.reset();

      // The next boot: the loader unlocks the drive as it finds it.
      Bytes image = ReadFile(path_);
      Bytes header(image.begin() + kBootHeaderOffset, image.begin() + kBootHeaderOffset + kHeaderAreaSize);
      bool headerGone = Bytes(header.begin(), header.begin() + kVolumeHeaderSize) == Bytes(kVolumeHeaderSize, 0);
      // With the header zeroed, decryption had finished. The old header's checksum then matches no
      // disk, and the drive has to read as plaintext without keys.
      PutLoaderArguments(headerGone ? disk_.header : header);
      Load();
      // The new stack runs over the plain file, without the double, so nothing is cut from here
      // on.
      kio::DeviceObject* d = Attach(path_);
      EXPECT_EQ(!headerGone, IsBootDriveMounted());
      Bytes seen = Read(d, 0, uint32_t(kDiskSize));
      // Header and journal are skipped because a conversion changes them by design; the rest of
      // the disk must read as before the run.
      for (uint64_t at = 0; at < kDiskSize; at += 512) {
        if (at >= kBootHeaderOffset && at < kBootHeaderOffset + kHeaderAreaSize) continue;
        if (at >= kJournal && at < kJournal + kBootJournalSize) continue;
        if (std::memcmp(seen.data() + at, disk_.plain.data() + at, 512) != 0) {
          ADD_FAILURE() << "sector at " << at << " does not read as its plaintext";
          break;
        }
      }
      if (!headerGone) {
        // A cut in the last chunk's steps leaves nothing for an encryption
        // to do once the unlock has finished that chunk.
        Bytes status = Status();
        // The status shows the area after the journal has been completed in the unlock, so it can
        // already reach the configured end although the run was cut.
        bool done = mode == 1 && LoadLe64(&status[b::kCurrentLast]) == LoadLe64(&status[b::kConfiguredLast]);
        EXPECT_EQ(done ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS, RunToEnd(mode, wipe));
      }
      RemoveAll();
      Unload();
      Bytes area = Area(ReadFile(path_));
      // Decides whether the resumed run treated each chunk once: a chunk encrypted twice, or left
      // out, would differ here even if it had read correctly before.
      EXPECT_TRUE(area == (mode == 1 ? EncryptedPlain(kCutArea) : Area(disk_.plain)));
      if (HasFailure()) return;
    }
  }
};

// With wipe passes the old data in a chunk is overwritten before the ciphertext arrives, so a cut
// in between can be repaired from the journal alone.
TEST_F(PowerCut, EncryptingWithWipePasses) { CutEveryWrite(0, 1, 300); }

// Starts fully encrypted and shrinks the area, so the cuts also hit the final zeroing of the
// header.
TEST_F(PowerCut, Decrypting) { CutEveryWrite(kCutArea, 2, 0); }

}  // namespace
}  // namespace Norvane::driver
