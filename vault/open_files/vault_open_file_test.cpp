/*
 * Runs the open-file calls against a simulated vault server and checks both what the caller gets
 * back and which requests reached the server. Helpers plant files directly in the simulation, so
 * those changes go past the client's session, as another client's would; opens, reads, writes,
 * moves and deletes go through the pooled session. The request lists are emptied whenever they are
 * taken, so a test discards the old entries before the step it measures. Writes are gathered only
 * below a record's sizeBound, which the tests set by hand after announcing the size. The session's
 * two counters then show whether opens and unwritten data balance out.
 */
#include "vault/open_files/vault_open_file.h"

#include "vault/state/vault_library_test_support.h"

namespace Norvane {
namespace {

using test::VaultLibrary;
using Requests = std::vector<std::pair<uint64_t, uint64_t>>;

constexpr uint32_t k64K = 0x10000;
// Equal to kVaultFileBufferSize but written out as a number, so a changed buffer size shows up as
// a failure in the request lists below.
constexpr uint32_t k128K = 0x20000;

// The i * 7 term alone repeats every 256 bytes; the i / 251 term breaks that. Two bytes 64 KiB
// apart differ by 261 or 262, which is 5 or 6 in a byte, so a piece stored one place too far
// cannot compare equal.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return out;
}

// Each test gets its own server with vaults 1 and 2 writable and vault 6 read-only, and a
// signed-in controller.
class VaultOpenFiles : public VaultLibrary {
 protected:
  void SetUp() override {
    ASSERT_NE(sim_.port(), 0);
    AddVaults({{1, false}, {2, false}, {6, true}});
    Start();
    SignInController();
  }

