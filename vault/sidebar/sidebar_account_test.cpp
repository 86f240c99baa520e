// The vault account as a sidebar finds it: exported from this process on a
// private session bus, read and driven by the consumer program (which
// finds it through the installed .ini file, as the sidebar does), the
// commands running here against the server simulator.
#include "vault/sidebar/sidebar_account.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/textctrl.h>

#include <filesystem>
#include <fstream>

#include "testing/dialog-script/dialog_script.h"
#include "testing/token-sim/rig.h"
#include "vault/command_bar/add_server_dialog.h"
#include "ui/links/links_test_support.h"
#include "vault/notification/notification_service_test_support.h"
#include "vault/state/vault_library_test_support.h"

// The children get a copy of this environment with some variables replaced.
extern char** environ;

namespace Norvane {
namespace {

using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenProfile;

// Lets this process's main context serve the bus for a while.
void Serve(int ms) {
  // The account's D-Bus replies and commands run on this thread's main context. A plain sleep
  // would leave the consumer waiting for answers, so tests pause with this instead.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < limit) {
    // FALSE keeps the iteration from blocking: it handles what is pending, then the short sleep
    // follows.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Counts 20 ms steps, not real time, so whatever done itself takes comes on top. The condition is
// evaluated once more for the result, so it must bear repeating. With a condition that is never
// true it is a plain pause: 300 ms makes 15 rounds.
template <typename Done>
bool ServeUntil(Done done, int ms = 10000) {
  for (int waited = 0; waited < ms && !done(); waited += 20) Serve(20);
  return done();
}

// Runs the consumer (on the bus, reading .ini files under dataDirs) while
// this process serves its own main context: its lines, and its exit status
// when not 0.
std::vector<std::string> RunConsumer(const std::string& bus, const std::string& dataDirs, std::vector<std::string> args) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The inherited values are left out, so that the two entries added below are the only ones of
    // their name.
    if (entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0 && entry.rfind("XDG_DATA_DIRS=", 0) != 0)
      env.push_back(entry);
  }
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
  env.push_back("XDG_DATA_DIRS=" + dataDirs);
  std::vector<char*> envp;
  // These pointers reach into the strings of env, which must not change until the child has been
  // spawned.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The program's path becomes argv[0], which posix_spawn also runs; the account's name follows,
  // then the caller's arguments.
  args.insert(args.begin(), {NORVANE_SIDEBAR_CONSUMER, std::string(kSidebarAccountName)});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy made onto its standard output
  // does not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0) return {"(no pipe)"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While this process held the write end, reading could never reach the end of the output.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return {"(not started)"};
  }
  // Reading must not block, because the loop below also has to answer the consumer's D-Bus calls.
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::string text;
  int status = -1;
  char chunk[512];
  // At most 1500 rounds of 20 ms. Each one empties the pipe, so the consumer cannot get stuck on a
  // full one.
  for (int waited = 0; waited < 30000; waited += 20) {
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // Marks the child as reaped, so the kill below is skipped and its id is not used again.
      pid = 0;
      break;
    }
    Serve(20);
  }
  if (pid > 0) {
    kill(pid, SIGKILL);  // our own child, by its id
    waitpid(pid, &status, 0);
    text += "(killed)\n";
  }
  // Picks up what was written between the last read and the exit.
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  close(out[0]);
  std::vector<std::string> lines;
  // Only lines ended by a newline are kept; an unfinished last one is dropped.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  // This is the raw wait status, not the exit code: exit code 1 appears as "(exit 256)", a kill by
  // SIGKILL as "(exit 9)".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) lines.push_back("(exit " + std::to_string(status) + ")");
  return lines;
}

