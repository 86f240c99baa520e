#include "platform/shared_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/win32_errors.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

TEST(SharedFile, ShareModesConflictAcrossOpens) {
  test::TempDir dir;
  std::string path = dir.path() + "/f.bin";
  std::ofstream(path) << "data";

  SharedFile reader, second, writer;
  ASSERT_EQ(ERROR_SUCCESS, SharedFile::Open(path, FileAccess::Read, kShareRead, reader));
  EXPECT_EQ(ERROR_SUCCESS, SharedFile::Open(path, FileAccess::Read, kShareRead, second));
  // A read open keeps no reader out, whatever it shares.
  SharedFile third;
  EXPECT_EQ(ERROR_SUCCESS, SharedFile::Open(path, FileAccess::Read, 0, third));
  third.Close();
  // An open that shares nothing waits for every other open to end.
  EXPECT_EQ(ERROR_SHARING_VIOLATION, SharedFile::Open(path, FileAccess::ReadWrite, 0, writer));
  reader.Close();
  second.Close();
  ASSERT_EQ(ERROR_SUCCESS, SharedFile::Open(path, FileAccess::ReadWrite, 0, writer));
  EXPECT_EQ(ERROR_SHARING_VIOLATION,
            SharedFile::Open(path, FileAccess::ReadWrite, kShareRead | kShareWrite | kShareDelete, reader));
  // An existence test asks for nothing and meets no conflict.
  EXPECT_EQ(ERROR_SUCCESS, SharedFile::Open(path, FileAccess::None, 7, second));

  char buffer[8] = {};
  EXPECT_EQ(4u, writer.ReadAt(0, buffer, sizeof buffer));
  EXPECT_TRUE(writer.WriteAt(6, "xy", 2));
  EXPECT_EQ(8u, writer.ReadAt(0, buffer, sizeof buffer));
}

TEST(SharedFile, MissingNamesGiveTheirErrors) {
  test::TempDir dir;
  SharedFile f;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, SharedFile::Open(dir.path() + "/none", FileAccess::Read, kShareRead, f));
  std::ofstream(dir.path() + "/file") << "x";
  EXPECT_EQ(ERROR_PATH_NOT_FOUND,
            SharedFile::Open(dir.path() + "/file/below", FileAccess::Read, kShareRead, f));
  EXPECT_FALSE(f.IsOpen());
  // Folders open for reading, as with backup semantics.
  EXPECT_EQ(ERROR_SUCCESS, SharedFile::Open(dir.path(), FileAccess::Read, kShareRead | kShareWrite, f));
}

TEST(SharedFile, AFifoOrDeviceIsRefusedWithoutWaitingForAPeer) {
  test::TempDir dir;
  const std::string fifo = dir.path() + "/pipe.nrv";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  SharedFile f;
  // With no writer, a blocking open of the FIFO would never return.
  for (FileAccess access : {FileAccess::Read, FileAccess::ReadWrite})
    EXPECT_EQ(ERROR_UNSUPPORTED_TYPE, SharedFile::Open(fifo, access, kShareRead, f));
  EXPECT_EQ(ERROR_UNSUPPORTED_TYPE, SharedFile::Open("/dev/null", FileAccess::Read, kShareRead, f));
  EXPECT_FALSE(f.IsOpen());
}

}  // namespace
}  // namespace Norvane
