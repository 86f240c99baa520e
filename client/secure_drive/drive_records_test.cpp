// The registered drives: key names, values, the prune rule, the
// container's description area, size texts and the small shared helpers.
// No daemon runs here (the mounted state is tested in testing/drive-list).
#include "client/secure_drive/drive_records.h"

#include <gtest/gtest.h>
#include <wx/msgdlg.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client/secure_drive/container_layout.h"
#include "client/secure_drive/secure_drive_results.h"
#include "core/token/card/key_records.h"
#include "core/token/codec/text.h"
#include "platform/byte_order.h"
#include "platform/registry.h"
#include "platform/shared_file.h"
#include "platform/win32_errors.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

using Bytes = std::vector<uint8_t>;
using registry::RegKey;

// Checks the registered-drive functions against a throwaway directory: containers are real files
// there, and the registry, run directory and path map are pointed into it through the environment.
// Tests build a container with MakeContainer, call the functions, then look at the result from
// outside, through ReadFile for the bytes and Registered for the key names. With neither daemon
// nor token reachable, calls that need one take their failure or fallback path. SetUp must run
// before the first registry call, since the redirection is what keeps a test off the user's own
// records.
class DriveRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last argument 1 replaces a value already set, so each test gets its own directory even
    // though the variables outlive the test before it.
    setenv("NORVANE_REGISTRY_ROOT", (dir_.path() + "/registry").c_str(), 1);
    setenv("NORVANE_RUN_DIR", (dir_.path() + "/run").c_str(), 1);  // no daemon
    setenv("NORVANE_PATH_MAP", (dir_.path() + "/path-map.conf").c_str(), 1);
    setenv("PCSCLITE_CSOCK_NAME", (dir_.path() + "/no-pcscd").c_str(), 1);  // no token
  }

  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  // A container file: the header area with a key set naming `groups`, the
  // description area as given, and a little volume.
  std::string MakeContainer(const std::string& name, const std::vector<TokenId>& groups,
                            const Bytes& descriptionArea = {}) {
    // The zero fill matters: a zero flag byte means the container holds no description, and unused
    // key set entries stay blank.
    Bytes file(kHeaderAreaSize + 4096, 0);
    StoreLe32(&file[kKeySetOffset], kKeySetMagic);
    // Entries lie 53 bytes apart, so the second group's id starts 53 bytes after the first. The id
    // at the head of an entry is filled in and the rest stays zero. The caller must pass few
    // enough groups to fit the header area.
    for (size_t i = 0; i < groups.size(); ++i)
      std::copy(groups[i].begin(), groups[i].end(), &file[kKeySetOffset + kKeySetGroupsOffset + 53 * i]);
    // The area begins with its flag byte, so it is copied to the flag's offset, not the text's. An
    // empty area copies nothing and leaves the flag zero.
    std::copy(descriptionArea.begin(), descriptionArea.end(), &file[kDescriptionFlagOffset]);
    std::string path = Path(name);
    // The stream is a temporary: it closes at the end of this statement, so the contents are
    // flushed before the path is handed back.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    return path;
  }

  // Reads the whole file for byte comparison; a file that cannot be opened gives an empty result.
  static Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  // Walks the key names and compares them exactly. Opening the key by name would not do, because
  // registry names ignore case and a record for "Case.nrv" would answer for "case.nrv". A base key
  // that does not exist yet counts as not registered.
  static bool Registered(const std::string& path) {
    RegKey base;
    if (RegKey::Open(registry::Hive::CurrentUser, kDriveRecordsKey, registry::Access::Read, base) != 0) return false;
    std::u16string name;
    for (uint32_t i = 0; base.EnumKey(i, name) == ERROR_SUCCESS; ++i)
      if (PathOfRegistryName(name) == path) return true;
    return false;
  }

  test::TempDir dir_;
};