// Runs the account on a private bus and reads it back through the consumer program. Tests arrange
// the server list first, then call Start for the vault state and Export for the account, because
// Export already takes a first look at both.
class SidebarTest : public test::VaultLibrary {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.address().empty());
    // The data folder a sidebar reads the .ini from, as installed.
    const std::string providers = dir_.path() + "/share/cloud-providers";
    std::filesystem::create_directories(providers);
    std::filesystem::copy_file(NORVANE_SIDEBAR_INI, providers + "/org.norvane.Vault.ini");
  }
  // Ends the polling before the rest of the fixture is taken down, since each poll reads the vault
  // state.
  void TearDown() override { account_.reset(); }

  void Export() {
    // Polls every 50 ms instead of every 2 seconds, so a 300 ms wait leaves room for several
    // polls.
    account_ = std::make_unique<SidebarAccount>(bus_.address(), 50);
    ASSERT_TRUE(account_->Start());
  }

  std::vector<std::string> Consume(std::vector<std::string> args) {
    return RunConsumer(bus_.address(), dir_.path() + "/share", std::move(args));
  }

  // Gives the value stored for a server, "1" for the primary and "0" for another. "(none)" tells a
  // server that is not listed from one that merely is not primary.
  std::string PrimaryOf(const std::string& server) {
    uint32_t index = 0;
    // The loop has no step of its own: it relies on ReadVaultServerEntry to move index on and to
    // return false at the end.
    for (std::string name, value; ReadVaultServerEntry(index, name, value);)
      if (name == server) return value;
    return "(none)";
  }
  // The menu lines of the server entries: the registry's order after the
  // default host, the primary checked.
  std::vector<std::string> ExpectedMenu(const std::string& primary, bool master) {
    std::vector<std::string> lines{"item Choose Server"};
    auto entry = [&](const std::string& name) {
      lines.push_back("  item " + name + " [cloudprovider.choose-server] " + (name == primary ? "(*)" : "( )"));
    };
    entry(test::kDefaultServer);
    uint32_t index = 0;
    // The default host was entered above, so it is skipped here and cannot appear twice.
    for (std::string name, value; ReadVaultServerEntry(index, name, value);)
      if (name != test::kDefaultServer) entry(name);
    lines.push_back("  item Add Server [cloudprovider.add-server]");
    if (master) lines.push_back("item Token Management [cloudprovider.token-management]");
    lines.push_back("item Sign Out [cloudprovider.sign-out]");
    return lines;
  }
  // Keeps the menu lines, both top-level and indented submenu ones, and drops the account, path
  // and status lines before them.
  static std::vector<std::string> Menu(const std::vector<std::string>& lines) {
    std::vector<std::string> menu;
    for (const std::string& line : lines)
      if (line.rfind("item ", 0) == 0 || line.rfind("  item ", 0) == 0) menu.push_back(line);
    return menu;
  }

  // Declared before the account, so it is destroyed after it and the account never outlives its
  // bus.
  test::PrivateSessionBus bus_;
  std::unique_ptr<SidebarAccount> account_;
};

// Covers the signed-out and the signed-in view of one exported account, with a second server
// listed that is not primary.
TEST_F(SidebarTest, TheSidebarFindsTheAccountItsFolderStatusAndMenuWithThePrimaryChecked) {
  WriteVaultServerEntry("localhost:1", "0");
  Start();
  Export();
  const std::vector<std::string> lines = Consume({});
  // Stops here when the consumer printed too little, as the lines below are read by index.
  ASSERT_GE(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "account NorvaneVault");
  EXPECT_EQ(lines[1], "path " + VaultUrlToDrivePath(Home()));
  // Status 1 is the library's idle state. Signed in and signed out are both idle, so only the text
  // tells them apart.
  EXPECT_EQ(lines[2], "status 1 Not signed in");
  EXPECT_EQ(Menu(lines), ExpectedMenu(Server(), false));

  // Signed in: the status says so; nobody listed as primary: the default
  // host is checked.
  SignInController();
  // Takes the primary mark off the only server that had it, leaving none marked.
  WriteVaultServerEntry(Server(), "0");
  // Nothing tells the account about these changes; it has to notice them in its own polls.
  ServeUntil([] { return false; }, 300);
  const std::vector<std::string> again = Consume({});
  ASSERT_GE(again.size(), 3u);
  EXPECT_EQ(again[2], "status 1 Signed in");
  EXPECT_EQ(Menu(again), ExpectedMenu(test::kDefaultServer, false));
}

// The probe runs on a thread of its own, so an early look may still read "Not signed in". The
// consumer is therefore run again until the error state, status 3, appears.
TEST_F(SidebarTest, AnUnreachableHomeServerShowsAnError) {
  WriteVaultServerEntry("127.0.0.1:1", "1");
  Start(VaultHostRole::kDrive, false);
  Export();
  ASSERT_TRUE(ServeUntil([&] {
    const std::vector<std::string> lines = Consume({});
    return lines.size() > 2 && lines[2] == "status 3 Server unreachable";
  }));
}

