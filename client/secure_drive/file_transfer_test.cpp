/*
 * Exercises the file transfers against real files in a scratch folder that each fixture test
 * empties and builds anew. A test lays out a small tree, queues the answers for the message boxes
 * it expects, calls one transfer or measurement, then checks the return code, the recorded boxes
 * and what is left on disk. Failures in the middle of a transfer come from an injected fault that
 * stays set across calls, so it has to be cleared or armed again between steps. The FAT tests
 * chain the steps a caller would take: measure the paths, derive a container size, lay the volume
 * out and ask whether it holds the content.
 */
#include "client/secure_drive/file_transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/secure_drive/container_layout.h"
#include "platform/shared_file.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/support/as_nobody.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

namespace fs = std::filesystem;
using testing::DialogScript;

// Creates the missing parent folders and replaces an existing file. The stream is a temporary, so
// it is closed at the end of the statement and the bytes are in the file before the next step
// looks at it.
void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}
// A missing file reads as an empty string without any error, so a comparison with non-empty text
// also proves that the file exists.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test an empty folder of its own under the temporary directory, and ends any injected
// fault afterwards.
class FileTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders.
    // Since a later process can get the same id, leftovers are removed before the folder is
    // created.
    root_ = fs::temp_directory_path() / ("norvane-transfer-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    // The fault outlives the call that set it, and the functions given here capture the fixture or
    // a test's locals. It must be cleared before those are gone, or a later test would run into
    // it.
    SetTransferFaultForTesting({});
    fs::remove_all(root_);
  }
  // The scratch folder. Everything below it is deleted at the start and end of a test.
  fs::path root_;
};

// Each data line holds a content size and the expected sum, both in bytes. The trace names the
// line at fault, as the numbers alone would not.
TEST(SpaceRule, Table) {
  for (const auto& line : test::ReadDataFile("space_rule.txt")) {
    SCOPED_TRACE(::testing::Message() << "space_rule.txt:" << line.number);
    EXPECT_EQ(SpaceRule(std::stoull(line.fields[0])), std::stoull(line.fields[1]));
  }
}

TEST_F(FileTransferTest, FolderSizeLeavesOutWhatCannotBeListed) {
  Write(root_ / "t/a", std::string(1000, 'a'));
  Write(root_ / "t/sub/b", std::string(24, 'b'));
  Write(root_ / "t/closed/c", std::string(500, 'c'));
  fs::create_directory_symlink(root_ / "t", root_ / "t/loop");  // not followed
  // Opens the way for the unprivileged user, who must be able to pass root_ and list t and t/sub.
  // Only t/closed then stays shut to it, and last of all, after its file was written.
  fs::permissions(root_, fs::perms::all);
  fs::permissions(root_ / "t", fs::perms::all);
  fs::permissions(root_ / "t/sub", fs::perms::all);
  fs::permissions(root_ / "t/closed", fs::perms::none);
  // 1000 + 24 + 500 = 1524. Following the link back to t would count the same files again, so the
  // exact sum also proves that links are skipped.
  EXPECT_EQ(GetFolderSize(nullptr, (root_ / "t").string(), false), 1000u + 24 + 500);  // root reads all
  const std::string top = (root_ / "t").string();
  const std::string closed = (root_ / "t/closed").string();
  const auto sizes = test::AsUser(test::kNobody, [&] {
    // The results travel as 32-bit values, so the size is cast (a braced list takes no narrowing)
    // and the 64-bit special value is reduced to a yes or no before it is returned.
    return std::vector<uint32_t>{static_cast<uint32_t>(GetFolderSize(nullptr, top + "/*", false)),
                                 GetFolderSize(nullptr, closed, false) == kSizeNotMeasured};
  });
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], 1024u);
  EXPECT_EQ(sizes[1], 1u);
}

TEST_F(FileTransferTest, SpaceNeededOfFilesFoldersAndWhatIsMissing) {
  Write(root_ / "empty", "");
  fs::create_directory(root_ / "folder");
  bool isFolder = true;
  // An empty file and an empty folder both have content size 0 and so need the same space, 66560
  // bytes, which is 65 times 1024.
  EXPECT_EQ(GetSpaceNeeded(nullptr, (root_ / "empty").string(), &isFolder, true), 66560u);
  EXPECT_FALSE(isFolder);
  EXPECT_EQ(GetSpaceNeeded(nullptr, (root_ / "folder").string() + "/*", &isFolder, true), 66560u);
  EXPECT_TRUE(isFolder);

  DialogScript script;
  script.AnswerBox();
  EXPECT_EQ(GetSpaceNeeded(nullptr, (root_ / "gone").string(), &isFolder, false), kSizeNotMeasured);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "File Not Found");
  EXPECT_EQ(script.Boxes()[0].text, "Operation failed because the following file was not found:\n" +
                                        (root_ / "gone").string());
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_ERROR);
}