TEST_F(DriveRecords, KeyNamesAreThePathsThatCanBeOne) {
  EXPECT_EQ(u"/Drives/A.nrv", DriveRegistryName("/Drives/A.nrv").value());
  EXPECT_EQ("/Drives/A.nrv", PathOfRegistryName(u"/Drives/A.nrv"));
  // The conversion is from UTF-8: the two bytes c3 a9 become the single unit U+00E9.
  EXPECT_EQ(u"/d/\u00e9t\u00e9.nrv", DriveRegistryName("/d/\xc3\xa9t\xc3\xa9.nrv").value());
  // The last entry is one slash and 255 letters, 256 characters in all, one too many for a key
  // name. The byte ff never occurs in valid UTF-8.
  for (std::string bad : {std::string(), std::string("/a\\b.nrv"), std::string("/x\xff.nrv"),
                          "/" + std::string(255, 'n')})
    EXPECT_FALSE(DriveRegistryName(bad)) << bad;
  // One slash and 254 letters make 255 characters, the longest name accepted.
  EXPECT_TRUE(DriveRegistryName("/" + std::string(254, 'n')));

  SecureDriveRecord record;
  record.path = MakeContainer("A.nrv", {});
  record.sizeText = std::u16string(kEmptyContainerSize);
  ASSERT_EQ(kSaveDriveRecordOk, SaveDriveRecord(record, false));
  std::vector<SecureDriveRecord> list;
  ASSERT_EQ(kLoadDriveRecordOk, LoadDriveRecord(list, *DriveRegistryName(record.path)));
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(record.path, list[0].path);
}

// Each table line gives a value name, its type ("sz" or a number), its data, the record field to
// look at and the text expected there. No container is made for the name: loading one record does
// not need the file.
TEST_F(DriveRecords, ValuesReadAsTheTableSays) {
  const std::u16string name = u"/drives/v.nrv";
  for (const test::DataLine& l : test::ReadDataFile("drive_values.txt")) {
    SCOPED_TRACE("drive_values.txt:" + std::to_string(l.number));
    RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, RegKey::Create(registry::Hive::CurrentUser, std::u16string(kDriveRecordsKey) + name,
                                            registry::Access::Write, key));
    // Clears what the previous line stored; otherwise an older value could supply the field under
    // test.
    ASSERT_EQ(ERROR_SUCCESS, key.DeleteTree(u""));
    std::u16string valueName = Utf8ToWide(l.fields.at(0));
    if (l.fields.at(1) == "sz")
      ASSERT_EQ(ERROR_SUCCESS, key.SetStringUtf8(valueName, l.fields.at(2)));
    else
      ASSERT_EQ(ERROR_SUCCESS, key.SetDword(valueName, uint32_t(std::stoul(l.fields.at(2)))));
    // Loading appends, so a new list per line keeps the record at index 0 the one just read.
    std::vector<SecureDriveRecord> list;
    ASSERT_EQ(kLoadDriveRecordOk, LoadDriveRecord(list, name));
    const SecureDriveRecord& r = list.at(0);
    const std::string& field = l.fields.at(3);
    const std::string& expected = l.fields.at(4);
    std::string got;
    if (field == "alwaysUnlock") got = r.alwaysUnlock ? "1" : "0";
    else if (field == "unlockReadOnly") got = r.unlockReadOnly ? "1" : "0";
    else if (field == "primaryDrive") got = r.primaryDrive ? "1" : "0";
    else if (field == "drive") got = std::to_string(r.driveNumber);
    else if (field == "description") got = WideToUtf8(r.description);
    else if (field == "shortName") got = WideToUtf8(r.shortName);
    else if (field == "sizeText") got = WideToUtf8(r.sizeText);
    else if (field == "groupListText") got = WideToUtf8(r.groupListText);
    else FAIL() << "unknown field " << field;
    EXPECT_EQ(expected, got);
    // A loaded record is not yet known to be mounted, so its current letter and its preferred one
    // must agree.
    EXPECT_EQ(r.driveNumber, r.preferredDriveNumber);
    EXPECT_FALSE(r.mounted);
  }
}