// Goes through three token roles; the first two count as master and the last does not. Each round
// inserts its own token and exports a new account.
TEST_F(SidebarTest, TokenManagementOnlyForAMasterAndItOpensTheRemoteManagerForTheHomeServer) {
  Start();
  std::vector<std::pair<std::string, int32_t>> managed;
  // Replaces the remote manager's window and records which host and port it was asked to open.
  test::ScopedLinkDialogs standIn([&](LinkDialogs& d) {
    d.remoteManager = [&](NorvaneGui&, std::string_view host, int32_t port) {
      managed.emplace_back(host, port);
      return 5101;
    };
  });
  for (const uint8_t role : {uint8_t{0x81}, uint8_t{0x82}, uint8_t{0x01}}) {
    SCOPED_TRACE(static_cast<int>(role));
    // The serial follows from the role, so the three simulated tokens differ: 0x81 gives 199, 0x82
    // gives 200 and 0x01 gives 71.
    SimulatedTokenOnReader token(0, TokenProfile{.role = role, .serial = 70u + role});
    ASSERT_TRUE(token.Insert());
    ASSERT_EQ(VaultState().controller->gui->Token().Connect(kTokenTypeAny), 0);
    // Checks the premise, so a wrong menu below can be blamed on the account and not on the token.
    ASSERT_EQ(IsMasterSignedIn(), role != 0x01);
    Export();
    const bool master = role != 0x01;
    EXPECT_EQ(Menu(Consume({})), ExpectedMenu(Server(), master));
    if (master) {
      // Drops the record of the round before, which would otherwise satisfy the wait at once.
      managed.clear();
      EXPECT_EQ(Consume({std::string(kActionTokenManagement)}).back(), "activated token-management");
      ASSERT_TRUE(ServeUntil([&] { return !managed.empty(); }));
      EXPECT_EQ(managed, (std::vector<std::pair<std::string, int32_t>>{{"127.0.0.1", sim_.port()}}));
    }
    // The account asks the token again only when the sign-in state or the home server changes, or
    // after a command. A new account per round is what makes it see the next token.
    account_.reset();
    ASSERT_TRUE(token.Remove());
  }
}

TEST_F(SidebarTest, ChoosingAServerMakesItPrimaryThePresentPrimaryDoesNothing) {
  // The simulator's port under another host name: a second entry that can be reached without a
  // second server.
  const std::string other = "localhost:" + std::to_string(sim_.port());
  WriteVaultServerEntry(other, "0");
  Start();
  int signIns = 0;
  test::ScopedLinkDialogs standIn([&](LinkDialogs& d) {
    // Counts the sign-ins and cancels each, so the count shows whether choosing a server led to
    // one.
    d.webSignIn = [&](NorvaneGui&, const VaultUrl&, std::string_view, std::string_view) {
      ++signIns;
      return kCancelledReportNothing;
    };
  });
  Export();
  // The present primary: nothing happens, nothing is asked.
  Consume({std::string(kActionChooseServer), Server()});
  // The absence of an effect cannot be waited for, so the test gives it a fixed time to show up.
  Serve(300);
  EXPECT_EQ(PrimaryOf(Server()), "1");
  EXPECT_EQ(signIns, 0);
  // Another entry becomes the primary, and the sidebar checks it; the
  // sign-in that follows names the server first (declined).
  testing::DialogScript script;
  script.AnswerBox(wxID_NO);
  now_ += 10;
  Consume({std::string(kActionChooseServer), other});
  // Both conditions are needed: the entry turning primary and the sign-in question appearing are
  // separate steps of one command.
  ASSERT_TRUE(ServeUntil([&] { return PrimaryOf(other) == "1" && script.Boxes().size() == 1; }));
  EXPECT_EQ(PrimaryOf(Server()), "0");
  EXPECT_EQ(VaultState().homeUrl, "nrv://" + other);
  EXPECT_EQ(Menu(Consume({})), ExpectedMenu(other, false));
  // A name the menu does not offer is not taken.
  Consume({std::string(kActionChooseServer), "elsewhere.test"});
  // OnActivate finds no entry of this name and returns before it runs a command, so nothing may be
  // added to the list.
  Serve(300);
  EXPECT_EQ(PrimaryOf("elsewhere.test"), "(none)");
}

