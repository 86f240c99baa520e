// New containers end to end: written, opened with the volume library,
// decrypted, and checked by fsck.fat and mtools; and every I/O failure on
// the way leaves an empty file.
#include "client/secure_drive/container_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <fstream>
#include <regex>
#include <vector>

#include "client/secure_drive/secure_drive_results.h"
#include "platform/shared_file.h"
#include "platform/win32_errors.h"
#include "client/secure_drive/test_containers.h"

namespace Norvane {
namespace {

using detail::ContainerIo;

// A header area and keys for a container of `size` bytes.
struct Prepared {
  // The plan is dereferenced unchecked, so size must be at least 65536; below that PlanContainer
  // returns nothing. The other members are constructed before the body runs, which is why the body
  // can fill them.
  explicit Prepared(uint64_t size) : plan(*PlanContainer(size)) {
    test::FillPassword(password);
    test::SystemRandomSource random;
    // A constructor cannot stop a test with ASSERT, so the outcome is kept in result and each test
    // compares it with kHeaderBuilt before using the keys or the area.
    result = BuildHeaderArea(password, Area(), keys, plan.volumeSize, plan.volumeSize, random);
  }
  // WriteContainerFile takes a span of fixed extent, which the runtime-sized buffer does not
  // convert to by itself. The span borrows area and must not outlive this object.
  std::span<uint8_t, kHeaderAreaSize> Area() {
    return std::span<uint8_t, kHeaderAreaSize>(area.data(), kHeaderAreaSize);
  }
  ContainerPlan plan;
  HeaderPasswordBlock password;
  SecretBuffer area{kHeaderAreaSize};
  VolumeWriteKeys keys;
  int result = -1;
};

// Follows links, so a dangling link gives -1 just as a missing name does. An existing empty file
// gives 0, and the tests rely on that difference.
off_t FileSize(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool Exists(const std::string& path) { return FileSize(path) >= 0; }

// A file that cannot be opened also yields an empty vector, so comparing two results says
// something only when the first one is known to hold data.
std::vector<uint8_t> Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// What fsck.fat reports of a file system: FAT bits and data clusters.
struct FsckView {
  // These defaults remain when the tool's output does not match, so a missing line shows up as a
  // mismatch with the expected type and cluster count.
  int status = -1;
  int bits = 0;
  uint64_t clusters = 0;
  std::string output;
};

FsckView Fsck(const std::string& image) {
  FsckView v;
  // The -n option keeps the check from changing the image. The -v option makes it print the FAT
  // width and the cluster count that the patterns below read.
  test::ToolRun run = test::RunTool({"fsck.fat", "-n", "-v", image});
  v.status = run.status;
  v.output = run.output;
  std::smatch m;
  // The match holds iterators into run.output, so it is run.output and not a temporary that is
  // searched, and it must stay unchanged while m is read.
  if (std::regex_search(run.output, m, std::regex(R"((\d+) FATs, (\d+) bit entries)")))
    v.bits = std::stoi(m[2]);
  if (std::regex_search(run.output, m, std::regex(R"((\d+) data clusters)")))
    v.clusters = std::stoull(m[1]);
  return v;
}

class ContainerFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // A skip raised in SetUp also keeps the test body from running, so a machine without the tools
    // reports skipped tests and not failed ones.
    if (!test::ProgramAvailable("fsck.fat") || !test::ProgramAvailable("mlabel"))
      GTEST_SKIP() << "dosfstools and mtools are needed (deps/debian-packages.txt)";
  }
  // Runs even after a failed ASSERT has left a test early. Otherwise the next test would call a
  // hook whose script was a local variable of the finished one.
  void TearDown() override { detail::g_containerIoFaultHook = nullptr; }
  test::ScratchDir dir_;
};

// fsck.fat accepts the file system with the table's type and cluster
// count, and mtools can set and read its label.
void CheckImage(const std::string& image, const FatFormatParameters& expected) {
  const FsckView fsck = Fsck(image);
  EXPECT_EQ(0, fsck.status) << fsck.output;
  // The enum value is compared as a number, so each FAT type has to carry its entry width in bits.
  EXPECT_EQ(static_cast<int>(expected.type), fsck.bits) << fsck.output;
  EXPECT_EQ(expected.clusterCount, fsck.clusters) << fsck.output;

  // Makes mtools skip its own sanity checks of the image; judging the file system is left to
  // fsck.fat.
  const std::vector<std::string> quiet = {"MTOOLS_SKIP_CHECK=1"};
  test::ToolRun set = test::RunTool({"mlabel", "-i", image, "::SECURE"}, quiet);
  EXPECT_EQ(0, set.status) << set.output;
  test::ToolRun show = test::RunTool({"mlabel", "-i", image, "-s", "::"}, quiet);
  EXPECT_NE(std::string::npos, show.output.find("Volume label is SECURE")) << show.output;
  // mlabel has written to the image by now. The second check shows that the file system is still
  // consistent after another program changed it.
  EXPECT_EQ(0, Fsck(image).status);
}

// Writes the formatted sectors in the clear from offset 0, leaving the
// zero sectors as holes.
class SparsePlainSink : public VolumeSectorSink {
 public:
  explicit SparsePlainSink(int fd) : fd_(fd) {}
  // Nothing to position: each pwrite below carries its own offset.
  bool Begin() override { return true; }
  bool Write(uint64_t first, std::span<uint8_t> sectors) override {
    for (size_t at = 0; at < sectors.size(); at += kFatSectorSize) {
      const uint8_t* s = sectors.data() + at;
      // A skipped sector reads back as zeros only because the file was freshly truncated and then
      // extended. Over old contents this sink would leave stale data behind.
      if (std::all_of(s, s + kFatSectorSize, [](uint8_t c) { return c == 0; })) continue;
      // With 512-byte sectors, a block starting at sector 2 has its third sector at 2 x 512 + 1024
      // = 2048. The volume starts at 0 here, not at 3072 as in a container.
      const off_t offset = static_cast<off_t>(first * kFatSectorSize + at);
      if (pwrite(fd_, s, kFatSectorSize, offset) != static_cast<ssize_t>(kFatSectorSize)) return false;
    }
    return true;
  }