TEST_F(DriveRecords, SaveWritesTheRecordAndTheContainersDescription) {
  SecureDriveRecord record;
  record.path = MakeContainer("D.nrv", {});
  record.shortName = u"DATA";
  // 200 characters exceed the 127 the container can keep, so the registry copy and the container
  // copy have to differ in length.
  for (int i = 0; i < 200; ++i) record.description.push_back(char16_t(u'a' + i % 26));
  record.description[3] = u'\u0141';  // above 255: its low byte, 0x41
  record.sizeText = u"1.0 MB";
  record.alwaysUnlock = true;
  // Drive numbers count from A: as 0, so 4 is stored as "E:".
  record.driveNumber = 4;
  Bytes before = ReadFile(record.path);
  ASSERT_EQ(kSaveDriveRecordOk, SaveDriveRecord(record, false));

  RegKey key;
  ASSERT_EQ(ERROR_SUCCESS, RegKey::Open(registry::Hive::CurrentUser,
                                        std::u16string(kDriveRecordsKey) + *DriveRegistryName(record.path),
                                        registry::Access::Read, key));
  std::u16string text;
  ASSERT_EQ(ERROR_SUCCESS, key.GetString(drive_value::kDescription, text));
  EXPECT_EQ(record.description, text);  // whole in the registry
  ASSERT_EQ(ERROR_SUCCESS, key.GetString(drive_value::kDriveLetter, text));
  EXPECT_EQ(u"E:", text);
  std::u16string name;
  std::vector<std::u16string> names;
  for (uint32_t i = 0; key.EnumValue(i, name) == ERROR_SUCCESS; ++i) names.push_back(name);
  // Eight is the number of names in drive_value: a save writes the full set, fields left at their
  // defaults included.
  EXPECT_EQ(8u, names.size());

  // The container keeps 127 characters, one byte each, then zeros.
  Bytes after = ReadFile(record.path);
  EXPECT_EQ(1, after[kDescriptionFlagOffset]);
  std::string kept(after.begin() + kDescriptionOffset, after.begin() + kDescriptionOffset + 127);
  EXPECT_EQ(WideToNarrow(record.description.substr(0, 127)), kept);
  EXPECT_EQ(0x41, after[kDescriptionOffset + 3]);
  // The text area is 128 bytes, so after 127 characters one byte remains for the closing zero.
  EXPECT_EQ(0, after[kDescriptionOffset + 127]);
  // Saving must leave the header bytes ahead of the flag as they were.
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + kDescriptionFlagOffset, after.begin()));
  // Reading back is lossy: index 3 returns as "A" (0x41), and 4 + 123 characters make the 127
  // kept.
  EXPECT_EQ(u"abc\u0041" + record.description.substr(4, 123),
            DescriptionOfArea(&after[kDescriptionOffset], kDescriptionSize));

  // An existing record is kept unless overwrite is asked.
  record.shortName = u"OTHER";
  EXPECT_EQ(kSaveDriveRecordExists, SaveDriveRecord(record, false));
  EXPECT_EQ(kSaveDriveRecordOk, SaveDriveRecord(record, true));

  // "0 MB": the container is not written, even when it is missing.
  SecureDriveRecord empty;
  empty.path = MakeContainer("E.nrv", {});
  empty.description = u"not written";
  empty.sizeText = std::u16string(kEmptyContainerSize);
  Bytes emptyBefore = ReadFile(empty.path);
  EXPECT_EQ(kSaveDriveRecordOk, SaveDriveRecord(empty, false));
  EXPECT_EQ(emptyBefore, ReadFile(empty.path));
  // A missing container with a size text: the record is written, the
  // description is not.
  SecureDriveRecord gone;
  gone.path = Path("gone.nrv");
  gone.sizeText = u"1 KB";
  // This result does not mean that nothing was saved: the registry record is in place before the
  // container write fails, as the next check shows.
  EXPECT_EQ(kSaveDriveRecordNotWritten, SaveDriveRecord(gone, false));
  EXPECT_TRUE(Registered(gone.path));
}

