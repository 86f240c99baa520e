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

// The probe asks what an open would meet and takes nothing itself.
TEST(SharedFile, AProbeSeesOtherOpensLocksWithoutTakingOne) {
  test::TempDir dir;
  const std::string path = dir.path() + "/f.bin";
  std::ofstream(path) << "data";
  struct Case {
    FileAccess held;
    uint32_t heldShare;
    FileAccess asked;
    uint32_t askedShare;
    uint32_t expected;
  };
  const Case cases[] = {
      {FileAccess::None, 0, FileAccess::ReadWrite, kShareRead, ERROR_SUCCESS},
      {FileAccess::Read, kShareRead | kShareWrite, FileAccess::ReadWrite, kShareRead, ERROR_SHARING_VIOLATION},
      {FileAccess::Read, kShareRead | kShareWrite, FileAccess::Read, kShareRead, ERROR_SUCCESS},
      {FileAccess::ReadWrite, 0, FileAccess::Read, kShareRead | kShareWrite, ERROR_SHARING_VIOLATION},
      {FileAccess::ReadWrite, kShareRead | kShareWrite, FileAccess::ReadWrite, kShareRead | kShareWrite,
       ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    SharedFile held;
    ASSERT_EQ(ERROR_SUCCESS, SharedFile::Open(path, c.held, c.heldShare, held));
    EXPECT_EQ(c.expected, ProbeShareLock(path, c.asked, c.askedShare));
    // The held open's own kind is still free to a second one: the probe took nothing.
    SharedFile again;
    EXPECT_EQ(c.held == FileAccess::ReadWrite && c.heldShare == 0 ? ERROR_SHARING_VIOLATION : ERROR_SUCCESS,
              SharedFile::Open(path, FileAccess::Read, kShareRead | kShareWrite, again));
  }
  // A file nobody may write to is simply not held.
  ASSERT_EQ(0, ::chmod(path.c_str(), 0444));
  EXPECT_EQ(ERROR_SUCCESS, ProbeShareLock(path, FileAccess::ReadWrite, kShareRead));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, ProbeShareLock(dir.path() + "/none", FileAccess::ReadWrite, kShareRead));
  const std::string fifo = dir.path() + "/pipe";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  EXPECT_EQ(ERROR_UNSUPPORTED_TYPE, ProbeShareLock(fifo, FileAccess::ReadWrite, kShareRead));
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