// A file held open without sharing: "File In Use" names it, then -1 and no
// further box; without the in-use check the tree is measured.
TEST_F(FileTransferTest, AFileInUseEndsTheMeasurement) {
  Write(root_ / "t/a", "aaaa");
  Write(root_ / "t/z/held", "held");
  // Stays open to the end of the test, so the last measurement succeeds because the check is off
  // and not because the file was let go.
  SharedFile holder;
  ASSERT_EQ(SharedFile::Open((root_ / "t/z/held").string(), FileAccess::ReadWrite, 0, holder), 0u);
  DialogScript script;
  script.AnswerBox();
  EXPECT_EQ(GetFolderSize(nullptr, (root_ / "t").string(), true), kSizeFileInUse);
  script.AnswerBox();
  EXPECT_EQ(GetSpaceNeeded(nullptr, (root_ / "t").string(), nullptr, true), kSizeNotMeasured);
  // One box for each call: GetSpaceNeeded turns kSizeFileInUse into kSizeNotMeasured and adds no
  // box to the one already shown.
  ASSERT_EQ(script.Boxes().size(), 2u);
  for (const auto& box : script.Boxes()) {
    EXPECT_EQ(box.caption, "File In Use");
    EXPECT_NE(box.text.find((root_ / "t/z/held").string()), std::string::npos) << box.text;
  }
  // The two files hold 4 bytes each, 8 together.
  EXPECT_EQ(GetSpaceNeeded(nullptr, (root_ / "t").string(), nullptr, false), SpaceRule(8));
}

TEST_F(FileTransferTest, FatRefusesWhatItCannotHold) {
  Write(root_ / "ok/a.txt", "a");
  Write(root_ / "colon/a:b", "a");
  Write(root_ / "dot/trailing.", "a");
  Write(root_ / "case/Report.txt", "a");
  Write(root_ / "case/report.TXT", "a");
  fs::create_directories(root_ / "link");
  fs::create_symlink("/etc/hostname", root_ / "link/l");
  fs::create_directories(root_ / "fifo");
  ASSERT_EQ(::mkfifo((root_ / "fifo/f").c_str(), 0600), 0);
  {  // sparse: no blocks taken
    std::ofstream big(root_ / "big.bin", std::ios::binary);
  }
  // 5 GiB, past the 4 GiB limit for one file. Only the size is set, so the test needs no such
  // space on disk.
  fs::resize_file(root_ / "big.bin", 5ull << 30);
  Write(root_ / "Other/x", "x");
  Write(root_ / "other2/other", "x");

  const struct {
    std::vector<std::string> paths;
    FatCheck check;
    std::string offender;
  } cases[] = {
      {{"ok"}, FatCheck::kOk, ""},
      {{"colon"}, FatCheck::kBadName, "colon/a:b"},
      {{"dot"}, FatCheck::kBadName, "dot/trailing."},
      {{"case"}, FatCheck::kCaseClash, "case/report.TXT"},
      {{"link"}, FatCheck::kNotAFile, "link/l"},
      {{"fifo"}, FatCheck::kNotAFile, "fifo/f"},
      {{"big.bin"}, FatCheck::kTooLarge, "big.bin"},
      {{"ok", "missing"}, FatCheck::kNotFound, "missing"},
      {{"Other", "other2/other"}, FatCheck::kCaseClash, "other2/other"},  // both land in the root
  };
  // For a clash the offender is the second name: report.TXT comes after Report.txt in byte order,
  // and other2/other comes after Other in the list given. That last pair lies in different folders
  // here but clashes because only the last component of a path goes into the volume's root.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths.front());
    std::vector<std::string> paths;
    for (const auto& p : c.paths) paths.push_back((root_ / p).string());
    FatContent content;
    std::string offender;
    EXPECT_EQ(MeasureForFat(paths, content, offender), c.check);
    EXPECT_EQ(offender, c.offender.empty() ? "" : (root_ / c.offender).string());
  }
}