  testing::SimVaultFiles& Files() { return sim_.VaultFiles(); }
  // Replaces the whole content under the simulation's mutex and tells the client nothing, so
  // whatever the session has cached about the name stays as it was.
  void PutServerFile(uint64_t code, const std::string& name, std::vector<uint8_t> bytes) {
    std::lock_guard lock(Files().mutex);
    Files().vaults[code].files[name].bytes = std::move(bytes);
  }
  std::optional<std::vector<uint8_t>> ServerFile(uint64_t code, const std::string& name) {
    return Files().FileBytes(code, name);
  }
  // Pairs of offset and length, in the order the server got them, since the previous call.
  Requests Reads() { return Files().TakeReads(); }
  Requests Writes() { return Files().TakeWrites(); }
  // The status answers each write request until nullopt takes the fault away; writes that are only
  // gathered never meet it.
  void FailWrites(std::optional<uint32_t> status) {
    std::lock_guard lock(Files().mutex);
    if (status) Files().faults[MSG_WRITE_FILE].status = status;
    else Files().faults.erase(MSG_WRITE_FILE);
  }
  // The session's counts: open files, files holding unwritten data.
  std::pair<int32_t, int32_t> Counts(uint64_t code) {
    VaultSessionGuard guard;
    EXPECT_EQ(FindVaultSession(guard, ParseVaultUrl(VaultLink(code))), 0u);
    // No count reaches -1, so a missing session fails the caller's comparison instead of being
    // read through a null pointer.
    if (guard.session == nullptr) return {-1, -1};
    return {guard.session->openFiles.load(), guard.session->bufferedFiles.load()};
  }
  // A new file open for reading and writing.
  void Create(VaultOpenFile& file, uint64_t code, const std::string& path) {
    // A failed ASSERT leaves only this helper; the calling test goes on with a record that holds
    // no handle.
    ASSERT_EQ(OpenVaultPath(file, VaultLink(code, path), kOpenCreate, 3, 3), 0u);
    ASSERT_NE(file.handle, 0);
  }
  // A write counts as all or nothing: the full size on success, zero on failure, even when the
  // failed call has left its bytes in the buffer for a later flush.
  uint32_t Write(VaultOpenFile& file, const std::vector<uint8_t>& data, int64_t offset) {
    uint32_t done = 0;
    const uint32_t r = WriteVaultOpenFile(file, data.data(), static_cast<uint32_t>(data.size()), offset, &done);
    EXPECT_EQ(done, r == 0 ? data.size() : 0u);
    return r;
  }
  // The result is cut to the bytes reported as done, so a read across the end of the file shows up
  // as a shorter vector; want is the expected status.
  std::vector<uint8_t> Read(VaultOpenFile& file, uint32_t count, int64_t offset, uint32_t want = 0) {
    std::vector<uint8_t> out(count);
    uint32_t done = 0;
    EXPECT_EQ(ReadVaultOpenFile(file, out.data(), count, offset, &done), want) << count << " at " << offset;
    out.resize(done);
    return out;
  }
  size_t ChangesNow() { return RecordedShellChanges().size(); }
  // Works from a mark into the growing record, so changes told during sign-in stay out of the
  // result. A rename is put into one string as "old -> new".
  std::vector<std::pair<uint32_t, std::string>> ChangesSince(size_t mark) {
    std::vector<std::pair<uint32_t, std::string>> out;
    const auto all = RecordedShellChanges();
    for (size_t i = mark; i < all.size(); ++i)
      out.emplace_back(all[i].event, all[i].url + (all[i].newUrl.empty() ? "" : " -> " + all[i].newUrl));
    return out;
  }
};

// Five pieces of 64 KiB make 327680 bytes. Pieces 0 and 1 fill the buffer, piece 2 pushes out the
// first 128 KiB, piece 4 pushes out the second and, as it ends at the bound, goes out itself as
// the last 64 KiB.
TEST_F(VaultOpenFiles, AFileCopiedInReachesTheServerIn128KiBWrites) {
  VaultOpenFile file;
  Create(file, 1, "/copy.bin");
  EXPECT_EQ(Counts(1), std::make_pair(1, 0));
  const std::vector<uint8_t> data = Pattern(5 * k64K, 3);
  // The size first, as a copy announces it; the drive keeps it as the
  // bound below which writes are gathered.
  ASSERT_EQ(SetVaultFileInfo(file, static_cast<int64_t>(data.size()), 0, 0, kSetSize), 0u);
  file.sizeBound = static_cast<int64_t>(data.size());
  (void)Writes();
  for (uint32_t at = 0; at < data.size(); at += k64K) {
    ASSERT_EQ(Write(file, {data.begin() + at, data.begin() + at + k64K}, at), 0u);
    // A full run goes when the next piece comes; the last when the data
    // reach the announced size.
    EXPECT_EQ(Counts(1).second, at + k64K == data.size() ? 0 : 1) << at;
  }
  EXPECT_EQ(Writes(), (Requests{{0, k128K}, {k128K, k128K}, {2 * k128K, k64K}}));
  EXPECT_EQ(ServerFile(1, "copy.bin"), data);

  // A gathered write is on the server before a read looks there.
  const std::vector<uint8_t> head = Pattern(100, 9);
  // The bound is still 327680, so this small write is gathered although the file has already been
  // filled once.
  ASSERT_EQ(Write(file, head, 0), 0u);
  EXPECT_EQ(Counts(1).second, 1);
  EXPECT_EQ(Read(file, 100, 0), head);
  EXPECT_EQ(Counts(1).second, 0);
  ASSERT_EQ(CloseVaultOpenFile(file), 0u);
  EXPECT_EQ(Counts(1), std::make_pair(0, 0));
}

// With sizeBound left at 0 no write ends below the bound, so nothing is held back and the requests
// match the calls one for one.
TEST_F(VaultOpenFiles, WritesWithoutASetSizeGoStraightThrough) {
  VaultOpenFile file;
  Create(file, 1, "/plain.bin");
  (void)Writes();
  const std::vector<uint8_t> data = Pattern(30000, 5);
  for (uint32_t at = 0; at < data.size(); at += 10000) {
    ASSERT_EQ(Write(file, {data.begin() + at, data.begin() + at + 10000}, at), 0u);
    EXPECT_EQ(Counts(1).second, 0);
  }
  EXPECT_EQ(Writes(), (Requests{{0, 10000}, {10000, 10000}, {20000, 10000}}));
  EXPECT_EQ(ServerFile(1, "plain.bin"), data);
  ASSERT_EQ(CloseVaultOpenFile(file), 0u);
}

// A record starts with readEnd at 0, so a first read at offset 0 already counts as sequential and
// fetches 128 KiB. After that only a read starting exactly where the last one ended fetches ahead.
TEST_F(VaultOpenFiles, SequentialReadsAreReadAheadAndOthersGetWhatTheyAsk) {
  const std::vector<uint8_t> data = Pattern(300000, 1);
  PutServerFile(1, "big.bin", data);
  PutServerFile(1, "short.bin", Pattern(5000, 2));
  auto bytes = [&](size_t at, size_t n) { return std::vector<uint8_t>(data.begin() + at, data.begin() + at + n); };
  VaultOpenFile file;
  ASSERT_EQ(OpenVaultPath(file, VaultLink(1, "/big.bin"), kOpenExisting, 1, 1), 0u);
  (void)Reads();
  EXPECT_EQ(Read(file, 4096, 0), bytes(0, 4096));
  EXPECT_EQ(Read(file, 4096, 4096), bytes(4096, 4096));
  EXPECT_EQ(Reads(), (Requests{{0, k128K}})) << "one server read";
  // Bytes 131022 to 131121 straddle the end of the buffered range 0 to 131071. The read does not
  // start at 8192, where the last one ended, so the server is asked for just these 100 bytes.
  EXPECT_EQ(Read(file, 100, k128K - 50), bytes(k128K - 50, 100));
  EXPECT_EQ(Reads(), (Requests{{k128K - 50, 100}})) << "elsewhere: only what is asked";
  // 131122 is where the previous read ended, so this one is sequential again and the buffer now
  // starts at that odd offset, not at a multiple of its size.
  EXPECT_EQ(Read(file, 4096, k128K + 50), bytes(k128K + 50, 4096));
  EXPECT_EQ(Read(file, 4096, k128K + 50 + 4096), bytes(k128K + 50 + 4096, 4096));
  EXPECT_EQ(Reads(), (Requests{{k128K + 50, k128K}})) << "going on from there: read ahead again";
  // Each of these three starts away from the end of the one before: 280000, then back to 12288,
  // then 0. Offset 0 is nothing special once readEnd has moved on.
  EXPECT_EQ(Read(file, 4096, 280000), bytes(280000, 4096));
  EXPECT_EQ(Read(file, 4096, 12288), bytes(12288, 4096));
  EXPECT_EQ(Read(file, 4096, 0), bytes(0, 4096));
  EXPECT_EQ(Reads(), (Requests{{280000, 4096}, {12288, 4096}, {0, 4096}})) << "random reads";
  EXPECT_EQ(Read(file, k128K, 1000), bytes(1000, k128K));
  EXPECT_EQ(Reads(), (Requests{{1000, k128K}})) << "a large read goes straight to the server";
  ASSERT_EQ(CloseVaultOpenFile(file), 0u);

  VaultOpenFile shortFile;
  ASSERT_EQ(OpenVaultPath(shortFile, VaultLink(1, "/short.bin"), kOpenExisting, 1, 1), 0u);
  const std::vector<uint8_t> shortData = Pattern(5000, 2);
  EXPECT_EQ(Read(shortFile, 4096, 0), std::vector<uint8_t>(shortData.begin(), shortData.begin() + 4096));
  // The buffer holds 5000 bytes, so it covers only 904 of the 4096 asked for; the record goes back
  // to the server from 4096 instead of answering from the buffer alone.
  EXPECT_EQ(Read(shortFile, 4096, 4096), std::vector<uint8_t>(shortData.begin() + 4096, shortData.end()))
      << "the bytes that exist";
  // A read wholly past the end succeeds with zero bytes; it is no error for a server file, unlike
  // for a folder-key snapshot.
  EXPECT_TRUE(Read(shortFile, 4096, 10000).empty());
  // 4090 lies six bytes before the last read-ahead, which began at 4096, so the buffer cannot
  // answer this read.
  EXPECT_TRUE(Read(shortFile, 10, 4090).size() == 10);
  EXPECT_EQ(Reads(), (Requests{{0, k128K}, {4096, k128K}, {10000, 4096}, {4090, 10}}));
  ASSERT_EQ(CloseVaultOpenFile(shortFile), 0u);
}

// What a name's lookup costs, and what the session's own changes tell it:
// one question per name at most, none for what the session did itself.
TEST_F(VaultOpenFiles, LookupsAskForOneNameAndFollowTheSessionsOwnChanges) {
  PutServerFile(1, "a.txt", {1});
  VaultSessionGuard opened;
  ASSERT_EQ(AcquireVaultSession(opened, ParseVaultUrl(VaultLink(1)), 0), 0u);
  opened.Release();
  // The server's listing requests (stats and listings) the lookups made.
  size_t asked = 0;
  // Adds up only the listing requests made inside the lookup itself, so an explicit listing
  // elsewhere in the test does not disturb the total.
  auto stat = [&](const std::string& name, int64_t* size = nullptr) {
    VaultFileInfo info;
    const size_t before = ListRequests();
    const uint32_t r = StatVaultPath(VaultLink(1, "/" + name), &info, nullptr);
    asked += ListRequests() - before;
    if (r == 0) {
      EXPECT_EQ(info.name, name);
    }
    if (size != nullptr) *size = info.size;
    return r;
  };
  EXPECT_EQ(stat("a.txt"), 0u);
  EXPECT_EQ(stat("b.txt"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(asked, 2u) << "one question for each name, no listing";
  EXPECT_EQ(stat("a.txt"), 0u);
  EXPECT_EQ(stat("b.txt"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(asked, 2u) << "both answers kept";

  // Another client's new file: a missing name is believed missing briefly.
  PutServerFile(1, "b.txt", {2, 2});
  EXPECT_EQ(stat("b.txt"), ERROR_FILE_NOT_FOUND);
  // Moving the clock by exactly this period is enough: the missing answer no longer holds at the
  // limit itself.
  now_ += kMissingNameSeconds;
  int64_t size = 0;
  EXPECT_EQ(stat("b.txt", &size), 0u);
  EXPECT_EQ(size, 2);
  EXPECT_EQ(asked, 3u);

  // A create, a write, a delete and a move of our own: seen without asking.
  VaultOpenFile made;
  // No size bound is set on this record, so the ten bytes go out at once and the session can raise
  // the known size from 0 to 10 by itself.
  Create(made, 1, "/c.txt");
  EXPECT_EQ(stat("c.txt", &size), 0u);
  EXPECT_EQ(size, 0);
  ASSERT_EQ(Write(made, Pattern(10, 1), 0), 0u);
  EXPECT_EQ(stat("c.txt", &size), 0u);
  EXPECT_EQ(size, 10);
  ASSERT_EQ(CloseVaultOpenFile(made), 0u);
  ASSERT_EQ(DeleteVaultPath(VaultLink(1, "/a.txt")), 0u);
  EXPECT_EQ(stat("a.txt"), ERROR_FILE_NOT_FOUND);
  // The known entry moves with the name: d.txt has the 2 bytes learned for b.txt, and b.txt
  // becomes a known missing name.
  ASSERT_EQ(MoveVaultPath(VaultLink(1, "/b.txt"), VaultLink(1, "/d.txt"), 1), 0u);
  EXPECT_EQ(stat("b.txt"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(stat("d.txt", &size), 0u);
  EXPECT_EQ(size, 2);
  EXPECT_EQ(asked, 3u) << "all from what the session did itself";

  // A listing is the authority again: another client's file is there,
  // and every name is answered from it for 20 seconds.
  PutServerFile(1, "e.txt", {5});
  std::vector<VaultFileInfo> listed;
  // Counted separately because this request is not made through the stat helper; asked must stay
  // at 3.
  const size_t before = ListRequests();
  ASSERT_EQ(ListVaultDirectory(0, listed, nullptr, VaultLink(1)), 0u);
  EXPECT_EQ(ListRequests(), before + 1);
  std::vector<std::string> names;
  for (const VaultFileInfo& e : listed) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"c.txt", "d.txt", "e.txt"}));
  EXPECT_EQ(stat("e.txt"), 0u);
  EXPECT_EQ(stat("zz.txt"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(asked, 3u) << "answered from the listing";
  // Both directions of staleness are set up: a file the listing does not know and a listed file
  // that is gone. Until the listing expires, the first is reported missing and the second present.
  PutServerFile(1, "f.txt", {6});
  {
    std::lock_guard lock(Files().mutex);
    Files().vaults[1].files.erase("d.txt");
  }
  EXPECT_EQ(stat("f.txt"), ERROR_FILE_NOT_FOUND) << "within 20 s the listing holds";
  EXPECT_EQ(stat("d.txt"), 0u);
  now_ += kFolderCacheSeconds + 1;
  EXPECT_EQ(stat("f.txt"), 0u);
  EXPECT_EQ(stat("d.txt"), ERROR_FILE_NOT_FOUND);
}

// The first read brings all 10000 bytes into the buffer. After the cut to 100, a read of 50 at 80
// may return only bytes 80 to 99; answering from the old buffer would give 50.
TEST_F(VaultOpenFiles, ANewSizeDropsTheBytesReadAheadPastIt) {
  PutServerFile(1, "cut.bin", Pattern(10000, 4));
  VaultOpenFile file;
  ASSERT_EQ(OpenVaultPath(file, VaultLink(1, "/cut.bin"), kOpenExisting, 3, 3), 0u);
  EXPECT_EQ(Read(file, 4096, 0).size(), 4096u);
  ASSERT_EQ(SetVaultFileInfo(file, 100, 0, 0, kSetSize), 0u);
  EXPECT_EQ(Read(file, 50, 80).size(), 20u);
  EXPECT_TRUE(Read(file, 10, 200).empty());
  ASSERT_EQ(CloseVaultOpenFile(file), 0u);
}

// Such a record has no server handle and answers from the 50 bytes copied at the open, so reads
// cost no requests and changes are refused.
TEST_F(VaultOpenFiles, FolderKeyFilesAreReadFromTheirSnapshot) {
  const std::vector<uint8_t> content = Pattern(50, 6);
  StoreFolderCache("ROOT", content, nullptr);
  VaultOpenFile file;
  ASSERT_EQ(OpenVaultPath(file, Home() + "/ROOT", kOpenExisting, 1, 1), 0u);
  EXPECT_EQ(file.handle, 0);
  EXPECT_EQ(file.snapshot, content);
  (void)Reads();
  EXPECT_EQ(Read(file, 10, 0), std::vector<uint8_t>(content.begin(), content.begin() + 10));
  // An offset beyond the end is an error here, while one exactly at the end, 50, succeeds with
  // nothing.
  EXPECT_EQ(Read(file, 10, 100, ERROR_INVALID_PARAMETER).size(), 0u);
  EXPECT_EQ(Read(file, 4096, 45), std::vector<uint8_t>(content.begin() + 45, content.end())) << "up to its end";
  EXPECT_TRUE(Read(file, 4096, 50).empty());
  // Guards the range check against 32-bit arithmetic: 0xFFFFFFF8 plus 10 would wrap round to 2 and
  // seem to lie inside the snapshot.
  EXPECT_EQ(Read(file, 10, 0xFFFFFFF8LL, ERROR_INVALID_PARAMETER).size(), 0u);
  uint32_t done = 1;
  EXPECT_EQ(WriteVaultOpenFile(file, content.data(), 1, 0, &done), ERROR_ACCESS_DENIED);
  EXPECT_EQ(SetVaultFileInfo(file, 0, 0, 0, kSetSize), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(Reads().empty()) << "no server traffic";
  EXPECT_EQ(CloseVaultOpenFile(file), 0u);

  // A copy, as the drive keeps one, answers alike.
  VaultOpenFile copy(file);
  EXPECT_EQ(Read(copy, 10, 40), std::vector<uint8_t>(content.begin() + 40, content.end()));

  VaultOpenFile missing;
  EXPECT_EQ(OpenVaultPath(missing, Home() + "/" + Vault(2) + "-", kOpenExisting, 1, 1), ERROR_FILE_NOT_FOUND);
}

TEST_F(VaultOpenFiles, OpensByPathKind) {
  {
    std::lock_guard lock(Files().mutex);
    Files().vaults[1].files["dir"].folder = true;
  }
  PutServerFile(1, "file.txt", {1, 2, 3});
  struct Case {
    std::string url;
    int32_t flags;
    uint32_t want;
    bool handle;
  };
  // The handle column is true only for the existing file: opened folders are merely checked and
  // hold nothing on the server. The wrong kind of open is refused, and a link to another host is
  // not found even though its vault and file names exist here.
  const std::vector<Case> cases = {
      {"nrv:/", kOpenFolder, 0, false},
      {"nrv:/", 0, ERROR_ACCESS_DENIED, false},
      {Home(), kOpenFolder, 0, false},
      {Home(), 0, ERROR_FILE_NOT_FOUND, false},
      {"nrv://elsewhere.example/" + Vault(1) + "/file.txt", 0, ERROR_FILE_NOT_FOUND, false},
      {VaultLink(1, "/dir"), kOpenFolder | kOpenExisting, 0, false},
      {VaultLink(1, "/"), kOpenFolder | kOpenExisting, 0, false},
      {VaultLink(1, "/file.txt"), kOpenFolder | kOpenExisting, ERROR_ACCESS_DENIED, false},
      {VaultLink(1, "/none"), kOpenFolder | kOpenExisting, ERROR_FILE_NOT_FOUND, false},
      {VaultLink(1, "/file.txt"), kOpenExisting, 0, true},
      {VaultLink(1, "/none.txt"), kOpenExisting, ERROR_FILE_NOT_FOUND, false},
  };
  for (const Case& c : cases) {
    VaultOpenFile file;
    EXPECT_EQ(OpenVaultPath(file, c.url, c.flags, c.flags & kOpenFolder ? 0 : 3, c.flags & kOpenFolder ? 0 : 3),
              c.want)
        << c.url << " " << c.flags;
    EXPECT_EQ(file.handle != 0, c.handle) << c.url;
    // Runs for the refused opens too: closing a record without a handle succeeds, so callers need
    // no special case after a failed open.
    EXPECT_EQ(CloseVaultOpenFile(file), 0u) << c.url;
  }
  EXPECT_EQ(Counts(1), std::make_pair(0, 0));

  // A folder opened by a check is opened for real when its time is set.
  VaultOpenFile folder;
  ASSERT_EQ(OpenVaultPath(folder, VaultLink(1, "/dir"), kOpenFolder | kOpenExisting, 0, 0), 0u);
  // The path is what makes the later real open possible; the check itself left no handle to work
  // on.
  EXPECT_EQ(folder.path, VaultLink(1, "/dir"));
  ASSERT_EQ(SetVaultFileInfo(folder, 0, 0, 1600000000, kSetModified), 0u);
  EXPECT_NE(folder.handle, 0);
  {
    std::lock_guard lock(Files().mutex);
    EXPECT_EQ(Files().vaults[1].files["dir"].time, 1600000000u);
  }
  EXPECT_EQ(CloseVaultOpenFile(folder), 0u);
  EXPECT_EQ(Counts(1), std::make_pair(0, 0)) << "folders are not counted";

  // A record whose open could not be repeated holds no handle: a write
  // below its size bound is refused, not gathered for nobody.
  VaultOpenFile lost;
  ASSERT_EQ(OpenVaultPath(lost, VaultLink(1, "/file.txt"), kOpenExisting, 3, 3), 0u);
  // The copy shares the handle number until it is cleared, but the session counted one open. Only
  // the first record is closed in the end.
  VaultOpenFile noHandle(lost);
  noHandle.handle = 0;
  // With a path the write would first open the file again; without one there is nowhere left to
  // send the bytes, although they end well below the bound of 100.
  noHandle.path.clear();
  noHandle.sizeBound = 100;
  EXPECT_EQ(Write(noHandle, {1, 2}, 0), ERROR_INVALID_HANDLE);
  EXPECT_EQ(Counts(1), std::make_pair(1, 0));
  EXPECT_EQ(CloseVaultOpenFile(lost), 0u);
}

// Asking for access 3 does not fail on a read-only vault; the open is lowered to reading, and the
// refusal comes with the first write.
TEST_F(VaultOpenFiles, AReadOnlyVaultOpensForReadingOnly) {
  PutServerFile(6, "ro.txt", {1, 2, 3});
  VaultOpenFile file;
  ASSERT_EQ(OpenVaultPath(file, VaultLink(6, "/ro.txt"), kOpenExisting, 3, 3), 0u);
  EXPECT_EQ(file.path, VaultLink(6, "/ro.txt")) << "kept to open it again, still for reading";
  {
    std::lock_guard lock(Files().mutex);
    const auto& holders = Files().sharing[{6, "ro.txt"}];
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders.begin()->second, std::make_pair(uint8_t{1}, uint8_t{1})) << "deny and access: read";
  }
  EXPECT_EQ(Read(file, 3, 0), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(Write(file, {9}, 0), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ServerFile(6, "ro.txt"), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(CloseVaultOpenFile(file), 0u);
}

// A record belongs to one session, known by its sequence number. When another session takes over
// the same vault, the old handle means nothing there, so each call must answer
// ERROR_INVALID_HANDLE, which is 6.
TEST_F(VaultOpenFiles, ARecordWhoseSessionWasReplacedAnswers6) {
  VaultOpenFile opened;
  Create(opened, 1, "/gone.bin");
  // The drive works on a copy of what the open filled.
  opened.sizeBound = 1000;
  opened.bufferOffset = 7;
  VaultOpenFile file(opened);
  EXPECT_EQ(file.handle, opened.handle);
  EXPECT_EQ(file.url, opened.url);
  EXPECT_EQ(file.sequence, opened.sequence);
  EXPECT_EQ(file.path, opened.path);
  EXPECT_EQ(file.sizeBound, 0);
  // The offset describes data in the buffers, and a copy starts with empty ones, so carrying over
  // the 7 would describe bytes that are not there.
  EXPECT_EQ(file.bufferOffset, 0);
  file.sizeBound = 1000;
  ASSERT_EQ(Write(file, Pattern(10, 1), 0), 0u);
  EXPECT_EQ(file.writeLength, 10u);

  {
    // The session goes from its slot (as when a fifth vault takes it).
    VaultSessionPool& pool = *VaultState().sessions;
    // The pool's lock is taken first and each slot's inside it; the session is dropped under its
    // slot lock, so no call can be in the middle of using it.
    BusyLockGuard hold(pool.lock);
    for (auto& slot : pool.slots) {
      BusyLockGuard slotHold(slot.lock);
      if (slot.session && slot.session->sequence == file.sequence) slot.session.reset();
    }
    pool.vaults.clear();
  }
  VaultSessionGuard fresh;
  ASSERT_EQ(AcquireVaultSession(fresh, file.url, 0), 0u);
  // The same link now finds a working session, so only the differing sequence tells the record
  // that its handle is stale.
  ASSERT_NE(fresh.session->sequence, file.sequence);
  // Calls on a record take the slot lock themselves, so the guard has to be gone before them.
  fresh.Release();

  EXPECT_EQ(Read(file, 10, 0, ERROR_INVALID_HANDLE).size(), 0u);
  EXPECT_EQ(Write(file, Pattern(10, 1), 10), ERROR_INVALID_HANDLE);
  EXPECT_EQ(SetVaultFileInfo(file, 5, 0, 0, kSetSize), ERROR_INVALID_HANDLE);
  VaultSessionGuard guard;
  ASSERT_EQ(FindVaultSession(guard, file.url), 0u);
  // The caller hands over a valid guard, but on the new session; the flush must still compare
  // sequences, or the ten bytes would go to a handle number of another connection.
  EXPECT_EQ(FlushWriteBuffer(file, guard), ERROR_INVALID_HANDLE);
  guard.Release();
  // The gathered bytes can no longer be written, so the close reports it. It must not lower the
  // new session's counter either, which would then show -1.
  EXPECT_EQ(CloseVaultOpenFile(file), ERROR_INVALID_HANDLE);
  EXPECT_EQ(Counts(1), std::make_pair(0, 0)) << "the new session never counted it";
}

// The counterpart to a replaced session: here the connection drops but the session and its
// sequence stay, so the record may open its path again and keep its gathered bytes.
TEST_F(VaultOpenFiles, ARecordOpensAgainOnItsSessionsNewConnectionWithWhatItGathered) {
  VaultOpenFile file;
  Create(file, 1, "/again.bin");
  const std::vector<uint8_t> data = Pattern(8192, 5);
  ASSERT_EQ(SetVaultFileInfo(file, 8192, 0, 0, kSetSize), 0u);
  file.sizeBound = 8192;
  ASSERT_EQ(Write(file, {data.begin(), data.begin() + 4096}, 0), 0u);
  EXPECT_EQ(file.writeLength, 4096u) << "gathered";
  const int32_t sequence = file.sequence;
  {
    VaultSessionGuard guard;
    ASSERT_EQ(FindVaultSession(guard, file.url), 0u);
    // The connection is shared state of the session, so it is cut under its own lock; the block
    // then ends the guard before the next write needs the slot.
    BusyLockGuard hold(*guard.fs->sessionLock);
    (void)guard.fs->Disconnect();
  }
  // This write ends at 8192, the bound, so it must flush: the file is opened again and both halves
  // go out, including the 4096 bytes gathered before the cut.
  ASSERT_EQ(Write(file, {data.begin() + 4096, data.end()}, 4096), 0u);
  EXPECT_EQ(file.sequence, sequence) << "the same session, connected again";
  EXPECT_EQ(CloseVaultOpenFile(file), 0u);
  EXPECT_EQ(ServerFile(1, "again.bin"), data);
  EXPECT_EQ(Counts(1), std::make_pair(0, 0));
}

TEST_F(VaultOpenFiles, AFailedServerWriteKeepsTheDataForTheNextFlush) {
  VaultOpenFile file;
  Create(file, 1, "/kept.bin");
  const std::vector<uint8_t> data = Pattern(8192, 8);
  ASSERT_EQ(SetVaultFileInfo(file, 8192, 0, 0, kSetSize), 0u);
  file.sizeBound = 8192;
  ASSERT_EQ(Write(file, {data.begin(), data.begin() + 4096}, 0), 0u);
  FailWrites(ERROR_GEN_FAILURE);
  // The second half reaches the bound and triggers the flush. The call fails as a whole and
  // reports nothing done, yet all 8192 bytes stay buffered and the file still counts as holding
  // unwritten data.
  EXPECT_EQ(Write(file, {data.begin() + 4096, data.end()}, 4096), ERROR_GEN_FAILURE);
  EXPECT_EQ(file.writeLength, 8192u) << "kept";
  EXPECT_EQ(Counts(1), std::make_pair(1, 1));
  {
    VaultSessionGuard guard;
    ASSERT_EQ(FindVaultSession(guard, file.url), 0u);
    EXPECT_EQ(FlushWriteBuffer(file, guard), ERROR_GEN_FAILURE);
    FailWrites(std::nullopt);
    EXPECT_EQ(FlushWriteBuffer(file, guard), 0u);
    // An empty buffer makes the flush succeed without work, so it can be repeated freely.
    EXPECT_EQ(FlushWriteBuffer(file, guard), 0u) << "nothing left";
  }
  EXPECT_EQ(ServerFile(1, "kept.bin"), data);
  EXPECT_EQ(Counts(1), std::make_pair(1, 0));

  // A close that cannot write says so, and still gives everything back.
  ASSERT_EQ(Write(file, Pattern(100, 2), 0), 0u);
  FailWrites(ERROR_GEN_FAILURE);
  EXPECT_EQ(CloseVaultOpenFile(file), ERROR_GEN_FAILURE);
  FailWrites(std::nullopt);
  EXPECT_EQ(file.handle, 0);
  EXPECT_EQ(Counts(1), std::make_pair(0, 0));
  EXPECT_EQ(ServerFile(1, "kept.bin"), data);
}

// Fails the server once at each of the five pieces and repeats that piece, as a copying program
// would.
TEST_F(VaultOpenFiles, ACopyRetriedAfterAFailedWriteAtAnyPieceArrivesWhole) {
  const std::vector<uint8_t> data = Pattern(5 * k64K, 11);
  for (uint32_t failing = 0; failing < 5; ++failing) {
    SCOPED_TRACE(failing);
    const std::string name = "retry" + std::to_string(failing) + ".bin";
    VaultOpenFile file;
    Create(file, 1, "/" + name);
    ASSERT_EQ(SetVaultFileInfo(file, static_cast<int64_t>(data.size()), 0, 0, kSetSize), 0u);
    file.sizeBound = static_cast<int64_t>(data.size());
    for (uint32_t piece = 0; piece < 5; ++piece) {
      const uint32_t at = piece * k64K;
      const std::vector<uint8_t> bytes(data.begin() + at, data.begin() + at + k64K);
      if (piece == failing) {
        FailWrites(ERROR_GEN_FAILURE);
        // Only the pieces that send a full run meet the server.
        EXPECT_EQ(Write(file, bytes, at), piece == 2 || piece == 4 ? ERROR_GEN_FAILURE : 0u);
        FailWrites(std::nullopt);
      }
      // For pieces 0, 1 and 3 the first call already succeeded, so this writes the same range a
      // second time and has to land on the gathered bytes, not behind them. For 2 and 4 it sends
      // the full run that was kept.
      ASSERT_EQ(Write(file, bytes, at), 0u);
    }
    ASSERT_EQ(CloseVaultOpenFile(file), 0u);
    EXPECT_EQ(ServerFile(1, name), data);
    EXPECT_EQ(Counts(1), std::make_pair(0, 0));
  }
}

TEST_F(VaultOpenFiles, DeletesAndMovesWorkOnlyInsideAVault) {
  // The drive root, the server level, a folder-key file and a link to another host: none lies
  // inside a vault, and for a move either end is enough to refuse it.
  for (const std::string& url : {std::string("nrv:/"), Home(), Home() + "/ROOT", std::string("nrv://elsewhere.example/") +
                                                                                      Vault(1) + "/a.txt"}) {
    EXPECT_EQ(DeleteVaultPath(url), ERROR_ACCESS_DENIED) << url;
    EXPECT_EQ(MoveVaultPath(url, VaultLink(1, "/b.txt"), 1), ERROR_ACCESS_DENIED) << url;
    EXPECT_EQ(MoveVaultPath(VaultLink(1, "/a.txt"), url, 1), ERROR_ACCESS_DENIED) << url;
  }
  PutServerFile(1, "a.txt", {1});
  PutServerFile(1, "c.txt", {2});
  std::vector<VaultFileInfo> listing;
  // Sorted here, so the comparisons do not depend on the order the listing comes in. The clock
  // stands still in this test, so a listing kept after a move or delete would show the old names.
  auto listed = [&] {
    EXPECT_EQ(ListVaultDirectory(0, listing, nullptr, VaultLink(1)), 0u);
    std::vector<std::string> names;
    for (const VaultFileInfo& e : listing) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(listed(), (std::vector<std::string>{"a.txt", "c.txt"}));
  ASSERT_EQ(MoveVaultPath(VaultLink(1, "/a.txt"), VaultLink(1, "/b.txt"), 1), 0u);
  EXPECT_FALSE(ServerFile(1, "a.txt"));
  EXPECT_EQ(ServerFile(1, "b.txt"), (std::vector<uint8_t>{1}));
  EXPECT_EQ(listed(), (std::vector<std::string>{"b.txt", "c.txt"})) << "the listing was asked again";
  ASSERT_EQ(DeleteVaultPath(VaultLink(1, "/c.txt")), 0u);
  EXPECT_FALSE(ServerFile(1, "c.txt"));
  EXPECT_EQ(listed(), (std::vector<std::string>{"b.txt"}));
  // Inside a vault a missing file is reported as not found, which differs from the refusal for
  // links outside one.
  EXPECT_EQ(DeleteVaultPath(VaultLink(1, "/c.txt")), ERROR_FILE_NOT_FOUND);
}

TEST_F(VaultOpenFiles, ChangesAreToldToTheShell) {
  // The whole list is compared, so an extra event fails the test as well: the write and its close
  // give one update, and opening and closing for reading gives none.
  const size_t mark = ChangesNow();
  VaultOpenFile folder;
  ASSERT_EQ(OpenVaultPath(folder, VaultLink(1, "/d"), kOpenCreate | kOpenFolder, 0, 0), 0u);
  ASSERT_EQ(CloseVaultOpenFile(folder), 0u);
  VaultOpenFile file;
  Create(file, 1, "/d/f.txt");
  ASSERT_EQ(Write(file, Pattern(10, 1), 0), 0u);
  ASSERT_EQ(CloseVaultOpenFile(file), 0u);
  VaultOpenFile reader;
  ASSERT_EQ(OpenVaultPath(reader, VaultLink(1, "/d/f.txt"), kOpenExisting, 1, 1), 0u);
  ASSERT_EQ(CloseVaultOpenFile(reader), 0u);
  ASSERT_EQ(MoveVaultPath(VaultLink(1, "/d/f.txt"), VaultLink(1, "/d/g.txt"), 1), 0u);
  // Deleting a folder is told with the same event as deleting a file.
  ASSERT_EQ(DeleteVaultPath(VaultLink(1, "/d")), 0u);
  EXPECT_EQ(ChangesSince(mark), (std::vector<std::pair<uint32_t, std::string>>{
                                    {kShellEventMakeDirectory, VaultLink(1, "/d")},
                                    {kShellEventCreateItem, VaultLink(1, "/d/f.txt")},
                                    {kShellEventUpdateItem, VaultLink(1, "/d/f.txt")},
                                    {kShellEventRenameItem, VaultLink(1, "/d/f.txt") + " -> " + VaultLink(1, "/d/g.txt")},
                                    {kShellEventDeleteItem, VaultLink(1, "/d")},
                                }));
}

}  // namespace
}  // namespace Norvane
