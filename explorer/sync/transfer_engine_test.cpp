// The transfer engine against the server simulator's vault and a local
// folder: imports, exports, moves inside the vault, merges, the progress
// positions, stops, refusals and names a server should never send.
#include "explorer/sync/transfer_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "explorer/sync/vault_sim_test_support.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

namespace fs = std::filesystem;

class TransferEngine : public LocalAndVaultTest {
 protected:
  void SetUp() override {
    LocalAndVaultTest::SetUp();
    fs::create_directories(dir_ / "out");
  }

  // Runs the engine, keeping what it told the caller.
  uint32_t Transfer(const std::vector<std::string>& sources, const std::string& destination, bool replace,
                    bool copy, bool merge) {
    TransferCallbacks callbacks;
    callbacks.status = [this](const std::string& text) { statuses_.push_back(text); };
    callbacks.progress = [this](double position, double scale) {
      EXPECT_EQ(scale, static_cast<double>(kTransferScale));
      positions_.push_back(static_cast<int64_t>(position));
      return true;
    };
    callbacks.keepGoing = [this] { return keepGoing_ ? keepGoing_() : true; };
    const uint32_t r = TransferItems(fs_, sources, destination, replace, copy, merge, callbacks);
    EXPECT_EQ(fs_.cancelCheck, nullptr) << "the connection keeps no record after the call";
    return r;
  }

  void MakeVaultFolder(const std::string& name) {
    int32_t h = 0;
    ASSERT_EQ(fs_.Open(h, Url(name), kOpenCreate | kOpenFolder, 0, 0), 0u);
    ASSERT_EQ(fs_.Close(h), 0u);
  }
  void MakeVaultFile(const std::string& name, const std::vector<uint8_t>& content) {
    int32_t h = Put(name, content);
    ASSERT_EQ(fs_.Close(h), 0u);
  }
  size_t Requests(uint8_t tag) {
    return WithFiles([&](SimVaultFiles& f) { return f.requests[tag]; });
  }
  bool Seen(const std::string& status) {
    return std::find(statuses_.begin(), statuses_.end(), status) != statuses_.end();
  }
  // Every name below a local folder, relative to it.
  std::vector<std::string> LocalNames(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) out.push_back(fs::relative(e.path(), folder));
    std::sort(out.begin(), out.end());
    return out;
  }

  // Some bytes have moved: a stop asked from here on falls inside a copy.
  bool Moving() const { return !positions_.empty() && positions_.back() > 0; }

  std::vector<std::string> statuses_;
  std::vector<int64_t> positions_;
  std::function<bool()> keepGoing_;
};

