// The file API on local paths, in a temporary folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "core/vault/nrv_file_system.h"
#include "platform/win32_errors.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

// GoogleTest builds a new fixture object for each test, so every test starts with its own folder
// and its own NrvFileSystem, and short names such as "a.txt" cannot clash between tests.
class LocalFiles : public ::testing::Test {
 protected:
  std::string At(const std::string& name) const { return dir_.path() + "/" + name; }
  // The temporary stream closes at the end of the statement, so the content has reached the file
  // before the next line runs. An existing file is emptied first; a failed open goes unreported.
  void Put(const std::string& name, const std::string& content) { std::ofstream(At(name)) << content; }
  // A file that cannot be opened also reads as an empty string, so comparing with "" does not
  // prove that the file exists.
  std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Directory order is not defined, hence the sort. The trailing slash puts the folder flag into
  // the compared text: a folder "sub" becomes "sub/", a file keeps its plain name.
  std::vector<std::string> Names(const std::vector<VaultFileInfo>& list) {
    std::vector<std::string> names;
    for (const VaultFileInfo& e : list) names.push_back(e.name + (e.isFolder != 0 ? "/" : ""));
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared before fs_, so it is destroyed after it and the folder object outlives the file
  // system that works in it.
  test::TempDir dir_{"norvane-file-api"};
  NrvFileSystem fs_;
};

TEST_F(LocalFiles, OpenFlagsAndDispositions) {
  Put("a.txt", "hello");
  ASSERT_EQ(mkdir(At("folder").c_str(), 0755), 0);
  struct Case {
    const char* what;
    std::string path;
    int32_t flags, access, deny;
    uint32_t result;
  };
  // The rows run in order in one folder, and what a create row makes stays there, so "new" and
  // "b.txt" must not be used by an earlier row. Access 3 is read and write together (1 | 2). A
  // folder open that asks for read access or denies reading ends as a sharing violation.
  const std::vector<Case> cases = {
      {"a folder with access", At("folder"), kOpenFolder, kVaultAccessRead, 0, ERROR_SHARING_VIOLATION},
      {"a folder with deny", At("folder"), kOpenFolder, 0, kVaultDenyRead, ERROR_SHARING_VIOLATION},
      {"a folder", At("folder"), kOpenFolder, 0, 0, ERROR_SUCCESS},
      {"a new folder", At("new"), kOpenFolder | kOpenCreate, 0, 0, ERROR_SUCCESS},
      {"an existing folder, exclusive", At("folder"), kOpenFolder | kOpenCreate | kOpenExclusive, 0, 0,
       ERROR_ALREADY_EXISTS},
      {"exclusive on an existing file", At("a.txt"), kOpenCreate | kOpenExclusive, 3, 0, ERROR_ALREADY_EXISTS},
      {"missing without create", At("none"), 0, 1, 0, ERROR_FILE_NOT_FOUND},
      {"missing folder on the way", At("none/x"), kOpenCreate, 3, 0, ERROR_PATH_NOT_FOUND},
      {"a name the system finds too long", At(std::string(300, 'n')), kOpenCreate, 3, 0,
       ERROR_FILENAME_EXCED_RANGE},
      {"exclusive on a new file", At("b.txt"), kOpenCreate | kOpenExclusive, 3, 0, ERROR_SUCCESS},
      {"existence only", At("a.txt"), 0, 0, 0, ERROR_SUCCESS},
      {"create without access", At("c.txt"), kOpenCreate, 0, 0, ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts at -1 so that the check for 0 after a failed open passes only when Open itself has
    // reset the handle.
    int32_t h = -1;
    EXPECT_EQ(fs_.Open(h, c.path, c.flags, c.access, c.deny), c.result);
    if (c.result != ERROR_SUCCESS) {
      EXPECT_EQ(h, 0);
      continue;
    }
    EXPECT_GT(h, 0);
    // Vault handles carry the bits of kVaultHandleBase, so a local handle has to stay below it for
    // the two kinds to be told apart by value.
    EXPECT_LT(static_cast<uint32_t>(h), kVaultHandleBase);
    EXPECT_EQ(fs_.Close(h), ERROR_SUCCESS);
    EXPECT_EQ(h, 0);
  }
  // Asks the system directly, so a create that reported success without making anything would show
  // here.
  struct stat st {};
  EXPECT_EQ(stat(At("new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(stat(At("c.txt").c_str(), &st), 0);

  // Truncate, create and truncate, create.
  int32_t h = 0;
  ASSERT_EQ(fs_.Open(h, At("a.txt"), kOpenTruncate, 3, 0), ERROR_SUCCESS);
  ASSERT_EQ(fs_.Close(h), ERROR_SUCCESS);
  EXPECT_EQ(Get(At("a.txt")), "");
  // The file needs content again, otherwise the next open could not show that kOpenCreate without
  // kOpenTruncate keeps what is there.
  Put("a.txt", "again");
  ASSERT_EQ(fs_.Open(h, At("a.txt"), kOpenCreate, 3, 0), ERROR_SUCCESS);
  ASSERT_EQ(fs_.Close(h), ERROR_SUCCESS);
  EXPECT_EQ(Get(At("a.txt")), "again");
  ASSERT_EQ(fs_.Open(h, At("a.txt"), kOpenCreate | kOpenTruncate, 3, 0), ERROR_SUCCESS);
  ASSERT_EQ(fs_.Close(h), ERROR_SUCCESS);
  EXPECT_EQ(Get(At("a.txt")), "");

  // Create over a read-only file succeeds.
  Put("ro.txt", "x");
  ASSERT_EQ(chmod(At("ro.txt").c_str(), 0444), 0);
  ASSERT_EQ(fs_.Open(h, At("ro.txt"), kOpenCreate, 3, 0), ERROR_SUCCESS);
  EXPECT_EQ(fs_.Close(h), ERROR_SUCCESS);
  // The Close before it set h to 0, so this one is given handle 0, which is refused rather than
  // ignored.
  EXPECT_EQ(fs_.Close(h), ERROR_INVALID_HANDLE);

  // Never the handle 0, even when 0 is free.
  const int savedIn = dup(0);
  ASSERT_GE(savedIn, 0);
  // POSIX hands out the lowest free descriptor, so with 0 closed a plain open would return exactly
  // 0. The duplicate in savedIn keeps standard input alive meanwhile.
  close(0);
  const uint32_t r = fs_.Open(h, At("a.txt"), 0, 1, 0);
  // Copied before Close, which resets h to 0 and would make the last check fail every time.
  const int32_t got = h;
  (void)fs_.Close(h);
  // Standard input is back in place before the results are checked.
  dup2(savedIn, 0);
  close(savedIn);
  EXPECT_EQ(r, ERROR_SUCCESS);
  EXPECT_NE(got, 0);
}

TEST_F(LocalFiles, DenyBitsHoldBetweenOurOwnOpens) {
  Put("s.txt", "shared");
  int32_t first = 0, second = 0;
  ASSERT_EQ(fs_.Open(first, At("s.txt"), 0, 3, kVaultDenyWrite), ERROR_SUCCESS);
  EXPECT_EQ(fs_.Open(second, At("s.txt"), 0, 3, 0), ERROR_SHARING_VIOLATION);
  // Even a reader that denies nothing is refused while the first open denies writing.
  EXPECT_EQ(fs_.Open(second, At("s.txt"), 0, 1, 0), ERROR_SHARING_VIOLATION);
  ASSERT_EQ(fs_.Close(first), ERROR_SUCCESS);
  ASSERT_EQ(fs_.Open(first, At("s.txt"), 0, 1, 0), ERROR_SUCCESS);
  EXPECT_EQ(fs_.Open(second, At("s.txt"), 0, 1, 0), ERROR_SUCCESS);
  EXPECT_EQ(fs_.Close(second), ERROR_SUCCESS);
  // The conflict works in the other direction too: first only reads and denies nothing, but the
  // new open wants to deny reading, which first is already doing.
  EXPECT_EQ(fs_.Open(second, At("s.txt"), 0, 3, kVaultDenyRead | kVaultDenyWrite), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(fs_.Close(first), ERROR_SUCCESS);
}

TEST_F(LocalFiles, ReadWriteSetInfoAndStat) {
  int32_t h = 0;
  ASSERT_EQ(fs_.Open(h, At("f.bin"), kOpenCreate, 3, 0), ERROR_SUCCESS);
  uint32_t done = 0;
  // Ten bytes at offset 5 make the file 15 bytes long, with a gap in front of them.
  ASSERT_EQ(fs_.Write(h, "0123456789", 10, 5, &done), ERROR_SUCCESS);
  EXPECT_EQ(done, 10u);
  char buffer[32] = {};
  // Asks for 32 bytes where only 10 remain after offset 5: a short read at the end of the file is
  // a success, and done tells the real count.
  ASSERT_EQ(fs_.Read(h, buffer, sizeof buffer, 5, &done), ERROR_SUCCESS);
  EXPECT_EQ(done, 10u);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  // Cuts the 15 bytes to 7. The attributes argument is 0 but has no effect, because kSetAttributes
  // is not among the flags.
  ASSERT_EQ(fs_.SetInfo(h, 7, 0, 1600000000, kSetSize | kSetModified), ERROR_SUCCESS);
  VaultFileInfo info;
  ASSERT_EQ(fs_.Stat(At("f.bin"), &info), ERROR_SUCCESS);
  EXPECT_EQ(info, (VaultFileInfo{0, 7, 1600000000, FILE_ATTRIBUTE_NORMAL, "f.bin", 0}));
  ASSERT_EQ(fs_.SetInfo(h, 0, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, 0, kSetAttributes), ERROR_SUCCESS);
  ASSERT_EQ(fs_.Stat(At("f.bin"), &info), ERROR_SUCCESS);
  // Both attributes were set, but only the read-only one comes back from Stat for this file.
  EXPECT_EQ(info.attributes, FILE_ATTRIBUTE_READONLY);
  ASSERT_EQ(fs_.SetInfo(h, 0, 0, 0, kSetAttributes), ERROR_SUCCESS);
  struct stat st {};
  ASSERT_EQ(stat(At("f.bin").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u) << "the owner may write again";
  ASSERT_EQ(fs_.Close(h), ERROR_SUCCESS);
  EXPECT_EQ(fs_.Read(0, buffer, 1, 0, &done), ERROR_INVALID_HANDLE);
  EXPECT_EQ(fs_.SetInfo(0, 0, 0, 0, kSetSize), ERROR_INVALID_HANDLE);
  ASSERT_EQ(fs_.Stat(dir_.path(), &info), ERROR_SUCCESS);
  EXPECT_EQ(info.isFolder, 1);
  EXPECT_EQ(info.size, 0);
  EXPECT_EQ(info.attributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(fs_.Stat(At("missing"), nullptr), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(fs_.Stat(At("f.bin"), nullptr), ERROR_SUCCESS);
}

TEST_F(LocalFiles, Listings) {
  ASSERT_EQ(mkdir(At("top").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(At("top/sub").c_str(), 0755), 0);
  Put("top/one.txt", "1");
  Put("top/sub/two.txt", "22");
  // A link back up: listed, not entered again.
  ASSERT_EQ(symlink(At("top").c_str(), At("top/sub/loop").c_str()), 0);
  // One blank entry to begin with, so the exact comparison below also proves that a plain listing
  // empties the vector.
  std::vector<VaultFileInfo> list{{}};
  ASSERT_EQ(fs_.ListDirectory(At("top"), list, false), ERROR_SUCCESS);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"one.txt", "sub/"}));
  ASSERT_EQ(fs_.ListDirectory(At("top"), list, true), ERROR_SUCCESS);
  // The recursive call appends: the two names of the plain listing stay, and five from the walk
  // follow, seven in all. Walked names start at the parent of "top" and are joined with
  // backslashes.
  EXPECT_EQ(Names(list), (std::vector<std::string>{"one.txt", "sub/", "top/", "top\\one.txt", "top\\sub/",
                                                   "top\\sub\\loop/", "top\\sub\\two.txt"}));
  list.clear();
  EXPECT_EQ(fs_.ListDirectory(At("missing"), list, false), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(fs_.ListDirectory(At("missing"), list, true), ERROR_FILE_NOT_FOUND);
}

TEST_F(LocalFiles, DeleteAndWipe) {
  // Without wipe a non-empty folder goes with its contents.
  ASSERT_EQ(mkdir(At("plain").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(At("plain/in").c_str(), 0755), 0);
  Put("plain/in/f", "x");
  EXPECT_EQ(fs_.Delete(At("plain"), false), ERROR_SUCCESS);
  EXPECT_NE(access(At("plain").c_str(), F_OK), 0);

  // With wipe: the file is written over (seen through a second hard link
  // outside the folder), a link's target is left alone, a FIFO goes without
  // blocking.
  ASSERT_EQ(mkdir(At("w").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(At("w/deeper").c_str(), 0755), 0);
  const std::string content(5000, 'A');
  Put("w/deeper/secret", content);
  // Both names share one inode, so the overwritten data can still be read here once the name
  // inside "w" is gone.
  ASSERT_EQ(link(At("w/deeper/secret").c_str(), At("second-link").c_str()), 0);
  Put("outside", "keep me");
  ASSERT_EQ(symlink(At("outside").c_str(), At("w/link").c_str()), 0);
  // Opening a FIFO for writing waits for a reader, so a wipe that treated it like a file would
  // hang here.
  ASSERT_EQ(mkfifo(At("w/fifo").c_str(), 0600), 0);
  Put("w/ro", "read-only");
  ASSERT_EQ(chmod(At("w/ro").c_str(), 0444), 0);
  EXPECT_EQ(fs_.Delete(At("w"), true), ERROR_SUCCESS);
  EXPECT_NE(access(At("w").c_str(), F_OK), 0);
  const std::string wiped = Get(At("second-link"));
  // The overwrite covers whole blocks of 4096 bytes: 5000 bytes take two of them, so the file
  // grows to 8192.
  EXPECT_EQ(wiped.size(), 8192u);
  // Looks for a long run because a single 'A' could also occur among the overwriting bytes.
  EXPECT_EQ(wiped.find(std::string(64, 'A')), std::string::npos);
  EXPECT_EQ(Get(At("outside")), "keep me");

  // A link given itself is removed, its target stays.
  ASSERT_EQ(symlink(At("outside").c_str(), At("top-link").c_str()), 0);
  EXPECT_EQ(fs_.Delete(At("top-link"), true), ERROR_SUCCESS);
  EXPECT_EQ(Get(At("outside")), "keep me");
  EXPECT_EQ(fs_.Delete(At("outside"), false), ERROR_SUCCESS);
  EXPECT_EQ(fs_.Delete(At("outside"), false), ERROR_FILE_NOT_FOUND);
}

TEST_F(LocalFiles, MovesAndPlans) {
  Put("a", "A");
  Put("b", "B");
  int32_t answer = -1;
  EXPECT_EQ(fs_.PlanMove(answer, At("a"), At("a"), false), ERROR_SUCCESS);
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(fs_.PlanMove(answer, At("a"), At("c"), false), ERROR_SUCCESS);
  // Planning moves nothing: "a" is still in place for the moves below.
  EXPECT_EQ(answer, 4);
  EXPECT_EQ(fs_.PlanMove(answer, At("missing"), At("c"), false), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(fs_.Move(At("a"), At("b"), false), ERROR_ALREADY_EXISTS);
  // Replacing is left to the caller, who copies and deletes. The source must be untouched, as the
  // next move uses it.
  EXPECT_EQ(fs_.Move(At("a"), At("b"), true), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(fs_.Move(At("a"), At("c"), false), ERROR_SUCCESS);
  EXPECT_EQ(Get(At("c")), "A");
  EXPECT_NE(access(At("a").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace Norvane

namespace Norvane {
namespace {

// Tile records count only while they match the listing, so the file on disk and the image returned
// are made from the same size and time.
class TileFiles : public LocalFiles {
 protected:
  // A file of the folder with the given size and time.
  VaultTileImage MakeFile(const std::string& name, size_t size, int64_t time, std::vector<uint8_t> jpeg) {
    Put(name, std::string(size, 'z'));
    // The first entry is the access time, left as it is; the second sets the modification time to
    // a whole second.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(time), 0}};
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and cannot stand in a
    // function that returns one.
    EXPECT_EQ(utimensat(AT_FDCWD, At(name).c_str(), times, 0), 0);
    return {size, time, name, std::move(jpeg)};
  }
  std::vector<uint8_t> TileBytes() {
    const std::string s = Get(At(std::string(kTileFileName)));
    return {s.begin(), s.end()};
  }
};

TEST_F(TileFiles, AppendLoadAndRewrite) {
  // Holds a stray entry so that the load has to empty the map even without a tile file.
  TileImageMap map{{"x", {}}};
  ASSERT_EQ(fs_.LoadTileImages(dir_.path(), map, nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(map.empty()) << "no tile file";

  const VaultTileImage a = MakeFile("a.jpg", 10, 1600000000, {1, 2, 3});
  const VaultTileImage b = MakeFile("b.jpg", 20, 1600000100, {4});
  ASSERT_EQ(fs_.AppendTileImage(dir_.path(), a), ERROR_SUCCESS);
  EXPECT_EQ(TileBytes(), SerializeTileImage(a)) << "a first append: the record at offset 0";
  ASSERT_EQ(fs_.AppendTileImage(dir_.path(), b), ERROR_SUCCESS);
  std::vector<uint8_t> both = SerializeTileImage(a);
  const std::vector<uint8_t> second = SerializeTileImage(b);
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(TileBytes(), both);

  // Everything matches: no rewrite.
  ASSERT_EQ(fs_.LoadTileImages(dir_.path(), map, nullptr), ERROR_SUCCESS);
  // Two images and the tile file's own entry.
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at("a.jpg"), a);
  EXPECT_EQ(map.at("b.jpg"), b);
  EXPECT_EQ(map.at(std::string(kTileFileName)).size, both.size());
  EXPECT_EQ(TileBytes(), both);

  // b changed: its record goes and the file is written again.
  MakeFile("b.jpg", 21, 1600000100, {});
  // Only the size differs, 21 against the recorded 20 with the same time, and that is enough to
  // drop the record.
  ASSERT_EQ(fs_.LoadTileImages(dir_.path(), map, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(map.count("b.jpg"), 0u);
  EXPECT_EQ(map.count("a.jpg"), 1u);
  // Parses the bytes on disk again, so that a.jpg is shown to have survived in the rewritten file
  // and not just in the map.
  TileImageMap again;
  std::vector<VaultFileInfo> listing;
  ASSERT_EQ(fs_.ListDirectory(dir_.path(), listing, false), ERROR_SUCCESS);
  (void)ReadTileRecords(TileBytes(), listing, again);
  EXPECT_EQ(again.count("a.jpg"), 1u);
  EXPECT_EQ(again.count("b.jpg"), 0u);

  // An empty map takes the file away.
  ASSERT_EQ(fs_.SaveTileImages(dir_.path(), {}), ERROR_SUCCESS);
  EXPECT_NE(access(At(std::string(kTileFileName)).c_str(), F_OK), 0);
}

TEST_F(TileFiles, OnlyTheFirstFiveMebibytesAreRead) {
  const VaultTileImage a = MakeFile("a.jpg", 10, 1600000000, {1});
  ASSERT_EQ(fs_.AppendTileImage(dir_.path(), a), ERROR_SUCCESS);
  // A record that runs past the limit ends the walk uncounted.
  ASSERT_EQ(fs_.AppendTileImage(dir_.path(), {1, 2, "gone.jpg", std::vector<uint8_t>(TILE_FILE_READ_LIMIT, 7)}),
            ERROR_SUCCESS);
  const size_t size = TileBytes().size();
  // Guards the setup: the second image alone fills the limit, so its record must cross it.
  ASSERT_GT(size, TILE_FILE_READ_LIMIT);
  TileImageMap map;
  ASSERT_EQ(fs_.LoadTileImages(dir_.path(), map, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(map.count("a.jpg"), 1u);
  // No "gone.jpg" exists in the folder, so a record that was read would have been dropped and the
  // file rewritten shorter.
  EXPECT_EQ(TileBytes().size(), size) << "nothing dropped that was seen: no rewrite";
}

}  // namespace
}  // namespace Norvane