TEST_F(FileTransferTest, NamesBeyondAsciiAreRefusedWhereTheDrivesStoreNoOthers) {
  Write(root_ / "letters/Brief für Ämter.txt", "a");
  Write(root_ / "plain/Brief fuer Aemter.txt", "a");
  const struct {
    const char* path;
    FatNames names;
    FatCheck check;
    const char* offender;
  } cases[] = {
      {"letters", FatNames::kUnicode, FatCheck::kOk, ""},
      {"letters", FatNames::kAscii, FatCheck::kNotAscii, "letters/Brief für Ämter.txt"},
      {"letters/Brief für Ämter.txt", FatNames::kAscii, FatCheck::kNotAscii, "letters/Brief für Ämter.txt"},
      {"plain", FatNames::kAscii, FatCheck::kOk, ""},
  };
  // The file is given once inside its folder and once by itself, which shows that the names of the
  // given paths are checked as well as those found beneath them.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.names == FatNames::kAscii ? " ascii" : " unicode"));
    FatContent content;
    std::string offender;
    EXPECT_EQ(MeasureForFat({(root_ / c.path).string()}, content, offender, c.names), c.check);
    EXPECT_EQ(offender, *c.offender ? (root_ / c.offender).string() : "");
  }
}

// The space rule leaves out cluster slack: 1000 files of 100 bytes need a
// cluster each and a folder of some 3000 entries. The container grows to
// the smallest size whose volume holds them.
TEST_F(FileTransferTest, PerFileContainersHoldTheirContentCountedOnFat) {
  // The names have 17 to 19 characters. A long-name entry holds 13, so each name takes two of them
  // plus the short entry.
  for (int i = 0; i < 1000; ++i) Write(root_ / "many" / ("file number " + std::to_string(i) + ".txt"), std::string(100, 'x'));
  FatContent content;
  std::string offender;
  ASSERT_EQ(MeasureForFat({(root_ / "many").string()}, content, offender), FatCheck::kOk);
  EXPECT_EQ(content.files.size(), 1000u);
  EXPECT_EQ(content.bytes, 100000u);
  ASSERT_EQ(content.folderEntries.size(), 1u);
  EXPECT_EQ(content.folderEntries[0], 2u + 1000 * 3);  // ".", "..", short entry and two long-name entries each
  const uint64_t rule = SpaceRule(content.bytes);
  const uint64_t size = PerFileContainerSize(content, rule);
  // Even with clusters of 512 bytes, 1000 files would take 512000 bytes for 100000 bytes of
  // content, which the rule's sum does not foresee.
  ASSERT_GT(size, rule);
  // Lays out the volume that a container of this size would get. The check inside is an EXPECT
  // because a fatal ASSERT returns without a value and cannot be used in a function that returns
  // one.
  auto layout = [](uint64_t bytes) {
    FatFormatParameters p;
    p.sectorCount = PlanContainer(bytes)->sectorCount;
    EXPECT_TRUE(ComputeFatParameters(p));
    return p;
  };
  EXPECT_FALSE(FatVolumeHolds(layout(rule), content));
  EXPECT_TRUE(FatVolumeHolds(layout(size), content));
  // One step smaller must fail; otherwise a size that is merely large enough would pass as the
  // smallest.
  EXPECT_FALSE(FatVolumeHolds(layout(size - kContainerSizeStep), content));

  // What fits by the rule keeps the rule's size; the root of FAT12/16 holds
  // 512 entries, the label's among them.
  FatContent one;
  one.files = {100};
  one.rootEntries = 3;
  EXPECT_EQ(PerFileContainerSize(one, SpaceRule(100)), SpaceRule(100));
  FatContent crowded;
  // One entry more than the fixed root of FAT12/16 can hold. No file takes up space here, so the
  // root alone forces the container to grow until its volume is FAT32, whose root is a cluster
  // chain and can grow.
  crowded.rootEntries = 513;
  const FatFormatParameters small = layout(PerFileContainerSize(crowded, SpaceRule(0)));
  EXPECT_EQ(small.type, FatType::Fat32);
}