// Chooses a server that cannot be reached and answers Cancel when asked about removing it.
TEST_F(SidebarTest, AnUnreachableServerAsksAndCancelKeepsItListed) {
  const std::string dead = "127.0.0.1:1";
  WriteVaultServerEntry(dead, "0");
  Start();
  test::ScopedLinkDialogs standIn([&](LinkDialogs& d) {
    d.webSignIn = [&](NorvaneGui&, const VaultUrl&, std::string_view, std::string_view) {
      return kCancelledReportNothing;
    };
  });
  Export();
  testing::DialogScript script;
  // The sign-in to the home server that follows names it first; declined.
  script.AnswerBox(wxID_CANCEL).AnswerBox(wxID_NO);
  now_ += 10;
  Consume({std::string(kActionChooseServer), dead});
  ASSERT_TRUE(ServeUntil([&] { return script.Boxes().size() == 2; }));
  // The second box has been recorded, but the command that raised it may still be finishing.
  Serve(300);
  EXPECT_EQ(script.Boxes()[0].caption, "Server Unavailable");
  EXPECT_EQ(script.Boxes()[0].text, "The server '" + dead +
                                        "' is currently unavailable. This could be due to a network failure.\n\n"
                                        "Would you like to remove it from the list?");
  // "0" and not "(none)": the server stays in the list but has not become the primary.
  EXPECT_EQ(PrimaryOf(dead), "0");
  EXPECT_EQ(VaultState().homeUrl, std::string("nrv://") + test::kDefaultServer);
}

// Drives the dialog through a refused name and then an accepted one.
TEST_F(SidebarTest, AddServerRefusesABadNameThenEntersTheNameAsThePrimaryServer) {
  Start();
  test::ScopedLinkDialogs standIn([&](LinkDialogs& d) {
    d.webSignIn = [&](NorvaneGui&, const VaultUrl&, std::string_view, std::string_view) {
      return kCancelledReportNothing;
    };
  });
  Export();
  const std::string added = "localhost:" + std::to_string(sim_.port());
  testing::DialogScript script;
  // Both attempts happen in one dialog: the name with a space is refused with a message box and
  // the dialog stays open, so the second name goes into the same field.
  script.Step([&](wxDialog& d) {
    auto* address = static_cast<wxTextCtrl*>(d.FindWindow(kAddServerAddressId));
    address->SetValue("vault example");
    testing::DialogScript::Press(&d, wxID_OK);
    address->SetValue(wxString::FromUTF8(added));
    testing::DialogScript::Press(&d, wxID_OK);
  });
  // Answers the box about the bad name, which comes up while the step above is still pressing OK.
  script.AnswerBox(wxID_OK);
  // The sign-in to the new primary server names it first; declined.
  script.AnswerBox(wxID_NO);
  now_ += 10;
  EXPECT_EQ(Consume({std::string(kActionAddServer)}).back(), "activated add-server");
  ASSERT_TRUE(ServeUntil([&] { return PrimaryOf(added) == "1" && script.Boxes().size() == 2; }));
  ASSERT_EQ(script.Boxes().size(), 2u);
  // The second box is the sign-in question, which has to name the server just added.
  EXPECT_NE(script.Boxes()[1].text.find(added), std::string::npos) << script.Boxes()[1].text;
  EXPECT_EQ(script.Boxes()[0].caption, "Invalid Server");
  // Only one server is primary at a time, so the former one must have lost its mark.
  EXPECT_EQ(PrimaryOf(Server()), "0");
  EXPECT_EQ(Menu(Consume({})), ExpectedMenu(added, false));
}

// The script sets up no answers here, because signing out is expected to ask nothing.
TEST_F(SidebarTest, SignOutSignsOutAtOnce) {
  Start();
  SignInController();
  Export();
  EXPECT_EQ(Consume({std::string(kActionSignOut)}).back(), "activated sign-out");
  ASSERT_TRUE(ServeUntil([] { return !VaultState().controller->gui->session->login.loggedIn; }));
  // Exactly one sign-out may reach the drive for one click.
  EXPECT_EQ(drive_->signOuts, 1);
  ServeUntil([] { return false; }, 300);
  EXPECT_EQ(Consume({})[2], "status 1 Not signed in");
}

