/*
 * Exercises the kernel-style I/O layer end to end: pool, bug checks, waits and threads, the name
 * space, the mount manager, host files and disk images. Stub drivers are plain dispatch functions
 * placed in a DriverObject on the stack, and requests reach them or the real devices through
 * opened file objects, with the returned NTSTATUS as the main evidence. Links, path map, disks and
 * pool counters outlive a single test, so tests undo what they set up there. Tests that expect
 * access to be denied put an unprivileged requester in scope and rely on the process itself
 * running as root.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "platform/byte_order.h"
#include "platform/kio/bug_check.h"
#include "platform/kio/disk.h"
#include "platform/kio/file_io.h"
#include "platform/kio/io.h"
#include "platform/kio/ioctl_codes.h"
#include "platform/kio/mount_manager.h"
#include "platform/kio/pool.h"
#include "platform/kio/sync.h"
#include "platform/kio/system_thread.h"
#include "testing/support/test_support.h"

namespace Norvane::kio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr PoolTag kTag = MakePoolTag("Test");

// Builds an ordinary user: 65534 is the conventional Linux id of "nobody", and clearing
// systemThread makes the request count as a user's and not as the system's own. It takes effect on
// a thread while a RequesterScope holds it.
Requester Nobody() {
  Requester r;
  r.systemThread = false;
  r.uid = 65534;
  r.gid = 65534;
  return r;
}

using test::TempDir;

TEST(Pool, CountsPerTagAndWipesOnFree) {
  // Static, so that the hook can use it without a capture. The tag test inside the hook keeps
  // frees under other tags from overwriting the bytes.
  static std::vector<uint8_t> seen;
  detail::g_poolFreeHook = [](const uint8_t* p, size_t len, PoolTag tag) {
    if (tag == kTag) seen.assign(p, p + len);
  };
  void* a = AllocatePool(100, kTag);
  void* b = AllocatePool(5000, kTag);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(0, static_cast<uint8_t*>(b)[4999]);  // zero-filled
  EXPECT_EQ(2u, PoolUsageOf(kTag).blocks);
  // The sum of the sizes asked for, 100 + 5000, so the accounting must not include rounding or
  // block headers.
  EXPECT_EQ(5100u, PoolUsageOf(kTag).bytes);
  std::memset(a, 0x5A, 100);
  FreePool(a, kTag);
  // This has to be checked before b is freed, because the hook is still installed and that free
  // replaces the saved bytes with b's 5000.
  EXPECT_EQ(std::vector<uint8_t>(100, 0x5A), seen);  // the owner's bytes, just before the wipe
  FreePool(b, kTag);
  detail::g_poolFreeHook = nullptr;
  EXPECT_EQ(0u, PoolUsageOf(kTag).blocks);
  // A tag whose last block is freed must drop out of the list altogether. Since the list covers
  // the whole process, a block leaked by an earlier test would show up here too.
  EXPECT_TRUE(PoolUsageAll().empty());
}

TEST(Pool, FaultInjectionFailsTheChosenAllocation) {
  for (int n = 1; n <= 3; ++n) {
    // Arms one failure, counted from this call. With n = 2 the allocations for i = 1, 2, 3
    // succeed, fail, succeed, which shows that the failure happens once and the count starts again
    // for the next n.
    FailPoolAllocationAt(n);
    std::vector<PoolBlock> blocks;
    for (int i = 1; i <= 3; ++i) {
      blocks.emplace_back(16, kTag);
      EXPECT_EQ(i != n, bool(blocks.back())) << n << " " << i;
    }
  }
  // The vectors are gone by now, so this also shows that a PoolBlock gives its memory back when
  // destroyed and that a failed one leaves nothing counted.
  EXPECT_TRUE(PoolUsageAll().empty());
}

TEST(PoolDeathTest, WrongTagIsABugCheck) {
  // The threadsafe style runs the test binary afresh for the dying child instead of continuing
  // from a plain fork, which matters in a process where other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        void* p = AllocatePool(8, kTag);
        FreePool(p, MakePoolTag("Othr"));
      },
      "bug check 0x000000C2");
}

TEST(BugCheckDeathTest, LogsThenAborts) {
  // The second argument is a regular expression, hence the escaped parentheses. It fixes the log
  // format: the code padded to eight hex digits, the four parameters without padding.
  EXPECT_DEATH(KeBugCheckEx(SECURITY_SYSTEM, 0x101, 0xC0000022, 0, 0),
               "bug check 0x00000029 \\(0x101, 0xC0000022, 0x0, 0x0\\)");
}

TEST(Sync, EventsSemaphoresAndTimeouts) {
  KEvent sync(EventType::Synchronization);
  EXPECT_EQ(STATUS_TIMEOUT, sync.Wait(10ms));
  // Set while nobody waits: the signal must be kept for the next Wait, which consumes it. The
  // notification event below stays set through both waits until Clear.
  sync.Set();
  EXPECT_EQ(STATUS_SUCCESS, sync.Wait(0ms));
  EXPECT_EQ(STATUS_TIMEOUT, sync.Wait(0ms));  // it cleared itself

  KEvent notification(EventType::Notification);
  notification.Set();
  EXPECT_EQ(STATUS_SUCCESS, notification.Wait(0ms));
  EXPECT_EQ(STATUS_SUCCESS, notification.Wait(0ms));
  notification.Clear();
  EXPECT_FALSE(notification.IsSet());

  KSemaphore semaphore(0, 0x7FFFFFFF);
  std::unique_ptr<SystemThread> thread;
  ASSERT_EQ(STATUS_SUCCESS, SystemThread::Create(
                                [&] {
                                  EXPECT_TRUE(IsSystemThread());
                                  // One release of 2 lets exactly two waits through, so the third
                                  // has to time out. The lambda holds the semaphore by reference,
                                  // so the thread must be waited for before this scope ends.
                                  semaphore.Release(2);
                                },
                                thread));
  EXPECT_EQ(STATUS_SUCCESS, semaphore.Wait());
  EXPECT_EQ(STATUS_SUCCESS, semaphore.Wait());
  EXPECT_EQ(STATUS_TIMEOUT, semaphore.Wait(5ms));
  thread->Wait();
  EXPECT_FALSE(IsSystemThread());

  // The variable still holds the finished thread from above, so the null check below shows that a
  // failed Create empties its output rather than leaving the old object there.
  FailThreadCreationAt(1);
  EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, SystemThread::Create([] {}, thread));
  EXPECT_EQ(nullptr, thread);
}

// Dispatch routine for stub drivers that accept whatever they are sent, creates and closes
// included. The status goes in before IoCompleteRequest, which wakes the sender; the sender may
// then free the request, so nothing reads it afterwards.
NTSTATUS CompleteSuccess(DeviceObject*, Irp* irp) {
  irp->ioStatus = {STATUS_SUCCESS, 0};
  IoCompleteRequest(irp);
  return STATUS_SUCCESS;
}

TEST(Names, DevicesLinksAndDeferredDelete) {
  DriverObject driver{u"\\Driver\\Test"};
  driver.majorFunction.fill(CompleteSuccess);
  DeviceObject* device = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(&driver, 8, u"\\Device\\TestDev", FILE_DEVICE_UNKNOWN, 0, false, &device));
  DeviceObject* again = nullptr;
  // The same name in other letter case, so the collision shows that device names are compared
  // without regard to case.
  EXPECT_EQ(STATUS_OBJECT_NAME_COLLISION,
            IoCreateDevice(&driver, 0, u"\\device\\TESTDEV", FILE_DEVICE_UNKNOWN, 0, false, &again));
  EXPECT_TRUE(device->flags & DO_DEVICE_INITIALIZING);
  EXPECT_EQ(device, FirstDevice(&driver));

  ASSERT_EQ(STATUS_SUCCESS, IoCreateSymbolicLink(u"\\DosDevices\\T:", u"\\Device\\TestDev"));
  ASSERT_EQ(STATUS_SUCCESS, IoCreateSymbolicLink(u"\\??\\Chain", u"\\GLOBAL??\\T:"));
  EXPECT_EQ(STATUS_OBJECT_NAME_COLLISION, IoCreateSymbolicLink(u"\\??\\t:", u"\\Device\\Other"));
  std::u16string target;
  ASSERT_EQ(STATUS_SUCCESS, QuerySymbolicLink(u"\\??\\T:", target));
  EXPECT_EQ(u"\\Device\\TestDev", target);
  // Two links are followed and the part after the device is handed back with its leading
  // backslash, as "\dir\file".
  ResolvedName r = ResolveName(u"\\??\\CHAIN\\dir\\file");
  EXPECT_EQ(device, r.device);
  EXPECT_EQ(u"\\dir\\file", r.rest);
  // The last component alone is not enough: the device is named under \Device, and no link called
  // TestDev exists.
  EXPECT_EQ(nullptr, ResolveName(u"\\??\\TestDev").device);

  // A loop of links ends.
  ASSERT_EQ(STATUS_SUCCESS, IoCreateSymbolicLink(u"\\??\\L1", u"\\??\\L2"));
  // L1 now leads to L2 and back, so following links without a limit would not return. The lookup
  // has to give up with a null device.
  ASSERT_EQ(STATUS_SUCCESS, IoCreateSymbolicLink(u"\\??\\L2", u"\\??\\L1"));
  EXPECT_EQ(nullptr, ResolveName(u"\\??\\L1").device);

  std::unique_ptr<FileObject> file;
  DeviceObject* opened = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, GetDeviceObjectPointer(u"\\??\\Chain", GENERIC_READ, file, &opened));
  EXPECT_EQ(device, opened);
  EXPECT_EQ(1, device->referenceCount.load());
  // The delete takes effect on the driver's list and in the name space at once, as the next two
  // checks show, while the open file object keeps the memory. The close below releases it, so the
  // device pointer must not be used after that.
  IoDeleteDevice(device);  // still open: the memory stays until the close
  EXPECT_EQ(nullptr, FirstDevice(&driver));
  EXPECT_EQ(nullptr, ResolveName(u"\\Device\\TestDev").device);
  CloseFileObject(file);

  for (auto link : {u"\\??\\T:", u"\\??\\Chain", u"\\??\\L1", u"\\??\\L2"})
    EXPECT_EQ(STATUS_SUCCESS, IoDeleteSymbolicLink(link));
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, IoDeleteSymbolicLink(u"\\??\\T:"));
}

TEST(MountManager, WritersMustBeAdministratorsAndPointsAreLinks) {
  ASSERT_EQ(STATUS_SUCCESS, StartMountManager());
  KFile file;
  {
    Requester nobody = Nobody();
    RequesterScope scope(nobody);
    // Asking for write access is what gets the refusal; the read-only open below succeeds for the
    // same user. The share mode 7 is read, write and delete together (1 | 2 | 4).
    EXPECT_EQ(STATUS_ACCESS_DENIED, KFile::Open(u"\\Device\\MountPointManager", GENERIC_READ | GENERIC_WRITE,
                                                7, 0, file));
    EXPECT_EQ(STATUS_SUCCESS, KFile::Open(u"\\Device\\MountPointManager", GENERIC_READ, 7, 0, file));
    file.Close();
  }
  ASSERT_EQ(STATUS_SUCCESS, KFile::Open(u"\\Device\\MountPointManager", GENERIC_READ | GENERIC_WRITE, 7, 0, file));
  std::u16string link = u"\\DosDevices\\E:", device = u"\\Device\\NorvaneVolumeE";
  // The request starts with four 16-bit fields: offset and byte length of the link name, then the
  // same for the device name. With 14 and 22 characters the link takes bytes 8 to 35, the device
  // name starts at 36, and the whole is 80 bytes.
  std::vector<uint8_t> in(8 + 2 * (link.size() + device.size()));
  StoreLe16(&in[0], 8);
  StoreLe16(&in[2], uint16_t(2 * link.size()));
  StoreLe16(&in[4], uint16_t(8 + 2 * link.size()));
  StoreLe16(&in[6], uint16_t(2 * device.size()));
  for (size_t i = 0; i < link.size(); ++i) StoreLe16(&in[8 + 2 * i], link[i]);
  for (size_t i = 0; i < device.size(); ++i) StoreLe16(&in[8 + 2 * (link.size() + i)], device[i]);
  EXPECT_EQ(STATUS_SUCCESS, SendDeviceControl(file.Device(), file.Object(), IOCTL_MOUNTMGR_CREATE_POINT,
                                              in.data(), uint32_t(in.size()), 0));
  std::u16string target;
  EXPECT_EQ(STATUS_SUCCESS, QuerySymbolicLink(u"\\??\\E:", target));
  EXPECT_EQ(device, target);
  // A length that runs past the request is refused.
  StoreLe16(&in[6], 400);
  // The device name would now run from byte 36 to 436 of an 80-byte request, so the handler must
  // check offset plus length against the input size.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, SendDeviceControl(file.Device(), file.Object(), IOCTL_MOUNTMGR_CREATE_POINT,
                                                        in.data(), uint32_t(in.size()), 0));

  // One buffer serves as input and output, so it must hold the larger of the two: the input is 24
  // + 28 = 52 bytes, the output up to 300. The id and device name fields stay zero, which leaves
  // the link name as the sole selector.
  std::vector<uint8_t> del(24 + 2 * link.size() + 300);
  StoreLe32(&del[0], 24);
  StoreLe16(&del[4], uint16_t(2 * link.size()));
  for (size_t i = 0; i < link.size(); ++i) StoreLe16(&del[24 + 2 * i], link[i]);
  EXPECT_EQ(STATUS_SUCCESS, SendDeviceControl(file.Device(), file.Object(), IOCTL_MOUNTMGR_DELETE_POINTS,
                                              del.data(), uint32_t(24 + 2 * link.size()), 300));
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, QuerySymbolicLink(u"\\??\\E:", target));
  file.Close();
  StopMountManager();
}

// Gives a test a fresh temporary directory as drive C:. The path map belongs to the process, so
// TearDown puts an empty one back; it runs before dir_ is destroyed, so no drive points at a
// removed directory.
class HostFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    PathMap map;
    ASSERT_TRUE(map.SetDrive(u'C', dir_.path()));
    SetPathMap(std::move(map));
  }
  void TearDown() override { SetPathMap(PathMap()); }
  std::string Make(const std::string& name, const std::string& text, mode_t mode) {
    std::string path = dir_.path() + "/" + name;
    std::ofstream(path) << text;
    // Set explicitly because the umask would narrow the mode of a newly created file, and the
    // permission tests depend on the exact bits. The temporary stream is already closed here, so
    // the text has been written out.
    chmod(path.c_str(), mode);
    return path;
  }
  TempDir dir_{"kio-test"};
};

TEST_F(HostFiles, MapFileIsReadAgainAfterAChange) {
  const std::string file = dir_.path() + "/path-map.conf", other = dir_.path() + "/d";
  ASSERT_EQ(0, mkdir(other.c_str(), 0755));
  std::ofstream(file) << "C: = " << dir_.path() << "\n";
  ASSERT_TRUE(UsePathMapFile(file));
  // Added in memory on top of the file's entries. The loop below checks that rereading the file
  // does not drop it.
  ASSERT_TRUE(MapDrive(u'E', other));
  std::string path;
  EXPECT_EQ(STATUS_OBJECT_PATH_NOT_FOUND, HostPathOf(u"\\??\\D:\\f", path));

  // The order matters: the first step adds D:, the second shows that a malformed file keeps that
  // D: alive, and the third shows that a valid file without it removes it. %C and %D stand for the
  // two directories.
  struct Step {
    const char* text;  // the file's new content
    NTSTATUS d;        // what D: gives then
  } steps[] = {
      {"C: = %C\nD: = %D\n", STATUS_SUCCESS},
      {"C: = %C\nD: = relative\n", STATUS_SUCCESS},  // malformed: the map stays
      {"C: = %C\n", STATUS_OBJECT_PATH_NOT_FOUND},
  };
  for (const Step& step : steps) {
    std::string text = step.text;
    for (auto at = text.find("%C"); at != std::string::npos; at = text.find("%C")) text.replace(at, 2, dir_.path());
    for (auto at = text.find("%D"); at != std::string::npos; at = text.find("%D")) text.replace(at, 2, other);
    // A new file renamed over the old one, as editors save.
    std::ofstream(file + ".new") << text;
    ASSERT_EQ(0, rename((file + ".new").c_str(), file.c_str()));
    // No reload is asked for: the lookup itself has to notice the new file. It merely maps the
    // name, so it succeeds although no file f exists in that directory.
    EXPECT_EQ(step.d, HostPathOf(u"\\??\\D:\\f", path)) << text;
    // A mounted volume's letter stays over whatever the file says.
    EXPECT_EQ(STATUS_SUCCESS, HostPathOf(u"\\??\\E:\\f", path)) << text;
    EXPECT_EQ(other + "/f", path);
  }
  UnmapDrive(u'E');
  EXPECT_EQ(STATUS_OBJECT_PATH_NOT_FOUND, HostPathOf(u"\\??\\E:\\f", path));
}

TEST_F(HostFiles, ShareModesConflictLikeWindows) {
  Make("f", "data", 0644);
  constexpr uint32_t shareRW = FILE_SHARE_READ | FILE_SHARE_WRITE;
  KFile a, b;
  ASSERT_EQ(STATUS_SUCCESS, KFile::Open(u"\\??\\C:\\f", GENERIC_READ | GENERIC_WRITE, shareRW, 0, a));
  // Compatible both ways: a shares reading, which is what b wants, and b shares the reading and
  // writing that a already has.
  EXPECT_EQ(STATUS_SUCCESS, KFile::Open(u"\\??\\C:\\f", GENERIC_READ, shareRW, 0, b));
  b.Close();
  // Here the new open is the strict one. Sharing nothing conflicts with the access a already
  // holds, even though a itself would share it.
  EXPECT_EQ(STATUS_SHARING_VIOLATION, KFile::Open(u"\\??\\C:\\f", GENERIC_READ | GENERIC_WRITE, 0, 0, b));
  a.Close();
  ASSERT_EQ(STATUS_SUCCESS, KFile::Open(u"\\??\\C:\\f", GENERIC_READ | GENERIC_WRITE, 0, 0, a));
  // The reverse case: b is generous, but a was reopened with no sharing, so even a plain read is
  // refused.
  EXPECT_EQ(STATUS_SHARING_VIOLATION, KFile::Open(u"\\??\\C:\\f", GENERIC_READ, shareRW, 0, b));
  // Another process of ours sees the same.
  pid_t pid = fork();
  if (pid == 0) {
    KFile c;
    // The answer travels in the exit code because test failures recorded in the child would not
    // reach the parent. _exit skips destructors, so the child does not clean up the temporary
    // directory that the parent still uses.
    _exit(KFile::Open(u"\\??\\C:\\f", GENERIC_READ, shareRW, 0, c) == STATUS_SHARING_VIOLATION ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  uint8_t data[16] = {};
  uint32_t done = 0;
  // A read that starts inside the file and runs past its end succeeds with a short count, 4 of 16
  // bytes. One that starts beyond the end, at 100, reports end of file instead.
  EXPECT_EQ(STATUS_SUCCESS, a.Read(0, data, sizeof data, &done));
  EXPECT_EQ(4u, done);
  EXPECT_EQ(STATUS_END_OF_FILE, a.Read(100, data, sizeof data, &done));
  FileStandardInformation info;
  ASSERT_EQ(STATUS_SUCCESS, a.QueryStandard(info));
  EXPECT_EQ(4, info.endOfFile);
}

TEST_F(HostFiles, OpensWithTheRequestersRights) {
  Make("secret", "x", 0600);
  Make("public", "x", 0644);
  Requester nobody = Nobody();
  KFile f;
  {
    RequesterScope scope(nobody);
    EXPECT_EQ(STATUS_ACCESS_DENIED, KFile::Open(u"\\??\\C:\\secret", GENERIC_READ, 3, 0, f));
    EXPECT_EQ(STATUS_SUCCESS, KFile::Open(u"\\??\\C:\\public", GENERIC_READ, 3, 0, f));
    f.Close();
    // The file's mode 0644 lets others read but not write, so the same file opened a moment ago is
    // refused once write access is added.
    EXPECT_EQ(STATUS_ACCESS_DENIED, KFile::Open(u"\\??\\C:\\public", GENERIC_READ | GENERIC_WRITE, 3, 0, f));
  }
  // The thread is root again afterwards.
  EXPECT_EQ(STATUS_SUCCESS, KFile::Open(u"\\??\\C:\\secret", GENERIC_READ | GENERIC_WRITE, 3, 0, f));
  f.Close();
  // Three failures that callers can tell apart: a missing name on a mapped drive, a directory
  // opened as a file, and a drive letter with no mapping.
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, KFile::Open(u"\\??\\C:\\none", GENERIC_READ, 3, 0, f));
  EXPECT_EQ(STATUS_FILE_IS_A_DIRECTORY, KFile::Open(u"\\??\\C:\\", GENERIC_READ, 3, 0, f));
  EXPECT_EQ(STATUS_OBJECT_PATH_NOT_FOUND, KFile::Open(u"\\??\\D:\\x", GENERIC_READ, 3, 0, f));
}

TEST_F(HostFiles, RefusesFifosAndMagicLinksWithoutBlocking) {
  // A FIFO that can only be opened for reading: a blocking open would wait
  // for a writer for ever. The watchdog plays the writer if it does.
  std::string fifo = dir_.path() + "/fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0444));
  // Runs on another thread so that a blocked open can be timed out. If it does block, opening the
  // FIFO for writing below releases it; otherwise get() would hang the whole test run.
  auto opened = std::async(std::launch::async, [] {
    KFile f;
    return KFile::Open(u"\\??\\C:\\fifo", GENERIC_READ, FILE_SHARE_READ, 0, f);
  });
  if (opened.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "the open of a FIFO blocked";
    close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
  }
  EXPECT_EQ(STATUS_ACCESS_DENIED, opened.get());

  // A file behind a closed folder, held open by the daemon: a link to the
  // daemon's descriptor must not hand it to a user who cannot reach it.
  ASSERT_EQ(0, mkdir((dir_.path() + "/closed").c_str(), 0700));
  // The file itself is readable by others; the 0700 folder alone keeps them out. That makes the
  // link case meaningful, since opening through /proc/self/fd reaches the file without walking
  // through the folder.
  std::string hidden = Make("closed/f", "data", 0644);
  int held = open(hidden.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  std::string magic = "/proc/self/fd/" + std::to_string(held);
  ASSERT_EQ(0, symlink(magic.c_str(), (dir_.path() + "/link").c_str()));
  {
    Requester nobody = Nobody();
    RequesterScope scope(nobody);
    KFile f;
    EXPECT_EQ(STATUS_ACCESS_DENIED, KFile::Open(u"\\??\\C:\\closed\\f", GENERIC_READ, 3, 0, f));
    // Just the failure is required, not a particular status, as the refusal may come from the link
    // or from the permissions.
    EXPECT_FALSE(NT_SUCCESS(KFile::Open(u"\\??\\C:\\link", GENERIC_READ, 3, 0, f)));
    EXPECT_FALSE(f.IsOpen());
  }
  close(held);
}

TEST_F(HostFiles, KeepsTimestamps) {
  Make("t", "x", 0644);
  KFile f;
  ASSERT_EQ(STATUS_SUCCESS, KFile::Open(u"\\??\\C:\\t", GENERIC_READ | GENERIC_WRITE, 3, 0, f));
  FileBasicInformation saved;
  ASSERT_EQ(STATUS_SUCCESS, f.QueryBasic(saved));
  // File times count units of 100 ns, 10,000,000 to the second, so the value goes back by
  // 36,000,000,000.
  saved.lastWriteTime -= 10000000LL * 3600;  // an hour earlier
  ASSERT_EQ(STATUS_SUCCESS, f.SetBasic(saved));
  uint32_t done = 0;
  FileBasicInformation now;
  ASSERT_EQ(STATUS_SUCCESS, f.QueryBasic(now));
  EXPECT_EQ(saved.lastWriteTime, now.lastWriteTime);
  // Comes after the comparison, because writing data may itself move the host file's modification
  // time.
  EXPECT_EQ(STATUS_SUCCESS, f.Write(0, reinterpret_cast<const uint8_t*>("y"), 1, &done));
}

// A GPT disk image: protective MBR, header at LBA 1, entries at LBA 2; one
// partition from LBA 34 to 2081.
// A file system that remembers the last control code it was sent.
uint32_t g_lastFsCode = 0;
// Stands in for a mounted file system: it refuses the lock and accepts the rest, so a test can
// tell that a request arrived here. Creates and closes leave the recorded code alone. The status
// is kept in a local because the request may be gone once completed.
NTSTATUS FileSystemRefusingLocks(DeviceObject*, Irp* irp) {
  NTSTATUS status = STATUS_SUCCESS;
  if (irp->stack.majorFunction == IRP_MJ_FILE_SYSTEM_CONTROL) {
    EXPECT_EQ(IRP_MN_USER_FS_REQUEST, irp->stack.minorFunction);
    g_lastFsCode = irp->stack.deviceIoControl.ioControlCode;
    if (g_lastFsCode == FSCTL_LOCK_VOLUME) status = STATUS_ACCESS_DENIED;
  }
  irp->ioStatus = {status, 0};
  IoCompleteRequest(irp);
  return status;
}

TEST_F(HostFiles, VolumesHandFileSystemRequestsAndFilesToTheirFileSystem) {
  DriverObject disk{u"\\Driver\\TestDisk"}, fsDriver{u"\\FileSystem\\Test"};
  disk.majorFunction.fill(CompleteSuccess);
  fsDriver.majorFunction.fill(FileSystemRefusingLocks);
  DeviceObject *volume = nullptr, *fileSystem = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(&disk, 0, u"\\Device\\TestVolume", FILE_DEVICE_DISK, 0, false, &volume));
  // The empty name makes an unnamed device, so requests can find it just through the volume's
  // fileSystem pointer set below.
  ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(&fsDriver, 0, u"", FILE_DEVICE_DISK, 0, false, &fileSystem));
  ASSERT_EQ(STATUS_SUCCESS, IoCreateSymbolicLink(u"\\DosDevices\\V:", u"\\Device\\TestVolume"));
  KFile handle;
  ASSERT_EQ(STATUS_SUCCESS, KFile::Open(u"\\DosDevices\\V:", GENERIC_READ, FILE_SHARE_READ, 0, handle));
  // No file system on it: a raw volume, nothing to lock.
  EXPECT_EQ(STATUS_SUCCESS, SendFileSystemControl(handle.Object(), FSCTL_LOCK_VOLUME));
  volume->fileSystem = fileSystem;
  EXPECT_EQ(STATUS_ACCESS_DENIED, SendFileSystemControl(handle.Object(), FSCTL_LOCK_VOLUME));
  EXPECT_EQ(STATUS_SUCCESS, SendFileSystemControl(handle.Object(), FSCTL_DISMOUNT_VOLUME));
  EXPECT_EQ(FSCTL_DISMOUNT_VOLUME, g_lastFsCode);
  handle.Close();

  // A file below the volume is its drive folder's, once the letter is mapped.
  fs::create_directory(dir_.path() + "/v");
  Make("v/f", "on the volume", 0644);
  KFile file;
  // The link V: exists and leads to a device, yet that does not make files below it openable: the
  // path map has no folder for V: so far.
  EXPECT_EQ(STATUS_OBJECT_PATH_NOT_FOUND, KFile::Open(u"\\??\\V:\\f", GENERIC_READ, FILE_SHARE_READ, 0, file));
  ASSERT_TRUE(MapDrive(u'V', dir_.path() + "/v"));
  ASSERT_EQ(STATUS_SUCCESS, KFile::Open(u"\\??\\V:\\f", GENERIC_READ, FILE_SHARE_READ, 0, file));
  uint8_t text[13];
  uint32_t done = 0;
  EXPECT_EQ(STATUS_SUCCESS, file.Read(0, text, sizeof text, &done));
  EXPECT_EQ("on the volume", std::string(text, text + done));
  file.Close();
  UnmapDrive(u'V');
  EXPECT_EQ(STATUS_OBJECT_PATH_NOT_FOUND, KFile::Open(u"\\??\\V:\\f", GENERIC_READ, FILE_SHARE_READ, 0, file));

  EXPECT_EQ(STATUS_SUCCESS, IoDeleteSymbolicLink(u"\\DosDevices\\V:"));
  // Both handles are closed by now, so the devices are freed at once. The volume still points at
  // the file system's device, so no request may go through it between these two deletes.
  IoDeleteDevice(fileSystem);
  IoDeleteDevice(volume);
}

TEST(Disks, GptPartitionOfAnImageFile) {
  TempDir dir{"kio-test"};
  std::string image = dir.path() + "/gpt.img";
  // Sectors 0 to 33, everything in front of the partition: protective MBR, GPT header in sector 1
  // and the entry array from sector 2.
  std::vector<uint8_t> head(34 * 512, 0);
  // The first MBR partition entry starts at 446, with its type at +4, first sector at +8 and
  // sector count at +12. Type 0xEE marks the disk as GPT.
  head[446 + 4] = 0xEE;
  StoreLe32(&head[446 + 8], 1);
  StoreLe32(&head[446 + 12], 0xFFFFFFFF);
  head[510] = 0x55;
  head[511] = 0xAA;
  std::memcpy(&head[512], "EFI PART", 8);
  // Header fields: the entries start at LBA 2, there are 4 of them, and each takes 128 bytes. LBA
  // 2 is byte 1024, where the entry is written below.
  StoreLe64(&head[512 + 72], 2);
  StoreLe32(&head[512 + 80], 4);
  StoreLe32(&head[512 + 84], 128);
  uint8_t* entry = &head[1024];
  for (int i = 0; i < 16; ++i) entry[i] = uint8_t(0xA0 + i);
  StoreLe64(entry + 32, 34);
  // The last sector is inclusive, so the partition has 2081 - 34 + 1 = 2048 sectors, the length
  // expected below.
  StoreLe64(entry + 40, 2081);
  {
    std::ofstream out(image, std::ios::binary);
    out.write(reinterpret_cast<const char*>(head.data()), head.size());
  }
  // Grows the file to 4 MiB, or 8192 sectors, so the image goes on well past the partition's end.
  fs::resize_file(image, 4 << 20);
  SetDisk(3, image);
  std::unique_ptr<FileObject> file;
  DeviceObject* device = nullptr;
  // Attribute access counts as neither reading nor writing in WantsRead and WantsWrite. Queries
  // and reads still go through on this handle, while the write at the end is refused.
  ASSERT_EQ(STATUS_SUCCESS, GetDeviceObjectPointer(u"\\Device\\Harddisk3\\Partition1", FILE_READ_ATTRIBUTES,
                                                   file, &device));
  uint8_t ex[partition_info_ex::kSize];
  ASSERT_EQ(STATUS_SUCCESS, SendDeviceControl(device, file.get(), IOCTL_DISK_GET_PARTITION_INFO_EX, ex, 0,
                                              sizeof ex));
  EXPECT_EQ(PARTITION_STYLE_GPT, LoadLe32(ex + partition_info_ex::kStyle));
  EXPECT_EQ(34u * 512, LoadLe64(ex + partition_info_ex::kStartingOffset));
  EXPECT_EQ(2048u * 512, LoadLe64(ex + partition_info_ex::kPartitionLength));
  EXPECT_EQ(0xA0, ex[partition_info_ex::kGptType]);
  uint8_t small[8];
  EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, SendDeviceControl(device, file.get(), IOCTL_DISK_GET_PARTITION_INFO_EX,
                                                       small, 0, sizeof small));
  // Reads stay inside the partition.
  std::vector<uint8_t> sector(512);
  uint64_t done = 0;
  // Offsets count from the partition's start: sector 2047 is its last and the next read begins
  // exactly at its end. The image has data there, so the end of file comes from the partition's
  // window and not from the file.
  EXPECT_EQ(STATUS_SUCCESS, SendTransfer(device, file.get(), false, 2047 * 512, sector.data(), 512, &done));
  EXPECT_EQ(512u, done);
  EXPECT_EQ(STATUS_END_OF_FILE, SendTransfer(device, file.get(), false, 2048 * 512, sector.data(), 512));
  EXPECT_EQ(STATUS_ACCESS_DENIED, SendTransfer(device, file.get(), true, 0, sector.data(), 512));
  CloseFileObject(file);
  ClearDisks();
}

TEST(Disks, PartitionNamesLeaveNoDeviceObjectsBehind) {
  TempDir dir{"kio-test"};
  std::string image = dir.path() + "/disk.img";
  // Plain text instead of a partition table, so Partition0, the whole disk, opens and the numbered
  // partitions do not exist.
  std::ofstream(image) << "no partitions";
  SetDisk(5, image);
  auto name = [](int partition) {
    std::string text = "\\Device\\Harddisk5\\Partition" + std::to_string(partition);
    return std::u16string(text.begin(), text.end());
  };
  auto exists = [](const std::u16string& n) {
    std::u16string target;
    return QuerySymbolicLink(n, target) == STATUS_OBJECT_TYPE_MISMATCH;  // a device, not a link
  };
  // One kept open stays; every other name is forgotten once no open holds it.
  std::unique_ptr<FileObject> kept;
  DeviceObject* device = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, GetDeviceObjectPointer(name(0), FILE_READ_ATTRIBUTES, kept, &device));
  // Many distinct names, so that a device object left behind by a failed open would add up and be
  // counted below.
  for (int partition = 1; partition <= 3000; ++partition) {
    std::unique_ptr<FileObject> file;
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND,
              GetDeviceObjectPointer(name(partition), FILE_READ_ATTRIBUTES, file, &device));
  }
  EXPECT_TRUE(exists(name(0)));
  int left = 0;
  // Covers names 1 to 2999. Number 3000, the last one tried, is left out, so the test says nothing
  // about whether the latest name lingers.
  for (int partition = 1; partition < 3000; ++partition) left += exists(name(partition));
  EXPECT_EQ(0, left);
  CloseFileObject(kept);
  ClearDisks();
}

}  // namespace
}  // namespace Norvane::kio