// The two names must be distinct files on disk while sharing one registry key, so the test relies
// on a file system that tells letter case apart.
TEST_F(DriveRecords, APathDifferingOnlyInCaseIsRefused) {
  SecureDriveRecord upper, lower;
  upper.path = MakeContainer("Case.nrv", {});
  lower.path = MakeContainer("case.nrv", {});
  upper.sizeText = lower.sizeText = std::u16string(kEmptyContainerSize);
  ASSERT_EQ(kSaveDriveRecordOk, SaveDriveRecord(upper, false));
  {
    testing::DialogScript script;
    // The answer is queued before the call, so the warning box raised inside SaveDriveRecord is
    // answered without a user.
    script.AnswerBox();
    // Overwrite is asked for and still refused: it covers a record of the same path, not one
    // belonging to another container.
    EXPECT_EQ(kSaveDriveRecordCaseClash, SaveDriveRecord(lower, true));
    ASSERT_EQ(1u, script.Boxes().size());
    EXPECT_EQ("Drive Not Registered", script.Boxes()[0].caption);
    EXPECT_NE(std::string::npos, script.Boxes()[0].text.find(lower.path));
  }
  // The other container's record is neither loaded nor deleted under this name.
  std::vector<SecureDriveRecord> list;
  // A plain key lookup would find the upper-case record here, so loading and deleting both have to
  // compare the stored name exactly.
  EXPECT_EQ(kLoadDriveRecordNoKey, LoadDriveRecord(list, *DriveRegistryName(lower.path)));
  EXPECT_EQ(kDeleteDriveRecordNotDeleted, DeleteDriveRecord(lower.path));
  EXPECT_TRUE(Registered(upper.path));
  EXPECT_EQ(kDeleteDriveRecordOk, DeleteDriveRecord(upper.path));
  EXPECT_FALSE(Registered(upper.path));
  EXPECT_TRUE(std::filesystem::exists(upper.path));
}

TEST_F(DriveRecords, MissingContainersLeaveTheListAndOnePassPrunesOneRecord) {
  // The "0 MB" size text lets a missing container register with an Ok result, since the save then
  // never touches the file.
  auto registerPath = [](const std::string& path) {
    SecureDriveRecord r;
    r.path = path;
    r.sizeText = std::u16string(kEmptyContainerSize);
    ASSERT_EQ(kSaveDriveRecordOk, SaveDriveRecord(r, false));
  };
  std::string present = MakeContainer("present.nrv", {});
  registerPath(present);
  std::vector<std::string> missing;
  // Numbering from 10 keeps the names at two digits, so their sorted order is also the order of
  // the vector, and the last element is the last one walked.
  for (int i = 0; i < 3; ++i) missing.push_back(Path("gone/m" + std::to_string(10 + i) + ".nrv"));
  for (const auto& p : missing) registerPath(p);

  std::vector<SecureDriveRecord> list;
  ASSERT_EQ(kRefreshDriveListNoMountedList, RefreshDriveList(nullptr, list));  // no daemon
  list.clear();
  // Three missing containers are far below the limit of twenty, so they leave the list but keep
  // their records.
  ASSERT_EQ(kLoadDriveRecordOk, EnumerateDriveRecords(list));
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(present, list[0].path);
  for (const auto& p : missing) EXPECT_TRUE(Registered(p)) << p;

  // Twenty-two missing: the record of the last one walked goes, one a pass.
  for (int i = 3; i < 22; ++i) missing.push_back(Path("gone/m" + std::to_string(10 + i) + ".nrv"));
  for (size_t i = 3; i < missing.size(); ++i) registerPath(missing[i]);
  list.clear();
  ASSERT_EQ(kLoadDriveRecordOk, EnumerateDriveRecords(list));
  EXPECT_EQ(1u, list.size());
  EXPECT_FALSE(Registered(missing.back()));
  for (size_t i = 0; i + 1 < missing.size(); ++i) EXPECT_TRUE(Registered(missing[i])) << missing[i];
  list.clear();
  // Twenty-one are still missing, so this walk removes m30, at index 20. That leaves twenty, which
  // is not more than the limit, so m29 and those before it would stay on further walks.
  ASSERT_EQ(kLoadDriveRecordOk, EnumerateDriveRecords(list));
  EXPECT_FALSE(Registered(missing[20]));
  EXPECT_TRUE(Registered(missing[19]));
  EXPECT_TRUE(Registered(present));
}

