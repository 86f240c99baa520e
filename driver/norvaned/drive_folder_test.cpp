// The FAT state flags the daemon puts back after fusefat: images made by
// mkfs.fat, their entry 1 as fusefat leaves it, then read by mtools as they
// stand (no skipped checks) and by fsck.fat.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/norvaned/drive_folder.h"
#include "platform/byte_order.h"
#include "testing/support/test_support.h"

namespace Norvane::driver {
namespace {

// The exit status of a program run directly with its output dropped.
int RunQuietly(std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    unsetenv("MTOOLS_SKIP_CHECK");
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct FatCase {
  const char* type;
  const char* size;
  size_t entryBytes;  // 0: FAT12, no flags
};

TEST(MarkFatClean, PutsBackTheStateFlagsOfEveryFatCopy) {
  if (RunQuietly({"mkfs.fat", "--help"}) == 127 || RunQuietly({"mdir", "-V"}) == 127) GTEST_SKIP() << "no FAT tools";
  test::TempDir dir{"norvane-fat-flags"};
  const std::string image = dir.path() + "/fat.img";
  for (const FatCase& c : {FatCase{"12", "4M", 0}, FatCase{"16", "32M", 2}, FatCase{"32", "64M", 4}}) {
    SCOPED_TRACE(std::string("FAT") + c.type);
    unlink(image.c_str());
    ASSERT_EQ(0, RunQuietly({"truncate", "-s", c.size, image}));
    ASSERT_EQ(0, RunQuietly({"mkfs.fat", "-F", c.type, image}));
    int fd = open(image.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t boot[512];
    ASSERT_EQ(512, pread(fd, boot, sizeof boot, 0));
    const uint32_t sector = LoadLe16(boot + 11), reserved = LoadLe16(boot + 14), fats = boot[16];
    const uint32_t fatSectors = LoadLe16(boot + 22) ? LoadLe16(boot + 22) : LoadLe32(boot + 36);
    std::vector<off_t> entries;
    for (uint32_t i = 0; i < fats; ++i) entries.push_back(off_t((reserved + i * fatSectors) * sector + c.entryBytes));
    if (c.entryBytes) {
      // As fusefat leaves them: both flags cleared, the mark's low bits too.
      const uint8_t left[4] = {0x00, 0x80, 0x00, 0x00};
      for (off_t at : entries) ASSERT_EQ(ssize_t(c.entryBytes), pwrite(fd, left, c.entryBytes, at));
      if (c.entryBytes == 2) {
        EXPECT_NE(0, RunQuietly({"mdir", "-i", image, "::"}));  // mtools checks FAT16's
      }
    }
    ASSERT_TRUE(MarkFatClean(fd));
    if (c.entryBytes == 2) {
      for (off_t at : entries) {
        uint8_t v[2];
        ASSERT_EQ(2, pread(fd, v, 2, at));
        EXPECT_EQ(0xFFFF, LoadLe16(v));
      }
    } else if (c.entryBytes == 4) {
      for (off_t at : entries) {
        uint8_t v[4];
        ASSERT_EQ(4, pread(fd, v, 4, at));
        EXPECT_EQ(0x0FFFFFFFu, LoadLe32(v) & 0x0FFFFFFFu);
      }
    }
    close(fd);
    EXPECT_EQ(0, RunQuietly({"mdir", "-i", image, "::"}));
    EXPECT_EQ(0, RunQuietly({"fsck.fat", "-n", image}));
  }
  // Bytes that are no FAT volume are left alone.
  int fd = open(image.c_str(), O_RDWR | O_TRUNC);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> zeros(65536, 0);
  ASSERT_EQ(ssize_t(zeros.size()), pwrite(fd, zeros.data(), zeros.size(), 0));
  EXPECT_FALSE(MarkFatClean(fd));
  close(fd);
}

}  // namespace
}  // namespace Norvane::driver