// Moves the folder src/data into dst/data with the fault on src/data/sub.
class MoveFolderTest : public FileTransferTest {
 protected:
  // The base must run first, since it empties and creates root_. The target already has an item of
  // its own, so each move is a merge.
  void SetUp() override {
    FileTransferTest::SetUp();
    Write(src() / "a.txt", "a");
    Write(src() / "sub/b.txt", "b");
    Write(dst() / "kept.txt", "kept");  // merged with, never touched
  }
  fs::path src() { return root_ / "src/data"; }
  fs::path dst() { return root_ / "dst/data"; }
  // Fails the first `times` transfers of src/data/sub and lets later ones pass. The count lives in
  // the stored function and goes down only when the path matches, so other items do not use it up;
  // once spent, it must be armed again.
  void FailSub(int times) {
    SetTransferFaultForTesting([this, times](const std::string& source) mutable {
      return source == (src() / "sub").string() && times-- > 0;
    });
  }
  int Move() { return MoveFolderInto(nullptr, dst().string(), src().string(), "Could not move.", "Move back?"); }
};

TEST_F(MoveFolderTest, RetryRepeatsTheMove) {
  FailSub(1);
  DialogScript script;
  script.AnswerBox(wxID_YES);  // Retry
  // The first attempt stops at sub and uses up the single fault; the retry moves what is left. A
  // second failure would show a second box.
  EXPECT_EQ(Move(), 0);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "File Move Error");
  EXPECT_EQ(script.Boxes()[0].text, "Could not move.");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_ERROR);
  EXPECT_EQ(Read(dst() / "a.txt"), "a");
  EXPECT_EQ(Read(dst() / "sub/b.txt"), "b");
  EXPECT_EQ(Read(dst() / "kept.txt"), "kept");
  EXPECT_FALSE(fs::exists(src()));
}

TEST_F(MoveFolderTest, IgnoreKeepsWhatWasMoved) {
  FailSub(1);
  DialogScript script;
  script.AnswerBox(wxID_NO);  // Ignore
  // The move is left half done: a.txt is in the target and sub is still in the source, with
  // nothing undone.
  EXPECT_EQ(Move(), 5);
  EXPECT_EQ(Read(dst() / "a.txt"), "a");
  EXPECT_EQ(Read(src() / "sub/b.txt"), "b");
}

TEST_F(MoveFolderTest, AbortMovesBackOrLeavesTheMovedPart) {
  FailSub(1);
  {
    DialogScript script;
    script.AnswerBox(wxID_CANCEL).AnswerBox(wxID_NO);  // Abort, then keep
    // The first box aborts the move and the second declines to move back, so a.txt stays in the
    // target.
    EXPECT_EQ(Move(), -3);
    ASSERT_EQ(script.Boxes().size(), 2u);
    EXPECT_EQ(script.Boxes()[1].caption, "File Move Aborted");
    EXPECT_EQ(script.Boxes()[1].text, "Move back?");
    EXPECT_EQ(script.Boxes()[1].icon, wxICON_WARNING);
    EXPECT_EQ(Read(dst() / "a.txt"), "a");
    EXPECT_FALSE(fs::exists(src() / "a.txt"));
  }
  // Starts from the state the first abort left, with a.txt already in the target and only sub in
  // the source. The fault was used up there and is armed again so that this move fails too.
  FailSub(1);
  {
    DialogScript script;
    script.AnswerBox(wxID_CANCEL).AnswerBox(wxID_YES);  // Abort, then move back
    EXPECT_EQ(Move(), 3);
  }
  EXPECT_EQ(Read(src() / "a.txt"), "a");
  EXPECT_EQ(Read(src() / "sub/b.txt"), "b");
  EXPECT_EQ(Read(src() / "kept.txt"), "kept");  // the target's own items went back with them
  EXPECT_FALSE(fs::exists(dst()));
  // Without texts nothing is asked.
  FailSub(1);
  // With an empty failure text the failure is reported by the return code alone; no dialog script
  // is active here to answer a box.
  EXPECT_EQ(MoveFolderInto(nullptr, dst().string(), src().string(), "", ""), -1);
}

