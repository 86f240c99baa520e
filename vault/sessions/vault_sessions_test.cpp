/*
 * Drives the session pool, the vault listings and the server-level lists against a simulated
 * server, on a clock (now_) that the tests move by hand. The fixture swaps the pool's opener for a
 * counted one that can be told to fail. Tests acquire a session by vault code, alter its state
 * under its slot lock, then judge the outcome by directory listings, request counts and sequence
 * numbers. An unchanged sequence number shows that a session was connected again in its slot, not
 * replaced.
 */
#include "vault/sessions/vault_sessions.h"

#include "vault/state/vault_library_test_support.h"

namespace Norvane {
namespace {

using test::VaultLibrary;

class VaultSessions : public VaultLibrary {
 protected:
  void SetUp() override {
    ASSERT_NE(sim_.port(), 0);
    AddVaults({{1, false}, {2, false}, {3, false}, {4, false}, {5, false}, {6, true}});
    Start();
    // Runs for a first connection and for a reconnection alike, so opened_ counts both: two vaults
    // and one reconnection make 3.
    VaultState().sessions->opener = [this](VaultSession& s, NorvaneGui&, const VaultUrl& url) {
      ++opened_;
      if (opener_fails_ != 0) {
        // The connection is dropped under its own lock before the code is returned, so a failed
        // attempt leaves the session disconnected.
        BusyLockGuard hold(*s.fs.sessionLock);
        (void)s.fs.Disconnect();
        return opener_fails_;
      }
      return OpenOnSim(s.fs, url);
    };
    SignInController();
  }
  // 0 lets the opener connect to the simulator; any other value becomes its result.
  uint32_t opener_fails_ = 0;