TEST_F(DriveRecords, DetailsOfALockedContainerComeFromTheFile) {
  auto area = DescriptionArea(u"Team files");
  std::string path = MakeContainer("g.nrv", {TokenId{0x81, 0, 0, 0, 5}, kDefaultGroupId}, Bytes(area.begin(), area.end()));
  SecureDriveRecord record;
  record.path = path;
  // The old description and group text are there to be replaced, which shows that the details come
  // from the file and not from the record passed in.
  record.description = u"old";
  record.groupListText = u"stale;";
  ASSERT_EQ(kReadDriveDetailsOk, ReadDriveDetails(nullptr, record));
  EXPECT_EQ(u"Team files", record.description);
  // No token knows the groups: their ids stand in, role byte first.
  EXPECT_EQ(u"81-00-00-00-05;00-00-00-00-09;", record.groupListText);
  EXPECT_TRUE(record.groups.empty());
  EXPECT_FALSE(record.mounted);

  // Without the flag the description stays; a key set of another version
  // names no group.
  std::string plain = MakeContainer("p.nrv", {TokenId{0x81, 0, 0, 0, 5}});
  // Changes the first byte of the key set's magic in place; opening for both reading and writing
  // keeps the rest of the file from being truncated. The group id is still there, but it must no
  // longer be read.
  std::fstream(plain, std::ios::in | std::ios::out | std::ios::binary).seekp(kKeySetOffset).put(char(0x01));
  // The same record is used again on purpose: its description survives from the first read because
  // the flag is zero, while its group text is emptied.
  record.path = plain;
  ASSERT_EQ(kReadDriveDetailsOk, ReadDriveDetails(nullptr, record));
  EXPECT_EQ(u"Team files", record.description);
  EXPECT_EQ(u"", record.groupListText);

  record.path = Path("none.nrv");
  EXPECT_EQ(kReadDriveDetailsFailed, ReadDriveDetails(nullptr, record));
}

TEST_F(DriveRecords, GroupChangesLeaveTheContainerAsItWasOnFailure) {
  SecureDriveRecord record;
  record.path = MakeContainer("c.nrv", {});
  Bytes before = ReadFile(record.path);
  // One more than kMaxDriveGroups, so the call is refused on the count.
  record.groups.resize(33);
  EXPECT_EQ(kChangeDriveGroupsRefused, ChangeDriveGroups(record));
  EXPECT_EQ(before, ReadFile(record.path));
  // No token to rebuild the key set: nothing is written.
  record.groups.resize(1);
  EXPECT_EQ(kChangeDriveGroupsTokenFailed, ChangeDriveGroups(record));
  EXPECT_EQ(before, ReadFile(record.path));
  record.path = Path("none.nrv");
  // With the same single group the result is a refusal, not a token failure, so the container is
  // looked at before the token.
  EXPECT_EQ(kChangeDriveGroupsRefused, ChangeDriveGroups(record));
}

TEST(FormatVolumeSize, TheTable) {
  for (const test::DataLine& l : test::ReadDataFile("volume_size.txt"))
    EXPECT_EQ(l.fields.at(1), WideToUtf8(FormatVolumeSize(std::stoll(l.fields.at(0))))) << "line " << l.number;
}