TEST_F(FileTransferTest, CopyRenamesOnCollisionAndKeepsBoth) {
  Write(root_ / "in/f.txt", "new");
  Write(root_ / "in/folder/x", "x");
  Write(root_ / "out/f.txt", "old");
  Write(root_ / "out/folder/y", "y");
  const std::vector<std::string> both = {(root_ / "in/f.txt").string(), (root_ / "in/folder").string()};
  ASSERT_EQ(CopyFiles(nullptr, both, (root_ / "out").string(), "", true), 0);
  ASSERT_EQ(CopyFiles(nullptr, {(root_ / "in").string() + "/*"}, (root_ / "out").string(), "", true), 0);
  EXPECT_EQ(Read(root_ / "out/f.txt"), "old");
  EXPECT_EQ(Read(root_ / "out/f (2).txt"), "new");
  EXPECT_EQ(Read(root_ / "out/f (3).txt"), "new");
  EXPECT_EQ(Read(root_ / "out/folder (2)/x"), "x");
  EXPECT_EQ(Read(root_ / "out/folder/y"), "y");
  // Without renaming the copy replaces and merges; the sources stay.
  ASSERT_EQ(CopyFiles(nullptr, both, (root_ / "out").string(), "", false), 0);
  EXPECT_EQ(Read(root_ / "out/f.txt"), "new");
  EXPECT_EQ(Read(root_ / "out/folder/x"), "x");
  EXPECT_EQ(Read(root_ / "in/f.txt"), "new");

  DialogScript script;
  script.AnswerBox();
  EXPECT_EQ(CopyFiles(nullptr, {(root_ / "in/none").string()}, (root_ / "out").string(), "Copy failed.", false), -2);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "File Copy Failed");

  // A copy whose flush fails is no copy: its caller would delete the source.
  SetTransferFaultForTesting([&](const std::string& path) { return path == (root_ / "out").string(); });
  // Only the destination folder's flush is made to fail, not an item's transfer, and the call
  // still reports -1.
  EXPECT_EQ(CopyFiles(nullptr, both, (root_ / "out").string(), "", false), -1);
  SetTransferFaultForTesting({});
}

// Across file systems a move is a copy, flushed, then the source removed.
TEST_F(FileTransferTest, MoveFilesAcrossFileSystems) {
  const fs::path other = "/dev/shm";
  struct stat a {}, b {};
  // Differing device numbers show that the two folders are on different file systems. On the same
  // one the move would be a plain rename and the copy path would go untested.
  if (::stat(other.c_str(), &a) != 0 || ::stat(root_.c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system";
  const fs::path source = other / ("norvane-move-" + std::to_string(::getpid()));
  // This folder lies outside root_, so the fixture does not clean it up; a successful move is what
  // removes it.
  fs::remove_all(source);
  Write(source / "deep/f", "content");
  EXPECT_EQ(MoveFiles(nullptr, root_.string(), source.string(), ""), 0);
  EXPECT_EQ(Read(root_ / source.filename() / "deep/f"), "content");
  EXPECT_FALSE(fs::exists(source));

  DialogScript script;
  script.AnswerBox();
  // The first move took the source away, so the same call now fails on a missing path.
  EXPECT_EQ(MoveFiles(nullptr, root_.string(), source.string(), "Move failed."), -2);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "File Move Failed");
}

TEST_F(FileTransferTest, ShortcutIsADesktopEntry) {
  const fs::path entry = root_ / "Secure Drive.desktop";
  // The argument holds each character that needs care. A quote becomes \" inside the quotes and
  // then \\" as a string value, a dollar sign becomes \\$, a single backslash becomes four, and
  // 50% becomes 50%%.
  ASSERT_TRUE(CreateShortcutFile(entry.string(), "/opt/norvane/norvane", "/home/a b/My \"50%\" $x\\y.nrv",
                                 "Primary Secure Drive", "/opt/norvane/drive.png"));
  const std::string text = Read(entry);
  // Searching backwards from position 0 can match only at the very start, so this tests that the
  // text begins with the group header.
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  // The name shown comes from the entry's own file name without .desktop. The line breaks on both
  // sides make the search match a whole line.
  EXPECT_NE(text.find("\nName=Secure Drive\n"), std::string::npos);
  EXPECT_NE(text.find("\nComment=Primary Secure Drive\n"), std::string::npos);
  EXPECT_NE(text.find("\nIcon=/opt/norvane/drive.png\n"), std::string::npos);
  // Quoted; " ` $ \ escaped inside the quotes, then each backslash doubled
  // as a string value; % doubled.
  EXPECT_NE(text.find("\nExec=\"/opt/norvane/norvane\" \"/home/a b/My \\\\\"50%%\\\\\" \\\\$x\\\\\\\\y.nrv\"\n"),
            std::string::npos)
      << text;
  // The parent folder does not exist and is not created, so nothing can be written.
  EXPECT_FALSE(CreateShortcutFile((root_ / "no/such/x.desktop").string(), "a", "", "", ""));
}

}  // namespace
}  // namespace Norvane