 private:
  int fd_;
};

// ContainerFile already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class ContainerSizes : public ContainerFile, public ::testing::WithParamInterface<test::GeometryRow> {};

// A container of each size of the geometry table, decrypted with the volume
// library. The largest volumes carry hundreds of MB of FATs: their file
// system is checked as a plain image from the same formatter.
TEST_P(ContainerSizes, OpensDecryptsAndPassesFsck) {
  const test::GeometryRow& row = GetParam();
  SCOPED_TRACE(testing::Message() << "fat_geometry.txt:" << row.line << " size " << row.size);
  const std::string container = dir_ / "drive.nrv", image = dir_ / "volume.img";
  // Above 300 GiB nothing is encrypted or decrypted. Only the formatter runs, on the sector count
  // that the plan gives for the same size.
  if (row.size > (300ull << 30)) {
    FatFormatParameters parameters;
    parameters.sectorCount = PlanContainer(row.size)->sectorCount;
    ASSERT_TRUE(ComputeFatParameters(parameters));
    const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The full length is set first, because the sink writes no zero sectors and the clusters after
    // the metadata are never written. Without it the image would end early and fsck.fat would see
    // a truncated volume.
    ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(parameters.sectorCount * kFatSectorSize)));
    SparsePlainSink sink(fd);
    EXPECT_EQ(kFatWritten, WriteFatStructures(parameters, sink));
    close(fd);
    CheckImage(image, *row.expected);
    return;
  }

  Prepared p(row.size);
  ASSERT_EQ(kHeaderBuilt, p.result);
  // Starts at a value that must not survive, so the check for None proves that the call stores a
  // warning on success too.
  SizeWarning warning = SizeWarning::FatLimit;
  ASSERT_EQ(kCreateDriveOk, WriteContainerFile(container, p.plan, p.Area(), p.keys, 0x5EC0DE, &warning));
  EXPECT_EQ(SizeWarning::None, warning);

  // Sparse: the header area and the metadata take space, the data clusters
  // none (allowing for the host's block rounding).
  struct stat st{};
  ASSERT_EQ(0, stat(container.c_str(), &st));
  EXPECT_EQ(static_cast<off_t>(p.plan.fileSize), st.st_size);
  // Upper bound of what may be written: the header area, the reserved sectors, both FATs, 32
  // further sectors and one cluster. The operands are widened first so that doubling the FAT size
  // cannot overflow 32 bits.
  const uint64_t written = kHeaderAreaSize + (uint64_t{row.expected->reservedSectors} +
                                              2 * uint64_t{row.expected->sectorsPerFat} + 32 +
                                              row.expected->sectorsPerCluster) * kFatSectorSize;
  // st_blocks counts units of 512 bytes whatever the block size of the host. The 64 KiB on top
  // absorb the host's rounding.
  EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, written + 64 * 1024);

  // Fatal on failure, since the image checked next is the output of this decryption.
  ASSERT_EQ(kMountSuccess, test::DecryptContainer(container, p.password.record(), image));
  CheckImage(image, *row.expected);
}