  // Acquires the vault's session; its sequence number, or -1.
  int32_t SessionOf(uint64_t code, uint32_t* result = nullptr) {
    // The guard gives the slot lock back on return, so a test may acquire the same vault again at
    // once. Its session is read only after success, since it is null until then.
    VaultSessionGuard guard;
    const uint32_t r = AcquireVaultSession(guard, ParseVaultUrl(VaultLink(code)), 0);
    if (result != nullptr) *result = r;
    return r == 0 ? guard.session->sequence : -1;
  }
  // Changes what the session holds, under its slot lock.
  void WithSession(uint64_t code, const std::function<void(VaultSession&)>& f) {
    // Looks the session up without opening one, so the vault must already hold a slot. A failed
    // assertion leaves only this helper: f is skipped and the calling test runs on.
    VaultSessionGuard guard;
    ASSERT_EQ(FindVaultSession(guard, ParseVaultUrl(VaultLink(code))), 0u);
    f(*guard.session);
  }
  // Creates a file and closes it under one guard, so no open handle keeps the session busy
  // afterwards.
  void MakeFile(uint64_t code, const std::string& path) {
    VaultSessionGuard guard;
    ASSERT_EQ(AcquireVaultSession(guard, ParseVaultUrl(VaultLink(code)), 0), 0u);
    int32_t h = 0;
    ASSERT_EQ(guard.fs->Open(h, VaultLink(code, path), kOpenCreate, 3, 0), 0u);
    ASSERT_EQ(guard.fs->Close(h), 0u);
  }
  // Folds name, kind and hidden attribute into one string, so a single comparison checks all
  // three. Sorting is by byte value: "B.txt" comes before "a.txt".
  std::vector<std::string> Names(std::string_view url, bool* readOnly = nullptr, uint32_t want = 0) {
    std::vector<VaultFileInfo> list;
    EXPECT_EQ(ListVaultDirectory(0, list, readOnly, url), want) << url;
    std::vector<std::string> names;
    for (const VaultFileInfo& e : list)
      names.push_back(e.name + (e.isFolder != 0 ? "/" : "") + ((e.attributes & FILE_ATTRIBUTE_HIDDEN) ? " hidden" : ""));
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(VaultSessions, OneSessionPerVaultReusedAndConnectedAgainAfterALostConnection) {
  const int32_t first = SessionOf(1);
  ASSERT_GT(first, 0);
  EXPECT_EQ(SessionOf(1), first) << "reused";
  EXPECT_EQ(opened_, 1);
  const int32_t second = SessionOf(2);
  EXPECT_NE(second, first);
  EXPECT_EQ(VaultState().sessions->OpenSessions(), 2u);

  // A lost connection: the vault stays listed, and the next access
  // connects the same session again in its slot.
  ASSERT_EQ(RefreshFolderKey(Home() + "/" + Vault(1) + "-"), 0u);
  // The refreshed key shows as a plain file, the two open vaults as hidden folders; the vaults
  // without a session do not appear.
  const std::vector<std::string> listed = {Vault(1) + "-", Vault(1) + "/ hidden", Vault(2) + "/ hidden"};
  EXPECT_EQ(Names(Home()), listed);
  WithSession(1, [](VaultSession& s) {
    BusyLockGuard hold(*s.fs.sessionLock);
    (void)s.fs.Disconnect();
    // Clearing the login's vault as well proves that the listing goes by the name kept in
    // VaultSession, not by the connection's state.
    s.fs.session->login.currentVault.clear();
  });
  EXPECT_EQ(Names(Home()), listed);
  EXPECT_EQ(SessionOf(1), first) << "connected again in place";
  // Still 3 although the server root was listed while the connection was down: listing it opens
  // nothing.
  EXPECT_EQ(opened_, 3);
  EXPECT_EQ(Names(Home()), listed);

  // While the server cannot be reached: an I/O failure, the vault still
  // listed, and no new session.
  opener_fails_ = ERROR_TIMEOUT;
  WithSession(1, [](VaultSession& s) {
    BusyLockGuard hold(*s.fs.sessionLock);
    (void)s.fs.Disconnect();
  });
  uint32_t r = 0;
  EXPECT_EQ(SessionOf(1, &r), -1);
  EXPECT_EQ(r, ERROR_TIMEOUT);
  EXPECT_EQ(Names(Home()), listed);
  opener_fails_ = 0;
  // The opener would succeed now, but the clock has not moved since the failed attempt, so the
  // acquire is refused without asking it. Two seconds later it is tried again.
  EXPECT_EQ(SessionOf(1, &r), -1) << "not tried again at once";
  now_ += 2;
  EXPECT_EQ(SessionOf(1), first);
  EXPECT_EQ(VaultState().sessions->OpenSessions(), 2u);

  // A vault link that does not name a vault by its code.
  VaultSessionGuard guard;
  EXPECT_EQ(AcquireVaultSession(guard, ParseVaultUrl(Home() + "/2000000000A/x"), 0), ERROR_FILE_NOT_FOUND);
}

TEST_F(VaultSessions, AFifthVaultTakesASlotWithoutLosingBufferedWrites) {
  for (uint64_t code = 1; code <= 4; ++code) ASSERT_GT(SessionOf(code), 0);
  // Files open everywhere, nothing buffered: the slot tried first goes, as
  // the file system has always done (its files then answer 6).
  for (uint64_t code = 1; code <= 4; ++code) WithSession(code, [](VaultSession& s) { s.openFiles = 1; });
  ASSERT_GT(SessionOf(5), 0);
  EXPECT_EQ(VaultState().sessions->OpenSessions(), 4u);
  VaultSessionGuard gone;
  EXPECT_EQ(FindVaultSession(gone, ParseVaultUrl(VaultLink(1))), ERROR_NOT_CONNECTED) << "the first slot tried";

  // Every slot holds unwritten data: the least recently used one's data go
  // to the server first, and only then is its slot taken.
  WithSession(5, [](VaultSession& s) { s.openFiles = 1; });
  int32_t oldest = 0;
  for (uint64_t code = 2; code <= 5; ++code)
    WithSession(code, [&](VaultSession& s) {
      // Vaults 2, 4 and 5 get times ahead of the clock and vault 3 one 100 s behind it, so the
      // choice has to follow lastActivity. The sequence is kept because the drive is told which
      // session to flush by that number.
      s.bufferedFiles = 1;
      s.lastActivity = now_ + static_cast<int64_t>(code);
      if (code == 3) {
        s.lastActivity = now_ - 100;
        oldest = s.sequence;
      }
    });
  drive_->flushResult = ERROR_TIMEOUT;
  uint32_t r = 0;
  EXPECT_EQ(SessionOf(1, &r), -1);
  EXPECT_EQ(r, ERROR_SHARING_VIOLATION) << "the writes failed: nothing is dropped";
  EXPECT_EQ(drive_->flushed, (std::vector<int32_t>{oldest}));
  for (uint64_t code = 2; code <= 5; ++code) {
    VaultSessionGuard still;
    EXPECT_EQ(FindVaultSession(still, ParseVaultUrl(VaultLink(code))), 0u) << code;
  }
  drive_->flushResult = 0;
  // Only vault 3 has a time before now_, so its count alone is cleared; the others still hold
  // buffered files and must keep their slots.
  drive_->onFlush = [this](int32_t) {
    // The drive empties the session's buffers under its slot lock.
    for (auto& slot : VaultState().sessions->slots)
      if (slot.session && slot.session->bufferedFiles > 0 && slot.session->lastActivity < now_) slot.session->bufferedFiles = 0;
  };
  EXPECT_GT(SessionOf(1, &r), 0);
  EXPECT_EQ(r, 0u);
  VaultSessionGuard replaced;
  EXPECT_EQ(FindVaultSession(replaced, ParseVaultUrl(VaultLink(3))), ERROR_NOT_CONNECTED);
}

TEST_F(VaultSessions, VaultListingsAreReusedFor20Seconds) {
  MakeFile(1, "/a.txt");
  MakeFile(1, "/B.txt");
  // Counted after the files are made. What the session noted while creating them is no whole
  // listing, so the first one below still asks the server once.
  const size_t before = ListRequests();
  bool readOnly = true;
  EXPECT_EQ(Names(VaultLink(1), &readOnly), (std::vector<std::string>{"B.txt", "a.txt"}));
  EXPECT_FALSE(readOnly);
  EXPECT_EQ(ListRequests(), before + 1);
  // The limit is inclusive: an age of exactly 20 s is still reused, 21 s asks again.
  now_ += 20;
  EXPECT_EQ(Names(VaultLink(1)).size(), 2u);
  EXPECT_EQ(ListRequests(), before + 1) << "asked once within 20 s";
  now_ += 1;
  EXPECT_EQ(Names(VaultLink(1)).size(), 2u);
  EXPECT_EQ(ListRequests(), before + 2);

  // Names compare exactly.
  VaultFileInfo info;
  EXPECT_EQ(StatVaultPath(VaultLink(1, "/a.txt"), &info, nullptr), 0u);
  EXPECT_EQ(info.name, "a.txt");
  EXPECT_EQ(StatVaultPath(VaultLink(1, "/A.txt"), &info, nullptr), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(StatVaultPath(VaultLink(1, "/b.txt"), &info, nullptr), ERROR_FILE_NOT_FOUND);
}

TEST_F(VaultSessions, ListingsOfTheDriveRootTheServerRootAndAReadOnlyVault) {
  EXPECT_EQ(Names("nrv:/"), (std::vector<std::string>{"127.0.0.1/"}));
  // Empty at first: a vault appears at the server root only once it has a session, as vault 6 does
  // below.
  EXPECT_EQ(Names(Home()), (std::vector<std::string>{}));
  ASSERT_GT(SessionOf(6), 0);
  EXPECT_EQ(Names(Home()), (std::vector<std::string>{Vault(6) + "/ hidden"}));
  // Starts as the opposite of the expected answer, so a call that left it untouched would be
  // noticed.
  bool readOnly = false;
  EXPECT_EQ(Names(VaultLink(6), &readOnly), (std::vector<std::string>{}));
  EXPECT_TRUE(readOnly);
  EXPECT_TRUE(IsVaultReadOnly(VaultLink(6)));
  EXPECT_FALSE(IsVaultReadOnly(VaultLink(1))) << "no session";
  EXPECT_EQ(Names(Home() + "/ROOT", nullptr, ERROR_FILE_NOT_FOUND), (std::vector<std::string>{}));
  EXPECT_EQ(Names("nrv://elsewhere.example/" + Vault(6), nullptr, ERROR_FILE_NOT_FOUND),
            (std::vector<std::string>{}));
}

TEST_F(VaultSessions, ServerLevelListsAreFetchedAtMostOnceIn20Seconds) {
  const std::string root = Home() + "/ROOT";
  // Counts what the simulator has received, so a refresh answered from the cache leaves the number
  // unchanged.
  auto asked = [&] { return sim_.Received().size(); };
  const size_t start = asked();
  (void)RefreshFolderKey(root);
  const size_t once = asked();
  EXPECT_GT(once, start);
  EXPECT_EQ(RefreshFolderKey(root), 0u) << "within 20 s";
  now_ += 20;
  EXPECT_EQ(RefreshFolderKey(root), 0u);
  EXPECT_EQ(asked(), once);
  now_ += 1;
  (void)RefreshFolderKey(root);
  EXPECT_GT(asked(), once);

  // A vault key: stored once, a change told to the drive and the views.
  const std::string key = Vault(2) + "-";
  ASSERT_EQ(RefreshFolderKey(Home() + "/" + key), 0u);
  {
    std::lock_guard l(drive_->mutex);
    ASSERT_FALSE(drive_->changes.empty());
    EXPECT_EQ(drive_->changes.back(), std::make_pair("\\127.0.0.1\\" + key, kDriveChangeContent));
  }
  const auto changes = RecordedShellChanges();
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back().event, kShellEventUpdateDirectory);
  VaultFileInfo info;
  ASSERT_EQ(StatVaultPath(Home() + "/" + key, &info, nullptr), 0u);
  EXPECT_EQ(info.size, 1);
  EXPECT_EQ(info.attributes, FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(info.isFolder, 0);
  const size_t told = drive_->changes.size();
  // Past the 20 s of reuse, so it is the unchanged content, not the age of the entry, that keeps
  // the drive from being told.
  now_ += 30;
  ASSERT_EQ(RefreshFolderKey(Home() + "/" + key), 0u);
  EXPECT_EQ(drive_->changes.size(), told) << "same content: nothing told";
}

}  // namespace
}  // namespace Norvane