// norvane-vaultd as its user runs it, on a private session bus: the
// sidebar finds its account, and Sign Out reaches it.
TEST(SidebarProcess, NorvaneVaultdOffersTheAccountToTheSidebar) {
  // The daemon gets its registry, settings, data and runtime folders under this directory, apart
  // from those of the user running the test.
  test::TempDir dir("norvane-vaultd-sidebar");
  test::PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  const std::string providers = dir.path() + "/share/cloud-providers";
  std::filesystem::create_directories(providers);
  std::filesystem::copy_file(NORVANE_SIDEBAR_INI, providers + "/org.norvane.Vault.ini");
  std::filesystem::create_directories(dir.path() + "/run");
  // A runtime directory must belong to its user alone, so group and others lose their access.
  std::filesystem::permissions(dir.path() + "/run", std::filesystem::perms::owner_all);
  // Names the one server the account should list; the expected path and menu entry below follow
  // from it.
  std::ofstream(dir.path() + "/settings.conf") << "vault.default_server = vault.example.test\n";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool drop = false;
    // Each of these is given a new value below; a leftover one would make two entries of the same
    // name.
    for (const char* name : {"NORVANE_REGISTRY_ROOT=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "DBUS_SESSION_BUS_ADDRESS=",
                             "NORVANE_SETTINGS=", "XDG_RUNTIME_DIR=", "XDG_SESSION_ID="})
      drop = drop || entry.rfind(name, 0) == 0;
    if (!drop) env.push_back(entry);
  }
  for (const std::string& entry : std::vector<std::string>{
           "NORVANE_REGISTRY_ROOT=" + dir.path() + "/registry", "XDG_DATA_HOME=" + dir.path() + "/data",
        "XDG_CONFIG_HOME=" + dir.path() + "/config", "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
        "NORVANE_SETTINGS=" + dir.path() + "/settings.conf", "XDG_RUNTIME_DIR=" + dir.path() + "/run",
        "XDG_SESSION_ID=vaultd-sidebar-test"})
    env.push_back(entry);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  char* argv[] = {const_cast<char*>(NORVANE_VAULTD), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  // Its first lines, up to the sign-in (30 s at most).
  std::string text;
  // "signed in\n" also ends the line "not signed in\n", so the loop stops for either; the check
  // after it tells which one came.
  for (int waited = 0; waited < 30000 && text.find("signed in\n") == std::string::npos; waited += 50) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char chunk[256];
    const ssize_t n = read(out[0], chunk, sizeof chunk);
    // The end of the output means the daemon has exited or closed it, so waiting longer is
    // pointless.
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  EXPECT_NE(text.find("norvane-vaultd: not signed in\n"), std::string::npos) << text;

  // The default host does not resolve here: once asked, the account says so.
  std::vector<std::string> lines;
  // Up to 20 looks with 250 ms between them. The account lives in the daemon here, so Serve is
  // only a pause, and the daemon's own loop does the work.
  for (int i = 0; i < 20 && (lines.size() < 3 || lines[2] != "status 3 Server unreachable"); ++i) {
    if (i > 0) Serve(250);
    lines = RunConsumer(bus.address(), dir.path() + "/share", {});
  }
  // Compares the whole output, so an extra line fails too; Token Management must be missing, as no
  // master is signed in.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "account NorvaneVault",
                       "path " + dir.path() + "/data/nrv/vault.example.test",
                       "status 3 Server unreachable",
                       "item Choose Server",
                       "  item vault.example.test [cloudprovider.choose-server] (*)",
                       "  item Add Server [cloudprovider.add-server]",
                       "item Sign Out [cloudprovider.sign-out]",
                   }));
  EXPECT_EQ(RunConsumer(bus.address(), dir.path() + "/share", {std::string(kActionSignOut)}).back(),
            "activated sign-out");
  Serve(300);
  // Signal 0 is not delivered; the call only checks that the process exists.
  EXPECT_EQ(kill(pid, 0), 0) << "it runs on after signing out";
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  // On Linux -1 does not read as a normal exit, so a daemon that never ended is caught by the
  // check after the loop.
  int status = -1;
  // Gives the daemon up to 30 seconds, 300 rounds of 100 ms, to end by itself.
  for (int i = 0; i < 300 && waitpid(pid, &status, WNOHANG) != pid; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!WIFEXITED(status)) {
    kill(pid, SIGKILL);  // our own child, by its id
    waitpid(pid, &status, 0);
  }
  // SIGTERM has to lead to an orderly exit with code 0; being ended by the signal itself does not
  // count.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(out[0]);
}

}  // namespace
}  // namespace Norvane