TEST_P(TransferEngine, ImportsAndExportsATree) {
  fs::create_directories(dir_ / "tree" / "sub");
  fs::create_directories(dir_ / "tree" / "empty");
  const auto a = RandomBytes(70000, 1);
  const auto b = RandomBytes(10, 2);
  WriteLocal(dir_ / "tree" / "sub" / "a.bin", a);
  WriteLocal(dir_ / "tree" / "b.txt", b);
  fs::last_write_time(dir_ / "tree" / "empty", fs::file_time_type::clock::now() - std::chrono::hours(1000));
  VaultFileInfo emptyBefore;
  ASSERT_EQ(fs_.Stat((dir_ / "tree" / "empty").string(), &emptyBefore), 0u);

  ASSERT_EQ(Transfer({(dir_ / "tree").string()}, Url("/"), false, true, false), 0u);
  EXPECT_EQ(VaultContent("/tree/sub/a.bin"), a);
  EXPECT_EQ(VaultContent("/tree/b.txt"), b);
  VaultFileInfo info;
  ASSERT_EQ(fs_.Stat(Url("/tree/empty"), &info), 0u);
  EXPECT_EQ(info.isFolder, 1);
  EXPECT_EQ(info.modified, emptyBefore.modified) << "folders take their time last";
  EXPECT_FALSE(VaultHas("/tree/sub/a.bin~RV.TMP"));
  EXPECT_TRUE(Seen("Building file list for 'tree'"));
  EXPECT_TRUE(Seen("Copying 'a.bin'"));
  EXPECT_TRUE(Seen("Finishing operation..."));
  // Each file's share is rounded up from its part of the whole.
  EXPECT_TRUE(std::is_sorted(positions_.begin(), positions_.end()));
  EXPECT_GE(positions_.back(), kTransferScale);
  // Again without replace: refused before anything is written.
  const size_t writes = Requests(MSG_WRITE_FILE);
  EXPECT_EQ(Transfer({(dir_ / "tree").string()}, Url("/"), false, true, false), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(Requests(MSG_WRITE_FILE), writes);

  // And back to the disk, beside a copy that exists.
  ASSERT_EQ(Transfer({Url("/tree")}, (dir_ / "out").string() + "/", false, true, false), 0u);
  EXPECT_EQ(ReadLocal(dir_ / "out" / "tree" / "sub" / "a.bin"), a);
  EXPECT_EQ(ReadLocal(dir_ / "out" / "tree" / "b.txt"), b);
  EXPECT_TRUE(fs::is_directory(dir_ / "out" / "tree" / "empty"));
  EXPECT_EQ(LocalNames(dir_ / "out"),
            (std::vector<std::string>{"tree", "tree/b.txt", "tree/empty", "tree/sub", "tree/sub/a.bin"}));
  EXPECT_EQ(Transfer({Url("/tree")}, (dir_ / "out").string() + "/", false, true, false), ERROR_ALREADY_EXISTS);
}

// Several sources from different folders, each from its own folder; a
// move deletes the sources once everything arrived.
TEST_P(TransferEngine, SourcesKeepTheirOwnFolders) {
  fs::create_directories(dir_ / "one");
  fs::create_directories(dir_ / "two" / "deeper");
  WriteLocal(dir_ / "one" / "x.bin", RandomBytes(100, 3));
  WriteLocal(dir_ / "two" / "deeper" / "y.bin", RandomBytes(200, 4));
  MakeVaultFolder("/in");
  ASSERT_EQ(Transfer({(dir_ / "one" / "x.bin").string(), (dir_ / "two" / "deeper").string()}, Url("/in/"), false,
                     false, false),
            0u);
  EXPECT_EQ(VaultContent("/in/x.bin"), RandomBytes(100, 3));
  EXPECT_EQ(VaultContent("/in/deeper/y.bin"), RandomBytes(200, 4));
  EXPECT_FALSE(fs::exists(dir_ / "one" / "x.bin"));
  EXPECT_FALSE(fs::exists(dir_ / "two" / "deeper"));
  EXPECT_TRUE(Seen("Moving 'x.bin'"));
  EXPECT_TRUE(Seen("Finishing move operation..."));
}

// Inside one vault the server does the work: one request per top-level
// item, the position after item i of n at (100 i + 99) / (100 n).
TEST_P(TransferEngine, InsideOneVaultTheServerMoves) {
  MakeVaultFolder("/from");
  MakeVaultFolder("/from/f");
  MakeVaultFolder("/to");
  MakeVaultFile("\\from\\f\\inner.bin", RandomBytes(5000, 5));
  MakeVaultFile("\\from\\g.bin", RandomBytes(6000, 6));
  MakeVaultFile("\\from\\h.bin", RandomBytes(7000, 7));
  const size_t moves = Requests(MSG_MOVE_FILE);
  const size_t writes = Requests(MSG_WRITE_FILE);
  ASSERT_EQ(Transfer({Url("/from/f"), Url("/from/g.bin"), Url("/from/h.bin")}, Url("/to/"), false, false, false), 0u);
  EXPECT_EQ(Requests(MSG_MOVE_FILE) - moves, 3u);
  EXPECT_EQ(Requests(MSG_WRITE_FILE), writes);
  ASSERT_EQ(positions_.size(), 3u);
  for (int64_t i = 0; i < 3; ++i) EXPECT_NEAR(positions_[i], (100 * i + 99) * kTransferScale / 300, 1) << i;
  EXPECT_EQ(VaultContent("/to/f/inner.bin"), RandomBytes(5000, 5));
  EXPECT_FALSE(VaultHas("/from/g.bin"));
  // The same item onto itself: nothing happens, and nothing is lost.
  ASSERT_EQ(Transfer({Url("/to/g.bin")}, Url("/to/"), false, false, false), 0u);
  EXPECT_EQ(VaultContent("/to/g.bin"), RandomBytes(6000, 6));
}

// A merge makes the destination a copy of the source: new files copied,
// changed ones updated, extra ones deleted.
TEST_P(TransferEngine, MergeDownloadMakesACopy) {
  MakeVaultFolder("/m");
  MakeVaultFolder("/m/sub");
  MakeVaultFile("\\m\\same.bin", RandomBytes(3000, 8));
  MakeVaultFile("\\m\\sub\\changed.bin", RandomBytes(9000, 9));
  MakeVaultFile("\\m\\new.bin", RandomBytes(100, 10));
  ASSERT_EQ(Transfer({Url("/m")}, (dir_ / "out").string() + "/", false, true, false), 0u);
  ASSERT_EQ(fs_.Delete(Url("/m/sub/changed.bin"), false), 0u);
  MakeVaultFile("\\m\\sub\\changed.bin", RandomBytes(9100, 11));
  fs::remove(dir_ / "out" / "m" / "new.bin");
  fs::create_directories(dir_ / "out" / "m" / "gone" / "deep");
  WriteLocal(dir_ / "out" / "m" / "gone" / "deep" / "z", {1});
  WriteLocal(dir_ / "out" / "m" / "extra.bin", {2});
  ASSERT_EQ(Transfer({Url("/m")}, (dir_ / "out").string() + "/", true, true, true), 0u);
  EXPECT_EQ(LocalNames(dir_ / "out"),
            (std::vector<std::string>{"m", "m/new.bin", "m/same.bin", "m/sub", "m/sub/changed.bin"}));
  EXPECT_EQ(ReadLocal(dir_ / "out" / "m" / "sub" / "changed.bin"), RandomBytes(9100, 11));
  EXPECT_TRUE(Seen("Looking for changes in 'm'"));
  EXPECT_TRUE(Seen("Preparing list of file changes..."));
}

// A download replaces the old local file only once the new one is whole: a
// stop, a refusal or a cut connection leaves it, and no temporary file.
TEST_P(TransferEngine, AFailedDownloadKeepsTheOldFile) {
  MakeVaultFile("\\big.bin", RandomBytes(3 << 20, 12));
  const std::vector<uint8_t> old(50, 'o');
  WriteLocal(dir_ / "out" / "big.bin", old);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    uint32_t result;  // 0: any failure
  };
  const Case cases[] = {
      {"stopped", [&] { keepGoing_ = [&] { return !Moving(); }; }, kCancelledReportNothing},
      {"refused", [&] { WithFiles([](SimVaultFiles& f) { f.faults[MSG_READ_FILE].status = ERROR_ACCESS_DENIED; }); },
       ERROR_ACCESS_DENIED},
      {"cut", [&] { WithFiles([](SimVaultFiles& f) { f.faults[MSG_READ_FILE].dropAfter = 10; }); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    const uint32_t r = Transfer({Url("/big.bin")}, (dir_ / "out").string() + "/", true, true, false);
    if (c.result != 0) {
      EXPECT_EQ(r, c.result);
    }
    EXPECT_NE(r, 0u);
    WithFiles([](SimVaultFiles& f) { f.faults.clear(); });
    keepGoing_ = nullptr;
    positions_.clear();
    EXPECT_EQ(ReadLocal(dir_ / "out" / "big.bin"), old);
    EXPECT_EQ(LocalNames(dir_ / "out"), (std::vector<std::string>{"big.bin"}));
  }
  // A new connection's transfer replaces it.
  NrvFileSystem again;
  ASSERT_EQ(Connect(again), 0u);
  ASSERT_EQ(TransferItems(again, {Url("/big.bin")}, (dir_ / "out").string() + "/", true, true, false, {}), 0u);
  EXPECT_EQ(ReadLocal(dir_ / "out" / "big.bin"), RandomBytes(3 << 20, 12));
}

// An upload that stops leaves no temporary file in the vault, and the
// old vault file as it was.
TEST_P(TransferEngine, AStoppedUploadLeavesNothing) {
  MakeVaultFile("\\up.bin", RandomBytes(10, 13));
  WriteLocal(dir_ / "up.bin", RandomBytes(3 << 20, 14));
  keepGoing_ = [&] { return !Moving(); };
  EXPECT_EQ(Transfer({(dir_ / "up.bin").string()}, Url("/"), true, true, false), kCancelledReportNothing);
  EXPECT_TRUE(Seen("Aborting file operation..."));
  std::string wire;
  ASSERT_EQ(fs_.EncryptVaultPath(wire, "up.bin~RV.TMP"), 0u);
  EXPECT_FALSE(WithFiles([&](SimVaultFiles& f) { return f.vaults[kVault].files.count(wire) != 0; }));
  ASSERT_EQ(fs_.EncryptVaultPath(wire, "up.bin"), 0u);
  EXPECT_EQ(WithFiles([&](SimVaultFiles& f) { return f.vaults[kVault].files[wire].bytes.size(); }), 10u);
}

// Names a server might send that would leave the destination: refused
// before anything is written, inside the destination or beside it.
TEST_P(TransferEngine, HostileNamesWriteNothing) {
  if (GetParam().encrypted) GTEST_SKIP() << "names are put on the server in clear";
  const std::string names[] = {"..", ".", "a/b", std::string("a\0b", 3), std::string(300, 'n'), "tab\there"};
  // What a name the listing itself leaves out may write: the good file.
  const std::vector<std::string> allowed{"out", "out/h", "out/h/ok.txt"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    WithFiles([&](SimVaultFiles& f) {
      auto& files = f.vaults[kVault].files;
      files.clear();
      files["h"].folder = true;
      files["h\\ok.txt"].bytes = {1, 2, 3};
      files["h\\" + name].bytes = {4, 5, 6};
    });
    const uint32_t r = Transfer({Url("/h")}, (dir_ / "out").string() + "/", false, true, false);
    const auto written = LocalNames(dir_);
    if (r != 0) {
      EXPECT_EQ(written, (std::vector<std::string>{"out"})) << "refused before anything is written";
    } else {
      EXPECT_EQ(written, allowed);
    }
    fs::remove_all(dir_ / "out" / "h");
  }
  for (const std::string& name : {std::string("../x"), std::string("a\\..\\b"), std::string("x/y")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CheckRelativeName("top\\" + name, true), ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(CheckRelativeName("top\\" + std::string(256, 'n'), true), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(CheckRelativeName("top\\" + std::string(256, 'n'), false), 0u);
}

// A folder of the destination that is a link to elsewhere is not followed.
TEST_P(TransferEngine, LinksInTheDestinationAreNotFollowed) {
  MakeVaultFolder("/l");
  MakeVaultFolder("/l/sub");
  MakeVaultFile("\\l\\sub\\f.bin", RandomBytes(10, 15));
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directories(dir_ / "out" / "l");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "out" / "l" / "sub");
  EXPECT_EQ(Transfer({Url("/l")}, (dir_ / "out").string() + "/", true, true, false), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  // A link where the temporary file goes is removed, not written through.
  fs::remove(dir_ / "out" / "l" / "sub");
  fs::create_directories(dir_ / "out" / "l" / "sub");
  WriteLocal(dir_ / "elsewhere" / "victim", {9});
  fs::create_symlink(dir_ / "elsewhere" / "victim", dir_ / "out" / "l" / "sub" / "f.bin~RV.TMP");
  ASSERT_EQ(Transfer({Url("/l")}, (dir_ / "out").string() + "/", true, true, false), 0u);
  EXPECT_EQ(ReadLocal(dir_ / "elsewhere" / "victim"), std::vector<uint8_t>{9});
  EXPECT_EQ(ReadLocal(dir_ / "out" / "l" / "sub" / "f.bin"), RandomBytes(10, 15));
}

INSTANTIATE_TEST_SUITE_P(Forms, TransferEngine,
                         ::testing::Values(Form{false, false}, Form{false, true}, Form{true, false}, Form{true, true}),
                         FormName);

// Between two local folders the engine copies in pieces through a
// temporary file, which a stop removes.
TEST(LocalTransfer, CopiesAndStops) {
  const fs::path dir = fs::temp_directory_path() / ("norvane-local-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "src");
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "stopped");
  const auto bytes = RandomBytes(100000, 20);
  WriteLocal(dir / "src" / "a.bin", bytes);
  NrvFileSystem files;
  ASSERT_EQ(TransferItems(files, {(dir / "src").string()}, (dir / "out").string() + "/", false, true, false, {}), 0u);
  EXPECT_EQ(ReadLocal(dir / "out" / "src" / "a.bin"), bytes);

  bool moving = false;
  std::vector<std::string> statuses;
  TransferCallbacks callbacks;
  callbacks.status = [&](const std::string& text) { statuses.push_back(text); };
  callbacks.progress = [&](double position, double) { return moving = moving || position > 0; };
  callbacks.keepGoing = [&] { return !moving; };
  EXPECT_EQ(TransferItems(files, {(dir / "src").string()}, (dir / "stopped").string() + "/", false, true, false,
                          callbacks),
            kCancelledReportNothing);
  EXPECT_TRUE(fs::is_empty(dir / "stopped" / "src"));
  EXPECT_EQ(statuses.back(), "Aborting file operation...");
  fs::remove_all(dir);
}

TEST(ShortenText, KeepsShortTextsAndCutsLongOnes) {
  struct Case {
    std::string text;
    size_t n;
    std::string shortened;
  };
  const Case cases[] = {
      {"short.txt", 23, "short.txt"},
      {"a-name-of-thirty-characters.txt", 23, "a-name-of-thirty-cha..."},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 5, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 5, "\xC3\xA9\xC3\xA9..."},
      {"abcdefgh", 2, "a..."},
  };
  for (const Case& c : cases) EXPECT_EQ(ShortenText(c.text, c.n), c.shortened) << c.text;
}

TEST(JoinName, EscapesWhatALinkWouldRead) {
  EXPECT_EQ(JoinName("/home/u/out/", "top\\a b"), "/home/u/out/top/a b");
  EXPECT_EQ(JoinName("nrv://h:1/V/dir/", "top\\50%?x"), "nrv://h:1/V/dir/top/50%25%3Fx");
}

}  // namespace
}  // namespace Norvane