TEST(ByteText, OneCharacterPerByte) {
  // Bytes above 7f must widen as unsigned: e9 becomes U+00E9, where a sign-extended char would
  // give U+FFE9.
  EXPECT_EQ(u"\u00e9\u00ff\u0001", NarrowToWide("\xe9\xff\x01"));
  // The low byte is kept: 0141 gives 41 and 0100 gives 00. The explicit length 3 is needed because
  // the expected string ends in a zero byte.
  EXPECT_EQ(std::string("\x41\xe9\x00", 3), WideToNarrow(std::u16string(u"\u0141\u00e9\u0100")));
  // Of 130 characters 127 fit: index 0 is the flag, 1 to 127 hold the text and 128 is the closing
  // zero.
  auto area = DescriptionArea(std::u16string(130, u'x'));
  EXPECT_EQ(1, area[0]);
  EXPECT_EQ(0, area[128]);
  EXPECT_EQ(std::u16string(127, u'x'), DescriptionOfArea(&area[1], 128));
  // The initializer zeroes the other 126 bytes, and the text ends at the first zero, not at the
  // size passed.
  const uint8_t full[128] = {'a', 'b'};
  EXPECT_EQ(u"ab", DescriptionOfArea(full, 128));
}

TEST_F(DriveRecords, FileInUseWhileAnotherOpenRefusesToShare) {
  std::string path = MakeContainer("held.nrv", {});
  // A closed file, a folder and a missing path all count as free, and none of them brings up a
  // box.
  EXPECT_FALSE(CheckFileInUse(path, nullptr, true));
  EXPECT_FALSE(CheckFileInUse(dir_.path(), nullptr, true));
  EXPECT_FALSE(CheckFileInUse(Path("none"), nullptr, false));
  SharedFile holder;
  // Share mode 0 refuses other opens for as long as the holder lives, so it must stay in scope
  // until after the check.
  ASSERT_EQ(ERROR_SUCCESS, SharedFile::Open(path, FileAccess::ReadWrite, 0, holder));
  testing::DialogScript script;
  script.AnswerBox();
  EXPECT_TRUE(CheckFileInUse(path, nullptr, true));
  ASSERT_EQ(1u, script.Boxes().size());
  EXPECT_EQ("File In Use", script.Boxes()[0].caption);
  EXPECT_EQ("Operation failed because the following file or folder is in use by another program:\n\n" + path,
            script.Boxes()[0].text);
}

TEST_F(DriveRecords, FolderPickerAndFreeSpace) {
  {
    testing::DialogScript script;
    // Answers are used in order: the first picks the folder, and the empty one stands for a
    // cancelled picker, which must leave the caller's string alone.
    script.AnswerFolder(dir_.path()).AnswerFolder("");
    std::string folder = "unchanged";
    EXPECT_TRUE(BrowseForFolder(u"Choose a folder", nullptr, folder));
    EXPECT_EQ(dir_.path(), folder);
    folder = "unchanged";
    EXPECT_FALSE(BrowseForFolder(u"Choose a folder", nullptr, folder));
    EXPECT_EQ("unchanged", folder);
    EXPECT_EQ((std::vector<std::string>{"Choose a folder", "Choose a folder"}), script.FolderPickers());
  }
  uint64_t free = GetFreeSpaceOfVolume(dir_.path());
  EXPECT_GT(free, 0u);
  // A file not made yet: the volume of its nearest folder.
  uint64_t later = GetFreeSpaceOfVolume(Path("not/yet/made.nrv"));
  // Free space can change between the two calls, so the test asks for more than half of the first
  // figure instead of equality.
  EXPECT_GT(later, free / 2);
  // An empty path leads to no folder, so the size is unknown and reported as 0.
  EXPECT_EQ(0u, GetFreeSpaceOfVolume(""));
}

}  // namespace
}  // namespace Norvane