// CheckImage is handed *row.expected, so rows without an expected geometry must not reach the
// suite.
std::vector<test::GeometryRow> FormattableRows() {
  std::vector<test::GeometryRow> rows;
  for (const test::GeometryRow& row : test::LoadGeometryTable())
    if (row.expected) rows.push_back(row);
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Table, ContainerSizes, ::testing::ValuesIn(FormattableRows()),
                         [](const testing::TestParamInfo<test::GeometryRow>& info) {
                           // Test names may hold only letters and digits and must be unique within
                           // the suite, so each size may occur only once among the rows.
                           return "Bytes" + std::to_string(info.param.size);
                         });

// The first volume sector lies at 3072 and is data unit 6.
TEST_F(ContainerFile, BootSectorIsUnitSixAtOffset3072) {
  Prepared p(65536);
  ASSERT_EQ(kHeaderBuilt, p.result);
  const std::string container = dir_ / "small.nrv";
  ASSERT_EQ(kCreateDriveOk, WriteContainerFile(container, p.plan, p.Area(), p.keys, 1, nullptr));
  const int fd = open(container.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> file(p.plan.fileSize);
  ASSERT_EQ(static_cast<ssize_t>(file.size()), pread(fd, file.data(), file.size(), 0));
  close(fd);
  // The header area goes into the file byte for byte as prepared; it is not encrypted a second
  // time with the volume keys.
  EXPECT_TRUE(std::equal(file.begin(), file.begin() + kHeaderAreaSize, p.area.data()));
  std::vector<uint8_t> boot(file.begin() + 3072, file.begin() + 3584);
  // Decrypts the one sector in place. The unit number is the file offset over the sector size,
  // 3072 / 512 = 6; with any other number XTS would yield noise and the bytes below would not
  // match.
  DecryptSectors(boot.data(), 6, 1, *p.keys.context);
  EXPECT_EQ("eb3c904d53444f53352e30", test::ToHex(boot.data(), 11));
  EXPECT_EQ(0x55, boot[510]);
  EXPECT_EQ(0xAA, boot[511]);
}

// Fails the n-th I/O call (counting from 1) with `error`; counts them all.
struct IoScript {
  // Counting starts at 1, so 0 matches no call and the script only records.
  int failAt = 0;
  int error = EIO;
  bool failDiscard = false;
  std::vector<ContainerIo> calls;
};
// The hook is a plain function pointer and cannot capture anything, so its script is reached
// through this global. It must be set before a hooked call is made.
IoScript* g_io = nullptr;

int ScriptIo(ContainerIo call) {
  // Discards are answered before the recording, so cleaning up after a failure never shifts the
  // numbers of the other calls and failAt counts only the regular steps.
  if (call == ContainerIo::Discard) return g_io->failDiscard ? EIO : 0;
  g_io->calls.push_back(call);
  return static_cast<int>(g_io->calls.size()) == g_io->failAt ? g_io->error : 0;
}

// A clean run records the sequence of calls. Each call is then failed in turn, once with a working
// discard and once with a failing one, and the expected result is derived from the kind and
// position of the call.
TEST_F(ContainerFile, EveryFailedCallLeavesAnEmptyFile) {
  Prepared p(1073741824);  // FATs of 2 MB: many 64 KB writes
  ASSERT_EQ(kHeaderBuilt, p.result);
  const std::string container = dir_ / "faulty.nrv";

  IoScript clean;
  g_io = &clean;
  detail::g_containerIoFaultHook = ScriptIo;
  ASSERT_EQ(kCreateDriveOk, WriteContainerFile(container, p.plan, p.Area(), p.keys, 1, nullptr));
  ASSERT_GT(clean.calls.size(), 10u);

  int seeks = 0;
  for (size_t n = 1; n <= clean.calls.size(); ++n) {
    const ContainerIo call = clean.calls[n - 1];
    // Counted before the result is chosen, so a failure of the second seek itself already belongs
    // to the volume: seeks is 2 there and the format result is expected.
    if (call == ContainerIo::Seek) ++seeks;
    // Up to the second seek (the volume's start) the header area is written.
    const int expected = call == ContainerIo::Create      ? kCreateDriveFileNotCreated
                         : call == ContainerIo::SetLength ? kCreateDriveFileNotSized
                         : seeks < 2                      ? kCreateDriveHeaderNotWritten
                                                          : kCreateDriveFormatFailed;
    for (bool failDiscard : {false, true}) {
      SCOPED_TRACE(testing::Message() << "call " << n << ", discard fails " << failDiscard);
      // Each round starts without a file. Otherwise the file left by the previous round would hide
      // whether this one created, emptied or removed it.
      unlink(container.c_str());
      IoScript script;
      script.failAt = static_cast<int>(n);
      script.failDiscard = failDiscard;
      g_io = &script;
      SizeWarning warning = SizeWarning::FatLimit;
      EXPECT_EQ(expected, WriteContainerFile(container, p.plan, p.Area(), p.keys, 1, &warning));
      EXPECT_EQ(SizeWarning::None, warning);  // EIO is no question of size
      // A failed create never made a file, and a failed discard ends in its removal. In every
      // other case the file must remain, with 0 bytes.
      if (call == ContainerIo::Create || failDiscard)
        EXPECT_FALSE(Exists(container));
      else
        EXPECT_EQ(0, FileSize(container));
    }
  }
  g_io = nullptr;
}

TEST_F(ContainerFile, AFullHostWarnsThatTheSizeDoesNotFit) {
  Prepared p(10485760);
  ASSERT_EQ(kHeaderBuilt, p.result);
  const std::string container = dir_ / "full.nrv";
  // Both errors count as a question of size, unlike the EIO of the test above. The second round
  // finds the empty file left by the first and replaces it.
  for (int error : {ENOSPC, EFBIG}) {
    IoScript script;
    script.failAt = 2;  // create, then set the length
    script.error = error;
    g_io = &script;
    detail::g_containerIoFaultHook = ScriptIo;
    SizeWarning warning = SizeWarning::None;
    EXPECT_EQ(kCreateDriveFileNotSized, WriteContainerFile(container, p.plan, p.Area(), p.keys, 1, &warning));
    // The scratch folder is not on FAT.
    EXPECT_EQ(SizeWarning::DoesNotFit, warning);
    EXPECT_EQ(0, FileSize(container));
  }
  g_io = nullptr;
  // Removed so that the next call reaches the real system calls and the host itself refuses the
  // size.
  detail::g_containerIoFaultHook = nullptr;

  // A size no file can have fails the same way, without a hook.
  ContainerPlan huge = *PlanContainer(~uint64_t{0});
  SizeWarning warning = SizeWarning::None;
  // The plan is 2^64 - 1024 bytes, beyond any file offset. The header area was built for another
  // size, which does not matter because the call fails before writing it.
  EXPECT_EQ(kCreateDriveFileNotSized, WriteContainerFile(container, huge, p.Area(), p.keys, 1, &warning));
  EXPECT_EQ(SizeWarning::DoesNotFit, warning);
  EXPECT_EQ(0, FileSize(container));
}

TEST_F(ContainerFile, TwoToThe32SectorsAreRefusedAfterTheHeader) {
  Prepared p(65536);
  ASSERT_EQ(kHeaderBuilt, p.result);
  const std::string container = dir_ / "huge.nrv";
  // 2^41 / 512 is exactly 2^32, the first count that is refused. The sum is already a multiple of
  // 1024, so the plan does not round it, and the file is sparse, so the 2 TiB take no space.
  const ContainerPlan plan = *PlanContainer((uint64_t{1} << 41) + kHeaderAreaSize);
  ASSERT_EQ(uint64_t{1} << 32, plan.sectorCount);
  EXPECT_EQ(kCreateDriveTooManySectors, WriteContainerFile(container, plan, p.Area(), p.keys, 1, nullptr));
  EXPECT_EQ(0, FileSize(container));
}

TEST_F(ContainerFile, ReplacesAFileOfTheSameName) {
  Prepared p(65536);
  ASSERT_EQ(kHeaderBuilt, p.result);
  const std::string container = dir_ / "old.nrv";
  const int fd = open(container.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // The old file is 1 MiB, longer than the new container, so the size check below fails if the old
  // length survives.
  ASSERT_EQ(0, ftruncate(fd, 1 << 20));
  close(fd);
  ASSERT_EQ(kCreateDriveOk, WriteContainerFile(container, p.plan, p.Area(), p.keys, 1, nullptr));
  EXPECT_EQ(65536, FileSize(container));
  EXPECT_EQ(kMountSuccess, test::DecryptContainer(container, p.password.record(), dir_ / "v.img"));
  EXPECT_EQ(0, Fsck(dir_ / "v.img").status);
}

TEST_F(ContainerFile, AFileHeldByAnotherOpenOrNoPlainFileIsLeftAsItIs) {
  Prepared p(65536);
  ASSERT_EQ(kHeaderBuilt, p.result);
  const std::string container = dir_ / "mounted.nrv";
  ASSERT_EQ(kCreateDriveOk, WriteContainerFile(container, p.plan, p.Area(), p.keys, 1, nullptr));
  const std::vector<uint8_t> before = Contents(container);
  {
    // The daemon holds a mounted container with its share lock.
    SharedFile held;
    ASSERT_EQ(ERROR_SUCCESS, SharedFile::Open(container, FileAccess::ReadWrite, kShareRead, held));
    // Volume id 2 differs from the 1 used for the first write, so a container written despite the
    // lock would not compare equal to the earlier contents.
    EXPECT_EQ(kCreateDriveFileNotCreated, WriteContainerFile(container, p.plan, p.Area(), p.keys, 2, nullptr));
    EXPECT_EQ(before, Contents(container));
    // Closed before the second handle opens, so that the next refusal comes from the reading
    // handle alone.
    held.Close();
    SharedFile reading;
    ASSERT_EQ(ERROR_SUCCESS, SharedFile::Open(container, FileAccess::Read, kShareRead, reading));
    EXPECT_EQ(kCreateDriveFileNotCreated, WriteContainerFile(container, p.plan, p.Area(), p.keys, 2, nullptr));
    EXPECT_EQ(before, Contents(container));
  }
  // Both handles are gone by now and the same call succeeds, so the refusals above came from the
  // locks and not from the arguments.
  EXPECT_EQ(kCreateDriveOk, WriteContainerFile(container, p.plan, p.Area(), p.keys, 2, nullptr));

  // A FIFO would block a plain open until a reader came.
  const std::string fifo = dir_ / "pipe.nrv";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  // This has to return an error promptly; a writer that waited for the other end of the pipe would
  // hang the test.
  EXPECT_EQ(kCreateDriveFileNotCreated, WriteContainerFile(fifo, p.plan, p.Area(), p.keys, 1, nullptr));
}

TEST_F(ContainerFile, ALinkOrAnotherUsersFileAtTheNameIsNeverWrittenThrough) {
  Prepared p(65536);
  ASSERT_EQ(kHeaderBuilt, p.result);
  const std::string target = dir_ / "target.txt";
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // Contents reads it.
  std::ofstream(target) << "keep me";
  const std::vector<uint8_t> kept = Contents(target);
  const std::string foreign = dir_ / "foreign.nrv";
  std::ofstream(foreign).close();
  // Giving a file away normally needs root. Without that right the case is skipped below, and with
  // it the file must be refused although root could write to it.
  const bool canGiveAway = chown(foreign.c_str(), 65534, 65534) == 0;

  struct Case {
    const char* what;
    std::string name;
    std::string linkTo;  // empty: no link
  };
  const std::vector<Case> cases = {
      {"link to a file", dir_ / "to-file.nrv", target},
      {"dangling link", dir_ / "dangling.nrv", dir_ / "planted.bin"},
      {"another user's file", foreign, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.linkTo.empty() && !canGiveAway) continue;
    if (!c.linkTo.empty()) {
      ASSERT_EQ(0, symlink(c.linkTo.c_str(), c.name.c_str()));
    }
    EXPECT_EQ(kCreateDriveFileNotCreated, WriteContainerFile(c.name, p.plan, p.Area(), p.keys, 1, nullptr));
  }
  EXPECT_EQ(kept, Contents(target));
  // Opening a dangling link with create would make its target, so the target's absence shows that
  // the link was not followed.
  EXPECT_FALSE(Exists(dir_ / "planted.bin"));
  if (canGiveAway) {
    EXPECT_EQ(0, FileSize(foreign));
  }
}

// The parent folder does not exist and is not made on the way.
TEST_F(ContainerFile, NoFolderNoFile) {
  Prepared p(65536);
  ASSERT_EQ(kHeaderBuilt, p.result);
  EXPECT_EQ(kCreateDriveFileNotCreated,
            WriteContainerFile(dir_ / "missing/drive.nrv", p.plan, p.Area(), p.keys, 1, nullptr));
}

}  // namespace
}  // namespace Norvane
