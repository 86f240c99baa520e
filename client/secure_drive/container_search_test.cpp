// The container search over a scratch tree: what it registers, what it
// keeps, the primary drive found again, links, and the data folder.
// No daemon and no token run here.
#include "client/secure_drive/container_search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client/secure_drive/container_layout.h"
#include "client/secure_drive/drive_records.h"
#include "client/secure_drive/secure_drive_results.h"
#include "core/token/card/key_records.h"
#include "platform/byte_order.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

namespace fs = std::filesystem;

// Points the registry, the daemon's folder and the card service at paths inside a scratch folder
// through the environment. The variables outlive a test, so SetUp sets them again for each new
// folder.
class ContainerSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets an empty registry of its own, so the record counts below start at zero and
    // the user's real list is not touched.
    setenv("NORVANE_REGISTRY_ROOT", (dir_.path() + "/registry").c_str(), 1);
    setenv("NORVANE_RUN_DIR", (dir_.path() + "/run").c_str(), 1);  // no daemon
    setenv("NORVANE_PATH_MAP", (dir_.path() + "/path-map.conf").c_str(), 1);
    setenv("PCSCLITE_CSOCK_NAME", (dir_.path() + "/no-pcscd").c_str(), 1);  // no token
    fs::create_directories(Tree(""));
  }

  // An empty name gives the root with a trailing slash. SearchContainers strips that slash before
  // joining names, so the paths it registers equal the ones built here and can be compared as
  // text.
  std::string Tree(const std::string& name) const { return dir_.path() + "/tree/" + name; }

  // A container of `volumeBytes` after its header area, described as given.
  std::string Container(const std::string& name, std::u16string description, size_t volumeBytes = 1 << 20) {
    // The header area is zero except for the key set's magic and the description with its flag; no
    // volume header is built, since the search only lists the file.
    std::vector<uint8_t> file(kHeaderAreaSize + volumeBytes, 0);
    StoreLe32(&file[kKeySetOffset], kKeySetMagic);
    const auto area = DescriptionArea(description);
    std::copy(area.begin(), area.end(), &file[kDescriptionFlagOffset]);
    const std::string path = Tree(name);
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before its path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    return path;
  }
  std::string EmptyFile(const std::string& name) {
    const std::string path = Tree(name);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path).close();
    return path;
  }

  // Reads the registry anew on each call, so a list taken before a search does not show what that
  // search added.
  static std::vector<SecureDriveRecord> Registered() {
    std::vector<SecureDriveRecord> list;
    (void)EnumerateDriveRecords(list);
    return list;
  }
  // The pointer refers into the list passed in, so that list has to be a named variable that
  // outlives it. A path that is not registered gives null.
  static const SecureDriveRecord* Find(const std::vector<SecureDriveRecord>& list, const std::string& path) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.path == path; });
    return it == list.end() ? nullptr : &*it;
  }

  test::TempDir dir_;
};

TEST_F(ContainerSearch, RegistersEveryContainerOfTheTreeInAnyLetterCase) {
  const std::string a = Container("a.nrv", u"Accounts 2026");
  const std::string b = EmptyFile("deeper/b.nrv");
  const std::string c = Container("c.NRV", u"Upper case");
  Container("notes.nrv.txt", u"not a container");
  // The test looks at the last four characters. Here these are the whole name, x.nr, which does
  // not begin with a dot.
  Container("x.nr", u"not a container");

  // The stars are stripped first and then the slashes, which leaves the plain tree folder.
  // Otherwise the registered paths would not match the ones returned by Container.
  SearchContainers(nullptr, dir_.path() + "/tree//**");
  const auto list = Registered();
  ASSERT_EQ(3u, list.size());

  const SecureDriveRecord* ra = Find(list, a);
  ASSERT_TRUE(ra);
  EXPECT_EQ(u"UNKNOWN", ra->shortName);
  EXPECT_EQ(u"Accounts 2026", ra->description);
  // The size shown is that of the volume, so the 3072 bytes of the header area are not counted.
  EXPECT_EQ(FormatVolumeSize(1 << 20), ra->sizeText);
  EXPECT_FALSE(ra->alwaysUnlock || ra->unlockReadOnly || ra->primaryDrive);
  EXPECT_EQ(18, ra->preferredDriveNumber);  // S: is free here

  const SecureDriveRecord* rb = Find(list, b);
  ASSERT_TRUE(rb);
  EXPECT_EQ(u"NONE", rb->shortName);
  EXPECT_EQ(u"0 MB", rb->sizeText);
  EXPECT_EQ(u"Unconfigured Secure Drive file", rb->description);
  EXPECT_EQ(0, fs::file_size(b)) << "an empty container is not written";

  ASSERT_TRUE(Find(list, c));
  EXPECT_EQ(u"Upper case", Find(list, c)->description);
}

