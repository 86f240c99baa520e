/*
 * Checks acquiring, refusal, idle end, token changes and the switch of the primary server against
 * a simulated server. Time is the fixture's now_, which the tests move by hand, and watchdog
 * rounds are direct calls to SessionWatchdog, so limits of many minutes are tested to the second.
 * Token changes come from watch_, and the web sign-in is replaced by a counted login. Window
 * commands arrive late and are waited for before they are compared.
 */
#include "vault/signin/vault_signin.h"

#include <thread>

#include "platform/registry.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/token-sim/rig.h"
#include "ui/links/links_test_support.h"
#include "vault/state/vault_library_test_support.h"

namespace Norvane {
namespace {

using test::VaultLibrary;
using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenProfile;

class VaultSignIn : public VaultLibrary {
 protected:
  void SetUp() override {
    ASSERT_NE(sim_.port(), 0);
    AddVaults({{1, false}, {2, false}});
    Start();
    // Reports a change once: the flag is taken and reset, so later rounds see none until a test
    // sets watch_ again. The token is filled in either way, but the watchdog reads it only after a
    // true answer.
    VaultState().options.tokenWatch = [this](TokenId& present) {
      std::lock_guard l(watchMutex_);
      present = watch_.second;
      return std::exchange(watch_.first, false);
    };
  }
  // The guard goes at the return, so the session is free again before the test runs a watchdog
  // round or asks for another vault.
  uint32_t Acquire(uint64_t code) {
    VaultSessionGuard guard;
    return AcquireVaultSession(guard, ParseVaultUrl(VaultLink(code)), 0);
  }
  // The links' own flow, quiet and not; the web sign-in stands in as a
  // login on the simulator, counted.
  void InstallSignIn(uint32_t result = 0) {
    // A result other than 0 is returned as the outcome of the dialog without any login; 0 logs in
    // on the simulator.
    signIn_.emplace([this, result](LinkDialogs& d) {
      d.webSignIn = [this, result](NorvaneGui& gui, const VaultUrl& url, std::string_view, std::string_view) {
        ++dialogs_;
        interactiveDuringDialog_ = VaultState().interactiveSignIns.load();
        return result != 0 ? result : OpenOnSim(gui, url);
      };
    });
  }
  NorvaneGui& Gui() { return *VaultState().controller->gui; }
  // Polls for at most 500 times 10 ms, about 5 seconds, and then answers whether enough commands
  // came. Callers assert on it before comparing the list.
  bool WaitForCommands(size_t n) {
    for (int i = 0; i < 500 && windows_->Commands().size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return windows_->Commands().size() >= n;
  }
  std::string PrimaryOf(const std::string& server) {
    uint32_t index = 0;
    for (std::string name, value; ReadVaultServerEntry(index, name, value);)
      if (name == server) return value;
    // Tells a removed entry apart from one that is still listed with "0".
    return "(none)";
  }

  // The next watchdog round's answer about readers and cards.
  std::mutex watchMutex_;
  // First says whether something changed, second is the token present now, null for none.
  std::pair<bool, TokenId> watch_{false, {}};
  std::atomic<int> dialogs_{0};
  std::atomic<int> interactiveDuringDialog_{0};
  std::optional<test::ScopedLinkDialogs> signIn_;
};

TEST_F(VaultSignIn, ASignedInControllerServesWithoutAsking) {
  SignInController();
  EXPECT_EQ(Acquire(1), 0u);
  // The quiet attempt succeeds on the signed-in controller, so the notification is never reached.
  EXPECT_EQ(notifier_->shown, 0);
  EXPECT_TRUE(VaultState().controller->watchdogRunning);
}

// The refusal is stamped at the first request. One second later 1 < 2 still holds and the request
// is turned away; at two seconds it no longer does and the user is asked again.
TEST_F(VaultSignIn, DecliningTheNotificationQuietensRequestsFor2Seconds) {
  InstallSignIn();
  EXPECT_EQ(Acquire(1), ERROR_NOT_CONNECTED);
  EXPECT_EQ(notifier_->shown, 1);
  EXPECT_EQ(notifier_->lastText, kSignInNotificationText);
  EXPECT_EQ(notifier_->lastTitle, kSignInNotificationTitle);
  now_ += 1;
  EXPECT_EQ(Acquire(1), kCancelledReportNothing);
  EXPECT_EQ(notifier_->shown, 1) << "no second notification";
  now_ += 1;
  notifier_->select = true;
  testing::DialogScript script;
  script.AnswerBox(wxID_YES);  // the question naming the server, before the sign-in
  EXPECT_EQ(Acquire(1), 0u);
  EXPECT_EQ(notifier_->shown, 2);
  EXPECT_EQ(dialogs_, 1);
  EXPECT_EQ(interactiveDuringDialog_, 1) << "counted as an interactive sign-in";
  // The count must come down again, or the watchdog would leave the controller alone from then on.
  EXPECT_EQ(VaultState().interactiveSignIns.load(), 0);
}

TEST_F(VaultSignIn, ACancelledSignInIsARefusal) {
  InstallSignIn(kCancelledReportNothing);
  notifier_->select = true;
  testing::DialogScript script;
  script.AnswerBox(wxID_YES);  // the question naming the server, before the sign-in
  EXPECT_EQ(Acquire(1), kCancelledReportNothing);
  // The clock has not moved, so this request for another vault falls into the quiet time of the
  // first and opens no second dialog.
  EXPECT_EQ(Acquire(2), kCancelledReportNothing);
  EXPECT_EQ(dialogs_, 1);
}

// Vault 1 has no open files and ends at 600 seconds; vault 2 has one and lasts until 1800. The
// rounds are placed one second before and exactly on each limit.
TEST_F(VaultSignIn, IdleSessionsEndAndThenEverybodyIsSignedOut) {
  SignInController();
  ASSERT_EQ(Acquire(1), 0u);
  ASSERT_EQ(Acquire(2), 0u);
  {
    // The block ends the guard before the watchdog runs, which locks each slot itself.
    VaultSessionGuard guard;
    ASSERT_EQ(FindVaultSession(guard, ParseVaultUrl(VaultLink(2))), 0u);
    guard.session->openFiles = 1;
  }
  RememberFolderWindowTitle(1, "Vault One");
  windows_->windows = {{1, true, "Vault One", "CabinetWClass"}};
  now_ += 599;
  EXPECT_TRUE(SessionWatchdog(false));
  EXPECT_EQ(VaultState().sessions->OpenSessions(), 2u);
  now_ += 1;
  // At 600 seconds the controller and vault 1 are idle. Vault 2 alone keeps the round's answer
  // true, so nobody is signed out yet.
  EXPECT_TRUE(SessionWatchdog(false)) << "the vault with open files stays";
  EXPECT_EQ(VaultState().sessions->OpenSessions(), 1u);
  const auto changes = RecordedShellChanges();
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back().event, kShellEventRemoveDirectory);
  EXPECT_EQ(changes.back().url, "nrv://127.0.0.1/" + Vault(1));
  // 600 + 1199 = 1799 seconds since the last activity, one short of the limit for open files.
  now_ += 1199;
  EXPECT_TRUE(SessionWatchdog(false));
  now_ += 1;
  EXPECT_FALSE(SessionWatchdog(false)) << "1800 s: all ended, signed out";
  EXPECT_EQ(VaultState().sessions->OpenSessions(), 0u);
  EXPECT_FALSE(Gui().session->login.connected);
  EXPECT_FALSE(VaultState().controller->watchdogRunning);
  EXPECT_EQ(drive_->signOuts, 1);
  {
    std::lock_guard l(drive_->mutex);
    ASSERT_FALSE(drive_->changes.empty());
    EXPECT_EQ(drive_->changes.back(), std::make_pair(std::string("\\127.0.0.1\\ROOT"), kDriveChangeReread));
  }
  // Only the last round touches the windows; the one that ended vault 1 returned early because
  // vault 2 was alive.
  ASSERT_TRUE(WaitForCommands(1));
  EXPECT_EQ(windows_->Commands(), (std::vector<std::pair<uintptr_t, uint32_t>>{{1, 0}}));
  // Signed out: no sign-in for 2 seconds.
  EXPECT_EQ(Acquire(1), kCancelledReportNothing);
}

TEST_F(VaultSignIn, BufferedDataKeepASessionUntilSignOut) {
  SignInController();
  ASSERT_EQ(Acquire(1), 0u);
  {
    VaultSessionGuard guard;
    ASSERT_EQ(FindVaultSession(guard, ParseVaultUrl(VaultLink(1))), 0u);
    guard.session->openFiles = 1;
    guard.session->bufferedFiles = 1;
  }
  // Far beyond both idle limits, so only the buffered file can be what keeps the session.
  now_ += 5000;
  EXPECT_TRUE(SessionWatchdog(false));
  EXPECT_EQ(VaultState().sessions->OpenSessions(), 1u);
  // Sign Out forces it.
  EXPECT_FALSE(SessionWatchdog(true));
  EXPECT_EQ(VaultState().sessions->OpenSessions(), 0u);
  EXPECT_FALSE(Gui().session->login.connected);
}

// The watchdog gets its answers from watch_, not from the simulated reader, so the test sets both
// when the token is pulled.
TEST_F(VaultSignIn, PullingTheTokenSignsOutWithinOneRound) {
  SimulatedTokenOnReader token(0, TokenProfile{.serial = 41});
  ASSERT_TRUE(token.Insert());
  ASSERT_EQ(Gui().Token().Connect(kTokenTypeAny), 0);
  SignInController();
  ASSERT_EQ(Acquire(1), 0u);
  TokenInfo info;
  const TokenId id = Gui().GetTokenInfo(info, kInfoIdentity).tokenId;
  ASSERT_FALSE(IsNullTokenId(id));
  // The token must be on record, otherwise its removal would not force a sign-out.
  EXPECT_EQ(VaultState().controller->signedInToken, id);
  RememberFolderWindowTitle(1, "Vault One");
  RememberFolderWindowTitle(2, "NorvaneVault");
  // Window 1 shows a recorded title and window 2 another one. Window 3 differs from 1 only in its
  // flag and window 4 only in its class; neither may appear among the commands.
  windows_->windows = {{1, true, "Vault One", "CabinetWClass"},
                       {2, true, "Documents", "CabinetWClass"},
                       {3, false, "Vault One", "CabinetWClass"},
                       {4, true, "Vault One", "Terminal"}};
  // A reported change with the token already on record, as when it is taken out and put back
  // between two rounds, must not sign out.
  watch_ = {true, id};
  EXPECT_TRUE(SessionWatchdog(false)) << "the same token";
  ASSERT_TRUE(token.Remove());
  watch_ = {true, TokenId{}};
  EXPECT_FALSE(SessionWatchdog(false));
  EXPECT_EQ(VaultState().sessions->OpenSessions(), 0u);
  EXPECT_FALSE(Gui().session->login.connected);
  ASSERT_TRUE(WaitForCommands(3));
  EXPECT_EQ(windows_->Commands(), (std::vector<std::pair<uintptr_t, uint32_t>>{
                                      {1, 0}, {2, kWindowCommandRefresh}, {2, kWindowCommandRefreshView}}));
}

TEST_F(VaultSignIn, AnotherTokenSignsOutTooButAFirstTokenDoesNot) {
  SignInController();
  ASSERT_EQ(Acquire(1), 0u);
  // Signed in with a soft token (no token id): a token put in changes nothing.
  watch_ = {true, TokenId{0x01, 0, 0, 0, 7}};
  EXPECT_TRUE(SessionWatchdog(false));
  EXPECT_EQ(VaultState().sessions->OpenSessions(), 1u);
  // The round before recorded the token ending in 7, so this one is an exchange and forces the
  // sign-out.
  watch_ = {true, TokenId{0x01, 0, 0, 0, 8}};
  EXPECT_FALSE(SessionWatchdog(false));
  EXPECT_EQ(VaultState().sessions->OpenSessions(), 0u);
}

TEST_F(VaultSignIn, MasterAndGrandMasterTokens) {
  EXPECT_FALSE(IsMasterSignedIn()) << "no token";
  struct Case {
    uint8_t role;
    bool master;
  };
  // Only 0x81 and 0x82 count as master; 0x01 and 0x80 lie beside them as roles that must not.
  for (const Case c : {Case{0x81, true}, Case{0x82, true}, Case{0x01, false}, Case{0x80, false}}) {
    SCOPED_TRACE(static_cast<int>(c.role));
    // Adding the role gives each case its own serial, for example 50 + 0x81 = 179.
    SimulatedTokenOnReader token(0, TokenProfile{.role = c.role, .serial = 50u + c.role});
    ASSERT_TRUE(token.Insert());
    // A server token is bound only for the server's own work.
    if (c.role != 0x80) {
      ASSERT_EQ(Gui().Token().Connect(kTokenTypeAny), 0);
    }
    EXPECT_EQ(IsMasterSignedIn(), c.master);
    // The reader must be empty again before the next case inserts its token.
    ASSERT_TRUE(token.Remove());
  }
}

// Both answers to the question are played: cancel keeps the dead server listed with "0", OK
// removes it. Either way home falls back to the default server.
TEST_F(VaultSignIn, AnUnreachablePrimaryServerAsks) {
  InstallSignIn(kCancelledReportNothing);
  for (const int answer : {wxID_CANCEL, wxID_OK}) {
    SCOPED_TRACE(answer);
    // Nothing is expected to listen on port 1, so the connect fails.
    const std::string dead = "127.0.0.1:1";
    WriteVaultServerEntry(dead, "0");
    testing::DialogScript script;
    // The sign-in to the home server that follows names it first; declined.
    script.AnswerBox(answer).AnswerBox(wxID_NO);
    // Moves the clock past the quiet time that the declined sign-in of the previous pass began.
    now_ += 10;
    SetPrimaryVaultServer(0, dead);
    ASSERT_EQ(script.Boxes().size(), 2u);
    EXPECT_NE(script.Boxes()[1].text.find(test::kDefaultServer), std::string::npos) << script.Boxes()[1].text;
    EXPECT_EQ(script.Boxes()[0].caption, "Server Unavailable");
    EXPECT_EQ(script.Boxes()[0].text, "The server '" + dead +
                                          "' is currently unavailable. This could be due to a network failure.\n\n"
                                          "Would you like to remove it from the list?");
    // The former primary server stays switched off even though the new one could not be reached.
    EXPECT_EQ(PrimaryOf(Server()), "0");
    EXPECT_EQ(PrimaryOf(dead), answer == wxID_OK ? "(none)" : "0");
    EXPECT_EQ(VaultState().homeUrl, std::string("nrv://") + test::kDefaultServer);
  }
}

TEST_F(VaultSignIn, MakingAServerPrimaryClosesTheOldServersWindows) {
  RememberFolderWindowTitle(1, "Vault One");
  RememberFolderWindowTitle(2, "NorvaneVault");
  windows_->windows = {{1, true, "Vault One", "CabinetWClass"}, {2, true, "NorvaneVault", "CabinetWClass"}};
  InstallSignIn();
  // Starts from "0", so the "1" checked below can only come from the switch.
  WriteVaultServerEntry(Server(), "0");
  testing::DialogScript script;
  script.AnswerBox(wxID_YES);  // the question naming the server, before the sign-in
  SetPrimaryVaultServer(0, Server());
  EXPECT_EQ(PrimaryOf(Server()), "1");
  EXPECT_EQ(VaultState().homeUrl, Home());
  EXPECT_EQ(dialogs_, 1);
  EXPECT_TRUE(Gui().session->login.loggedIn);
  ASSERT_TRUE(WaitForCommands(3));
  // The titles handed on leave out the root folder's, so window 2 is refreshed while window 1 gets
  // the other command.
  EXPECT_EQ(windows_->Commands(), (std::vector<std::pair<uintptr_t, uint32_t>>{
                                      {1, 0}, {2, kWindowCommandRefresh}, {2, kWindowCommandRefreshView}}));
}

// Of 300 titles the first 256 are kept and the rest dropped. A full cache also refuses a new title
// for a window it already knows.
TEST_F(VaultSignIn, TitlesAreRecordedUpTo256) {
  for (uintptr_t i = 1; i <= 300; ++i) RememberFolderWindowTitle(i, "T" + std::to_string(i));
  RememberFolderWindowTitle(1, "Changed");
  FolderCache& cache = *VaultState().folders;
  BusyLockGuard hold(cache.lock);
  EXPECT_EQ(cache.titles.size(), kMaxRecordedTitles);
  EXPECT_EQ(cache.titles[1], "T1") << "full: not replaced either";
  // Asked with count, since indexing would insert an entry for 257.
  EXPECT_EQ(cache.titles.count(257), 0u);
}

}  // namespace
}  // namespace Norvane