TEST_F(ContainerSearch, AContainerAlreadyListedKeepsItsRecord) {
  SecureDriveRecord mine;
  mine.path = Container("kept.nrv", u"Mine");
  mine.shortName = u"MINE";
  mine.description = u"Mine";
  mine.sizeText = u"1.0 MB";
  mine.alwaysUnlock = true;
  mine.unlockReadOnly = true;
  // Differs from 18, the number the search would assign, so an overwritten record would be
  // noticed.
  mine.driveNumber = mine.preferredDriveNumber = 7;
  ASSERT_EQ(kSaveDriveRecordOk, SaveDriveRecord(mine, false));

  // The search does find this container and tries to save a record for it; the record already
  // stored under the same path has to win.
  SearchContainers(nullptr, Tree(""));
  const auto list = Registered();
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(u"MINE", list[0].shortName);
  EXPECT_EQ(7, list[0].driveNumber);
  EXPECT_TRUE(list[0].alwaysUnlock && list[0].unlockReadOnly);
}

TEST_F(ContainerSearch, OnlyTheFirstPrimaryDescriptionBecomesThePrimaryDrive) {
  Container("one/p.nrv", u"Primary Secure Drive");
  Container("two/p.nrv", u"Primary Secure Drive");
  Container("other.nrv", u"primary secure drive");  // exact text only

  SearchContainers(nullptr, Tree(""));
  const auto list = Registered();
  ASSERT_EQ(3u, list.size());
  // Counts instead of naming the winner, because the order in which a folder's entries are read is
  // not fixed. The second match finds the first one already registered and stays an ordinary
  // drive.
  const auto primaries = std::count_if(list.begin(), list.end(), [](const auto& r) { return r.primaryDrive; });
  EXPECT_EQ(1, primaries);
  // Both flags are set together for the primary drive and stay clear for the others.
  for (const auto& r : list) EXPECT_EQ(r.primaryDrive, r.alwaysUnlock) << r.path;

  // A search once a primary drive is registered makes no second one.
  Container("three/p.nrv", u"Primary Secure Drive");
  SearchContainers(nullptr, Tree("three"));
  const auto after = Registered();
  EXPECT_EQ(1, std::count_if(after.begin(), after.end(), [](const auto& r) { return r.primaryDrive; }));
}

TEST_F(ContainerSearch, LinksToFoldersAreNotWalkedAndALoopEnds) {
  const std::string inside = Container("real/in.nrv", u"Inside");
  // One link leads back up to the root of the tree and the other to a sibling folder. If links
  // were followed, the first would recurse without end and the second would register the same
  // container under another path.
  fs::create_directory_symlink(Tree(""), Tree("real/loop"));
  fs::create_directory_symlink(Tree("real"), Tree("again"));
  const std::string link = Tree("link.nrv");
  // A link to a regular file is registered under the path of the link, not of its target, hence
  // two records for one container. The dangling link fails the stat and is passed over.
  fs::create_symlink(inside, link);
  fs::create_symlink(Tree("gone"), Tree("dangling.nrv"));

  SearchContainers(nullptr, Tree(""));
  const auto list = Registered();
  ASSERT_EQ(2u, list.size()) << "the container and the link to it, each once";
  EXPECT_TRUE(Find(list, inside));
  EXPECT_TRUE(Find(list, link));

  // Unreadable folders and a missing start are skipped without a word.
  SearchContainers(nullptr, Tree("missing"));
  // An empty folder name returns at once; it does not stand for the root or the current folder.
  SearchContainers(nullptr, "");
}

TEST(NorvaneDataFolder, FromXdgElseHomeMadeOwnerOnly) {
  test::TempDir dir;
  const char* savedXdg = std::getenv("XDG_DATA_HOME");
  const char* savedHome = std::getenv("HOME");
  // Copied before the first setenv, which may invalidate the pointers from getenv. Afterwards
  // those pointers only tell whether a variable was set at all.
  const std::string oldXdg = savedXdg ? savedXdg : "", oldHome = savedHome ? savedHome : "";

  setenv("XDG_DATA_HOME", (dir.path() + "/xdg").c_str(), 1);
  // Neither the xdg folder nor its subfolder exists yet, so this call makes both; only the last
  // one is checked for mode 0700.
  EXPECT_EQ(dir.path() + "/xdg/norvane", NorvaneDataFolder());
  struct stat st {};
  ASSERT_EQ(0, ::stat((dir.path() + "/xdg/norvane").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777u);
  // One left open to others by an earlier version is closed again.
  ASSERT_EQ(0, ::chmod((dir.path() + "/xdg/norvane").c_str(), 0755));
  // The folder exists now, so this takes the other path: 0755 & 077 is 055, not zero, and the mode
  // is reset to 0700.
  EXPECT_EQ(dir.path() + "/xdg/norvane", NorvaneDataFolder());
  ASSERT_EQ(0, ::stat((dir.path() + "/xdg/norvane").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777u);

  // A value that does not start with a slash counts as not set, so the folder comes from HOME.
  setenv("XDG_DATA_HOME", "relative", 1);
  setenv("HOME", dir.path().c_str(), 1);
  EXPECT_EQ(dir.path() + "/.local/share/norvane", NorvaneDataFolder());

  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  // With neither variable set there is no base folder, and the result is empty rather than a
  // relative path.
  EXPECT_EQ("", NorvaneDataFolder());

  // Only variables that existed are put back; the others stay unset, which is not the same as
  // being empty.
  if (savedXdg) setenv("XDG_DATA_HOME", oldXdg.c_str(), 1);
  if (savedHome) setenv("HOME", oldHome.c_str(), 1);
}

}  // namespace
}  // namespace Norvane
