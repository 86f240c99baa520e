// Link requests, screens and the console's server operations on the
// controller, with the server simulator as the link's server, a Master in
// the in-process readers, and the console dialogs and the web sign-in
// replaced by recording stand-ins (the web sign-in's stand-in signs the
// Master in on the simulator as the real one would).
#include "ui/links/links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/net/server_messages.h"
#include "core/token/codec/text.h"
#include "core/token/programming/master_token_test_support.h"
#include "platform/busy_lock.h"
#include "platform/registry.h"
#include "platform/win32_errors.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/server-sim/sim_histories.h"
#include "testing/server-sim/sim_tlv.h"
#include "testing/token-sim/rig.h"
#include "ui/admin_frame/admin_layout.h"
#include "ui/console_layouts/console_test_support.h"
#include "ui/controller/configured_servers.h"
#include "ui/controller/controller_flows_test_support.h"
#include "ui/controller/error_reports.h"
#include "ui/controller/norvane_gui.h"
#include "ui/links/links_test_support.h"
#include "ui/signin_prompt/portal_pin_prompt.h"

namespace Norvane {
namespace {

using testing::DialogScript;
using testing::ShownBox;
using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenState;

constexpr char kPin[] = "1357";
constexpr uint32_t kMasterSerial = 0x00006401;
// What a flow returns when the user declined or the failure has already been shown, so that the
// caller reports nothing more. The cast matches the signed results of the controller's methods.
constexpr int32_t kDeclined = static_cast<int32_t>(kCancelledReportNothing);
// Exactly as long as a session code: one character less is refused in SessionLinksSignInOrGive87,
// and whatever follows it is read as the rest of the value.
constexpr char kCode[] = "02ABCDEFGHIJ";

// One call of the replaced web sign-in. connectedBefore tells whether the controller still had a
// connection at that moment, which shows if an old session was dropped first.
struct SignIn {
  std::string id;
  std::string code;
  int32_t type = 0;
  bool connectedBefore = false;
};

// Gives each test a simulated server, a Master on a reader and a controller bound to it. The
// replaced dialogs write what reached them to signIns_ and calls_, and the answer members at the
// end decide how they finish. A test sets those members, runs a link and compares the records with
// the boxes its DialogScript saw.
class Links : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InstallLinkFlows(); }

  // A nonzero disabledFeatures has to be written into the token's state here, before the state is
  // moved into the simulated token.
  explicit Links(int32_t disabledFeatures = 0) {
    TokenState s = test::MasterOfItsOwn(kRoleMaster, kMasterSerial, kPin, "Master One");
    masterId_ = test::IdOf(s.profile);
    if (disabledFeatures != 0) {
      // The existing configuration is decoded, changed in one field and encoded again, so the
      // token keeps its other settings.
      TokenConfig config = DecodeTokenConfig(s.values["do." + test::HexNumber(kTagTokenConfig, 6)].data(),
                                             s.values["do." + test::HexNumber(kTagTokenConfig, 6)].size());
      config.offlineDisabled = disabledFeatures;
      test::SetObject(s, kTagTokenConfig, EncodeTokenConfig(config));
    }
    master_ = std::make_unique<SimulatedTokenOnReader>(0, std::move(s));
  }

  // Every test starts with the PIN verified but without a server session. The wrapper is needed
  // because a failed ASSERT inside a helper ends only the helper.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(test::InsertAndBind(*master_, gui_.Token()));
    ASSERT_EQ(gui_.Token().VerifyPin(test::Secret(kPin)), kTokenOk);
  }

  // The stand-ins: the web sign-in signs in (unless told to answer
  // otherwise), the dialogs end with the chosen code and load status.
  void Replace(LinkDialogs& d) {
    d.webSignIn = [this](NorvaneGui& gui, const VaultUrl& link, std::string_view id, std::string_view code) {
      // Recorded before any answer is given, so refused and failed sign-ins are counted too.
      signIns_.push_back({std::string(id), std::string(code), link.type, gui.LoginSnapshot().connected});
      if (signInAnswer_ != 0) return signInAnswer_;
      // Held over both connecting and logging in, and released on either return.
      BusyLockGuard hold(*gui.sessionLock);
      // Whatever stops the connection is answered as 1460, the Windows timeout error.
      if (gui.NrvConnection::Connect(link.host, link.port, 10000) != 0) return 1460u;
      return gui.LoginToken(gui.Token(), nullptr, {}, true);
    };
    d.policyRequest = [this](NorvaneGui&, const VaultUrl& link) {
      calls_.push_back("policyRequest " + link.value);
      return endResult_;
    };
    d.softTokenLink = [this](NorvaneGui&, const VaultUrl& link) {
      calls_.push_back("softTokenLink " + link.value);
      return endResult_;
    };
    // The suffix is added only for a logged-in session, so comparing the call text also checks the
    // state in which the manager was opened.
    d.remoteManager = [this](NorvaneGui& gui, std::string_view host, int32_t port) {
      calls_.push_back("remoteManager " + std::string(host) + ":" + std::to_string(port) +
                       (gui.LoginSnapshot().loggedIn ? " signed in" : ""));
      return endCode_;
    };
    d.newPolicy = [this](NorvaneGui&, std::string_view, int32_t, std::string& name, std::string_view id,
                         bool duplicate) -> ConsoleDialogEnd {
      calls_.push_back("newPolicy " + name + " " + std::string(id) + (duplicate ? " dup" : ""));
      // The name changes only when the dialog both loaded and ended with OK.
      // NewPolicyWritesTheNameBackOnOk relies on this to tell a saved name from an untouched one.
      if (loadStatus_ == 0 && endCode_ == kEndOk) name = "Saved name";
      return {loadStatus_, endCode_};
    };
    d.policyProperties = [this](NorvaneGui&, std::string_view, int32_t, std::string_view id) -> ConsoleDialogEnd {
      calls_.push_back("policyProperties " + std::string(id));
      return {loadStatus_, endCode_};
    };
    d.vaultProperties = [this](NorvaneGui&, int32_t tab) -> ConsoleDialogEnd {
      calls_.push_back("vaultProperties " + std::to_string(tab));
      return {loadStatus_, endCode_};
    };
    d.itemProperties = [this](NorvaneGui&, const VaultItem& item, int32_t tab, const std::vector<VaultItem>& children,
                              uint8_t) {
      // The text holds kind, id, tab and number of children in that order; the expected strings in
      // the tests follow it.
      calls_.push_back("itemProperties " + std::to_string(item.kind) + " " + item.id + " " + std::to_string(tab) +
                       " children " + std::to_string(children.size()));
      return endCode_;
    };
    d.managementLog = [this](NorvaneGui& gui, const std::vector<ManagementLogEntry>& entries) {
      // A busy session lock would add " locked". The tests expect the text without it, so the flow
      // must have released the lock before the dialog opens.
      calls_.push_back("managementLog " + std::to_string(entries.size()) +
                       (gui.sessionLock->IsBusy() ? " locked" : ""));
      return endCode_;
    };
    d.certificateWriter = [this](NorvaneGui&, int32_t kind, int32_t slot, std::string_view code) {
      calls_.push_back("certificate " + std::to_string(kind) + " " + std::to_string(slot) + " " + std::string(code));
      return certificateResult_;
    };
  }

  // Port 0 stands for the fixture's own server. Any other port makes the link point to a different
  // server, even on the same host.
  VaultUrl Link(int32_t type, std::string value = {}, int32_t port = 0) const {
    VaultUrl link;
    link.type = type;
    link.host = "127.0.0.1";
    link.port = port != 0 ? port : world_.port();
    link.value = std::move(value);
    return link;
  }
  // Signs in through a root link and clears the record, so a test counts only its own sign-ins.
  // The script is local, which keeps the connection question out of the boxes the test looks at.
  void SignInNow() {
    DialogScript script;
    script.AnswerBox(wxID_YES);
    ASSERT_EQ(gui_.HandleUrl(Link(VAULT_URL_ROOT)), 0);
    ASSERT_TRUE(gui_.LoginSnapshot().loggedIn);
    signIns_.clear();
  }
  // Captions in the order the boxes appeared, so one comparison checks both their number and their
  // sequence.
  static std::vector<std::string> Captions(const DialogScript& script) {
    std::vector<std::string> out;
    for (const auto& box : script.Boxes()) out.push_back(box.caption);
    return out;
  }

  // Declared first and so destroyed last: the server is still there when the controller ends its
  // session.
  test::ConsoleWorld world_;
  TokenId masterId_{};
  std::unique_ptr<SimulatedTokenOnReader> master_;
  NorvaneGui gui_;  // after the token: its session ends first
  // Replace only stores lambdas. They use the members declared below when a flow calls them, which
  // is after the fixture is fully built.
  test::ScopedLinkDialogs dialogs_{[this](LinkDialogs& d) { Replace(d); }};

  std::vector<SignIn> signIns_;
  std::vector<std::string> calls_;
  // Anything but 0 is returned by the web sign-in at once, without connecting.
  uint32_t signInAnswer_ = 0;
  // Result of the policy request and soft token dialogs, which answer with a status of their own.
  int32_t endResult_ = 0;
  // Button code with which the remaining dialogs close; it is separate from loadStatus_, which
  // tells whether their contents could be read at all.
  int endCode_ = kEndOk;
  int32_t loadStatus_ = 0;
  // Result of the certificate writer; nonzero makes the flow report a failed operation.
  int32_t certificateResult_ = 0;
};

// ---- link kinds and session reuse

TEST_F(Links, KindsGoWhereTheyAsk) {
  // A link of no kind succeeds without a question, a sign-in or a dialog.
  EXPECT_EQ(gui_.HandleUrl(Link(VAULT_URL_NONE)), 0);
  ASSERT_NO_FATAL_FAILURE(SignInNow());
  DialogScript script;
  script.AnswerBox(wxID_YES).AnswerBox(wxID_YES).AnswerBox(wxID_YES);

  // The dialog's own result has to come back through HandleUrl unchanged, so it is set to
  // something other than 0 for this link.
  endResult_ = kDeclined;
  EXPECT_EQ(gui_.HandleUrl(Link(VAULT_URL_MANAGEMENT, "03-00-00-00-00-07")), kDeclined);
  EXPECT_FALSE(gui_.LoginSnapshot().connected) << "a management link signs out first";
  endResult_ = 0;
  EXPECT_EQ(gui_.HandleUrl(Link(VAULT_URL_SOFTTOKEN, "F1A2B3C4D5&cnt=0000002A")), 0);
  EXPECT_EQ(calls_, (std::vector<std::string>{"policyRequest 03-00-00-00-00-07", "softTokenLink F1A2B3C4D5&cnt=0000002A"}));
  EXPECT_TRUE(signIns_.empty()) << "their dialogs sign in themselves";

  calls_.clear();
  // Index 13 is the management log. The management link has ended the session made at the start,
  // so this screen needs a new sign-in.
  EXPECT_EQ(gui_.HandleUrl(Link(VAULT_URL_UI, "13")), 0);
  EXPECT_EQ(calls_, std::vector<std::string>{"managementLog 0"});
  ASSERT_EQ(signIns_.size(), 1u);
  EXPECT_EQ(signIns_[0].type, VAULT_URL_ROOT) << "the screen connects through a root link";
  EXPECT_EQ(Captions(script), std::vector<std::string>(3, "Connecting to a Server")) << "one question per link";
}

TEST_F(Links, SignedInSessionIsReusedOnItsServerOnly) {
  ASSERT_NO_FATAL_FAILURE(SignInNow());
  // No answers are queued, so a box shown for either of the next two links would fail the test.
  DialogScript script;
  EXPECT_EQ(gui_.HandleUrl(Link(VAULT_URL_ROOT)), 0);
  EXPECT_EQ(gui_.HandleUrl(Link(VAULT_URL_SEARCH)), 0);
  EXPECT_TRUE(signIns_.empty()) << "no dialog for the server already signed in";

  // Another host: signed out, then signed in on the web there.
  std::unique_ptr<testing::ServerSim> other = testing::StartVaultServer();
  script.AnswerBox(wxID_YES);
  EXPECT_EQ(gui_.HandleUrl(Link(VAULT_URL_ROOT, {}, other->port())), 0);
  ASSERT_EQ(signIns_.size(), 1u);
  // The session on the first server must be gone before the sign-in at the second one begins.
  EXPECT_FALSE(signIns_[0].connectedBefore);
  EXPECT_EQ(gui_.LoginSnapshot().homePort, other->port());
  EXPECT_TRUE(gui_.LoginSnapshot().loggedIn);

  // The controller is now signed in at the other server, so a link back to the first one asks and
  // signs in again; this time the user cancels in the web sign-in.
  signInAnswer_ = kCancelledReportNothing;
  script.AnswerBox(wxID_YES);
  EXPECT_EQ(gui_.HandleUrl(Link(VAULT_URL_ROOT)), kDeclined);
  EXPECT_EQ(signIns_.size(), 2u);
  EXPECT_EQ(script.Boxes().size(), 2u) << "a cancelled sign-in shows nothing after the question";
}

// A link names its server before anything connects there: declined (No is
// the default for a server this machine does not know), the server hears
// nothing and a management change waiting there never reaches the token.
TEST_F(Links, AnUnlistedServerIsNamedAndDeclinedLinksTouchNothing) {
  std::unique_ptr<testing::ServerSim> other = testing::StartVaultServer();
  // A change queued for this token at the other server. It is compared again after the declined
  // links, since a connection that fetched it would have taken it out of the queue.
  const std::vector<uint8_t> waiting = {kItemIdPolicy, 0, 0, 0, 0, 9};
  {
    testing::SimId id;
    std::copy(masterId_.begin(), masterId_.end(), id.begin());
    std::lock_guard lock(other->Relay().mutex);
    other->Relay().pendingChanges[id] = waiting;
  }
  // The real dialogs replace the fixture's here, so that a link which went on after No would
  // really try to connect.
  test::ScopedLinkDialogs real([](LinkDialogs& d) { d = DefaultLinkDialogs(); });
  const std::string name = "127.0.0.1:" + std::to_string(other->port());
  // One link of each kind that connects, with the words its question must use to tell the user
  // what the connection is for.
  const struct {
    int32_t type;
    const char* value;
    const char* purpose;
  } links[] = {
      {VAULT_URL_ROOT, "", "to sign in with your"},
      {VAULT_URL_MANAGEMENT, "03-00-00-00-00-07", "to receive a management policy"},
      {VAULT_URL_SESSION, kCode, "A browser session will be signed in with your"},
      {VAULT_URL_SOFTTOKEN, "F1A2B3C4D5&cnt=0000002A", "to create a Norvane"},
      {VAULT_URL_UI, "13", "to open a screen"},
  };
  for (const auto& l : links) {
    SCOPED_TRACE(l.type);
    DialogScript script;
    script.AnswerBox(wxID_NO);
    // The No has to end the link as an ordinary decline, with the one question as the only box.
    EXPECT_EQ(gui_.HandleUrl(Link(l.type, l.value, other->port())), kDeclined);
    ASSERT_EQ(script.Boxes().size(), 1u);
    const ShownBox& box = script.Boxes()[0];
    EXPECT_EQ(box.caption, "Connecting to a Server");
    // The port is part of the name, because two servers on one host differ only there.
    EXPECT_NE(box.text.find("the server " + name), std::string::npos) << box.text;
    EXPECT_NE(box.text.find(l.purpose), std::string::npos) << box.text;
    EXPECT_NE(box.text.find("This server is not one of the servers configured on this computer."), std::string::npos);
    EXPECT_EQ(box.icon, wxICON_WARNING);
  }
  // Checked after the loop, so it covers all five kinds at once.
  EXPECT_TRUE(other->Received().empty()) << "nothing connected";
  {
    testing::SimId id;
    std::copy(masterId_.begin(), masterId_.end(), id.begin());
    std::lock_guard lock(other->Relay().mutex);
    EXPECT_EQ(other->Relay().pendingChanges[id], waiting);
  }

  // Once in the user's vault server list, the server is asked about without
  // the warning.
  {
    // Creating the key is enough to list the server: its name is the key's name, host and port
    // included, and no value is written under it.
    registry::RegKey key;
    ASSERT_EQ(registry::RegKey::Create(registry::Hive::CurrentUser, std::u16string(kVaultServersKey) + Utf8ToWide(name),
                                       registry::Access::Write, key),
              0u);
  }
  DialogScript script;
  script.AnswerBox(wxID_NO);
  EXPECT_EQ(gui_.HandleUrl(Link(VAULT_URL_ROOT, {}, other->port())), kDeclined);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].text.find("not one of the servers"), std::string::npos);
  // A listed server is still asked about, but with the plain question icon in place of the
  // warning.
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_QUESTION);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(Links, OpenVaultsLinkNeedsNoDialog) {
  const std::string code = "18100006401";
  {
    std::lock_guard lock(world_.server().Items().mutex);
    // Tells the simulator which token the vault code belongs to; without this entry the code could
    // not be resolved.
    testing::SimItemCode& entry = world_.server().Items().codes[ParseItemCode(code)];
    testing::SimId id;
    std::copy(masterId_.begin(), masterId_.end(), id.begin());
    entry.ids = {id};
    entry.kind = 1;
  }
  VaultUrl link = Link(VAULT_URL_PATH);
  link.vault = code;
  DialogScript script;
  script.AnswerBox(wxID_YES);
  EXPECT_EQ(gui_.HandleUrl(link), 0);
  EXPECT_EQ(gui_.LoginSnapshot().currentVault, code);
  EXPECT_EQ(signIns_.size(), 1u);
  // The number of messages is taken after the first link, so that the repeated link can be shown
  // to send none: the vault is already open on this session.
  const size_t messages = world_.server().Received().size();
  EXPECT_EQ(gui_.HandleUrl(link), 0);
  EXPECT_EQ(signIns_.size(), 1u);
  EXPECT_EQ(world_.server().Received().size(), messages) << "nothing asked of the server either";

  // Another vault on the same server is resolved on the session.
  link.vault = "18100006402";
  // This code was never registered with the simulator, so opening it fails. The point is that the
  // failure comes from the existing session, without a second sign-in or question.
  EXPECT_NE(gui_.HandleUrl(link), 0);
  EXPECT_EQ(signIns_.size(), 1u);
  EXPECT_EQ(script.Boxes().size(), 1u) << "only the first connection asked";
}

// Codes the simulator resolves for the token `id`.
void RegisterVaultCodes(testing::ServerSim& server, const TokenId& id, std::initializer_list<std::string> codes) {
  // The lock is held over the whole loop because the server reads the same table while it answers.
  std::lock_guard lock(server.Items().mutex);
  for (const std::string& code : codes) {
    testing::SimItemCode& entry = server.Items().codes[ParseItemCode(code)];
    testing::SimId simId;
    std::copy(id.begin(), id.end(), simId.begin());
    // Assigning replaces earlier ids, so a code registered again belongs to the latest token only.
    entry.ids = {simId};
    entry.kind = 1;
  }
}

// A soft token made on the simulator for id, able to open the vaults of
// codes, its session disconnected with its credential kept.
void MakeDisconnectedSoftSession(NorvaneGui& soft, testing::ServerSim& server, uint16_t port, const TokenId& id,
                                 const char* email, std::initializer_list<std::string> codes) {
  // The ASSERT returns from this helper alone, so callers have to test HasFatalFailure before they
  // go on.
  ASSERT_EQ(soft.CreateSoftToken("127.0.0.1", port, id, 1, email, test::Secret("1234"), "", false), 0u);
  RegisterVaultCodes(server, id, codes);
  // The session lock is held for the disconnect, as it is for connecting and logging in elsewhere
  // in these tests.
  BusyLockGuard hold(*soft.sessionLock);
  ASSERT_EQ(soft.Disconnect(), 0u);  // the credential stays for the next login
}

TEST_F(Links, SoftTokenSessionSignsInAgainWithoutADialog) {
  NorvaneGui soft;  // bound to no USB token
  const std::string code = "1F100006401";
  MakeDisconnectedSoftSession(soft, world_.server(), world_.port(), {0xF1, 0x00, 0x00, 0x64, 0x01},
                              "soft@example.test", {code});
  // Stops here if the helper failed, since the rest needs the kept credential.
  if (HasFatalFailure()) return;
  VaultUrl link = Link(VAULT_URL_PATH);
  link.vault = code;
  DialogScript script;
  // The kept credential is enough to connect, log in and open the vault. The script has no
  // answers, so not even the connection question may appear.
  EXPECT_EQ(soft.HandleUrl(link), 0);
  EXPECT_TRUE(signIns_.empty());
  EXPECT_TRUE(soft.LoginSnapshot().loggedIn);
  EXPECT_EQ(soft.LoginSnapshot().currentVault, code);

  // Without a credential to sign in again with: the web sign-in.
  (void)soft.SignOut();
  // SignOut drops the credential that Disconnect had kept. The same link therefore asks and goes
  // to the web sign-in, which is cancelled here to end the test.
  signInAnswer_ = kCancelledReportNothing;
  script.AnswerBox(wxID_YES);
  EXPECT_EQ(soft.HandleUrl(link), kDeclined);
  EXPECT_EQ(signIns_.size(), 1u);
  EXPECT_EQ(script.Boxes().size(), 1u);
}

TEST_F(Links, VaultNamedByATextIsNotFound) {
  VaultUrl link = Link(VAULT_URL_PATH);
  link.vault = "Finance";
  DialogScript script;
  // The first answer is for the connection question, the second closes the warning about the
  // vault.
  script.AnswerBox(wxID_YES).AnswerBox();
  EXPECT_EQ(gui_.HandleUrl(link), kDeclined);
  ASSERT_EQ(script.Boxes().size(), 2u);
  EXPECT_EQ(script.Boxes()[1].caption, "Vault Not Found");
  EXPECT_EQ(script.Boxes()[1].icon, wxICON_WARNING);
  // The vault is looked for only after signing in, so the unknown name still costs one sign-in.
  EXPECT_EQ(signIns_.size(), 1u);
}

// ---- the quiet form: a session reused or restored, never a window

TEST_F(Links, QuietlyASignedInSessionIsReusedAndAnotherVaultOpenedOnIt) {
  RegisterVaultCodes(world_.server(), masterId_, {"18100006401", "18100006402"});
  VaultUrl link = Link(VAULT_URL_PATH);
  link.vault = "18100006401";
  {
    // The agreeing script lives in its own block, so the one below starts with no boxes and no
    // answers.
    DialogScript agree;
    agree.AnswerBox(wxID_YES);
    ASSERT_EQ(gui_.HandleUrl(link), 0);
  }
  ASSERT_EQ(signIns_.size(), 1u);
  DialogScript script;  // no window expected
  // The second argument asks for the quiet form. The vault is already open, so the session is
  // simply reused.
  EXPECT_EQ(gui_.HandleUrl(link, true), 0);
  EXPECT_EQ(gui_.HandleUrl(Link(VAULT_URL_ROOT), true), 0);
  link.vault = "18100006402";
  // Moving to the other vault needs the server but no new sign-in, and the session stays logged in
  // throughout.
  EXPECT_EQ(gui_.HandleUrl(link, true), 0);
  EXPECT_EQ(gui_.LoginSnapshot().currentVault, "18100006402");
  EXPECT_TRUE(gui_.LoginSnapshot().loggedIn);
  EXPECT_EQ(signIns_.size(), 1u);
  EXPECT_TRUE(script.Boxes().empty());
}

TEST_F(Links, QuietlyASoftTokenSessionIsRestored) {
  NorvaneGui soft;  // bound to no USB token
  MakeDisconnectedSoftSession(soft, world_.server(), world_.port(), {0xF1, 0x00, 0x00, 0x64, 0x02},
                              "quiet@example.test", {"1F100006402"});
  if (HasFatalFailure()) return;
  VaultUrl link = Link(VAULT_URL_PATH);
  link.vault = "1F100006402";
  DialogScript script;
  // Even in the quiet form the kept credential may be used, because signing in with it needs no
  // window.
  EXPECT_EQ(soft.HandleUrl(link, true), 0);
  EXPECT_TRUE(soft.LoginSnapshot().loggedIn);
  EXPECT_EQ(soft.LoginSnapshot().currentVault, link.vault);

  // Nothing cached to sign in again with: 2250, no sign-in.
  (void)soft.SignOut();
  // With the credential gone, the quiet form gives up where the ordinary one would turn to the web
  // sign-in.
  EXPECT_EQ(soft.HandleUrl(link, true), static_cast<int32_t>(ERROR_NOT_CONNECTED));
  EXPECT_TRUE(signIns_.empty());
  EXPECT_TRUE(script.Boxes().empty());
}

// With the real sign-in dialog in place: a window would fail the script.
TEST_F(Links, QuietlyNothingFitsGives2250WithoutAWindow) {
  // Has to come before the real dialogs are put in place, because it signs in through the replaced
  // web sign-in.
  ASSERT_NO_FATAL_FAILURE(SignInNow());
  test::ScopedLinkDialogs real([](LinkDialogs& d) { d = DefaultLinkDialogs(); });
  DialogScript script;
  constexpr auto kNotConnected = static_cast<int32_t>(ERROR_NOT_CONNECTED);
  // Port 1 makes this a different server. The quiet form must refuse it without first ending the
  // session it has.
  EXPECT_EQ(gui_.HandleUrl(Link(VAULT_URL_ROOT, {}, 1), true), kNotConnected) << "another server";
  EXPECT_TRUE(gui_.LoginSnapshot().loggedIn) << "the session on this one stays";
  // These kinds are refused although the session is on their own server: the quiet form reuses
  // sessions for root and vault links here, but does not run these requests.
  for (const auto& [type, value] : {std::pair{VAULT_URL_MANAGEMENT, "03-00-00-00-00-07"},
                                    std::pair{VAULT_URL_SESSION, kCode},
                                    std::pair{VAULT_URL_SOFTTOKEN, "F1A2B3C4D5&cnt=0000002A"},
                                    std::pair{VAULT_URL_UI, "13"}}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(gui_.HandleUrl(Link(type, value), true), kNotConnected);
  }
  EXPECT_TRUE(gui_.LoginSnapshot().loggedIn);
  (void)gui_.SignOut();
  // Unlike the soft token above, the Master gets no quiet sign-in, although its PIN has been
  // verified.
  EXPECT_EQ(gui_.HandleUrl(Link(VAULT_URL_ROOT), true), kNotConnected) << "a USB token, not signed in";
  EXPECT_TRUE(script.Boxes().empty());
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(gui_.LoginSnapshot().connected);
}

// ---- session links

TEST_F(Links, SessionLinksSignInOrGive87) {
  // An empty id means a sign-in without a token id, null means that no sign-in may happen. The ids
  // of nine and eleven digits lie on either side of the required ten.
  const struct {
    std::string value;
    int32_t result;
    const char* id;  // of the sign-in; null: none
  } cases[] = {
      {kCode, 0, ""},
      {std::string(kCode) + "&id=8123456789", 0, "8123456789"},
      {"02ABCDEFGHI", 87, nullptr},
      {"03ABCDEFGHIJ", 87, nullptr},
      {std::string(kCode) + "&id=812345678", 87, nullptr},
      {std::string(kCode) + "&id=81234567890", 87, nullptr},
      {std::string(kCode) + "&what=1", 87, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    signIns_.clear();
    DialogScript script;
    // Only links that connect get an answer queued; the malformed ones must be refused before the
    // question.
    if (c.id != nullptr) script.AnswerBox(wxID_YES);
    EXPECT_EQ(gui_.HandleUrl(Link(VAULT_URL_SESSION, c.value)), c.result);
    if (c.id == nullptr) {
      EXPECT_TRUE(signIns_.empty());
      EXPECT_TRUE(script.Boxes().empty()) << "nothing asked for a link that connects nowhere";
      continue;
    }
    ASSERT_EQ(signIns_.size(), 1u);
    EXPECT_EQ(signIns_[0].code, kCode);
    EXPECT_EQ(signIns_[0].id, c.id);
    // The sign-in serves the browser session named by the code, so the controller is left without
    // a connection of its own afterwards.
    EXPECT_FALSE(gui_.LoginSnapshot().connected) << "the web session is not the controller's";
    ASSERT_EQ(script.Boxes().size(), 1u);
    EXPECT_NE(script.Boxes()[0].text.find("A browser session will be signed in"), std::string::npos);
  }
}

TEST_F(Links, CertificateRequestWithoutDigitsReachesTheWriterWithSlotMinusOneAndIsReportedOnce) {
  // Makes the writer fail, so the flow has to report the failure itself and return the code that
  // keeps its caller silent.
  certificateResult_ = static_cast<int32_t>(ERROR_GEN_FAILURE);
  DialogScript script;
  // Yes is for the certificate question and the second answer closes the failure box. The
  // certificate question takes the place of the usual connection question.
  script.AnswerBox(wxID_YES).AnswerBox();
  EXPECT_EQ(gui_.HandleUrl(Link(VAULT_URL_SESSION, std::string(kCode) + "&rsa_gen=")), kDeclined);
  // Without digits the number reads as 0, and 0 - 1 gives slot -1. The slot is passed on as it is;
  // judging it is left to the writer.
  EXPECT_EQ(calls_, std::vector<std::string>{"certificate 0 -1 02ABCDEFGHIJ"});
  ASSERT_EQ(Captions(script), (std::vector<std::string>{ApplyTokenWording("Generating PKI Certificate on USB token"),
                                                        "Operation Failed"}));
  EXPECT_NE(script.Boxes()[1].text.find(ApplyTokenWording("modify certificate data on USB security token")),
            std::string::npos);
  EXPECT_FALSE(gui_.LoginSnapshot().connected);
}

TEST_F(Links, CertificateQuestionNamesTheServerAndWarnsOfAnUnlistedOne) {
  const std::string listed = "127.0.0.1:" + std::to_string(world_.port());
  {  // The default vault server of the settings; No writes nothing.
    DialogScript script;
    // The fixture's server counts as configured, so the question names it without the warning.
    script.AnswerBox(wxID_NO);
    EXPECT_EQ(gui_.HandleUrl(Link(VAULT_URL_SESSION, std::string(kCode) + "&rsa_import=2")), kDeclined);
    ASSERT_EQ(script.Boxes().size(), 1u);
    EXPECT_EQ(script.Boxes()[0].caption, ApplyTokenWording("Importing PKI Key on USB token"));
    EXPECT_NE(script.Boxes()[0].text.find("A remote server (" + listed + ")"), std::string::npos);
    EXPECT_EQ(script.Boxes()[0].text.find("not one of the servers"), std::string::npos);
    EXPECT_EQ(script.Boxes()[0].icon, wxICON_INFORMATION);
  }
  {  // Another port is another server.
    DialogScript script;
    script.AnswerBox(wxID_CANCEL);
    // Only the port differs from the listed server, and that alone must bring the warning. Cancel
    // declines just as No does.
    EXPECT_EQ(gui_.HandleUrl(Link(VAULT_URL_SESSION, std::string(kCode) + "&rsa_renew=1", world_.port() + 1)),
              kDeclined);
    ASSERT_EQ(script.Boxes().size(), 1u);
    EXPECT_NE(script.Boxes()[0].text.find("127.0.0.1:" + std::to_string(world_.port() + 1)), std::string::npos);
    EXPECT_NE(script.Boxes()[0].text.find("This server is not one of the servers configured on this computer."),
              std::string::npos);
  }
  // Neither declined request got as far as a sign-in or the writer.
  EXPECT_TRUE(signIns_.empty());
  EXPECT_TRUE(calls_.empty());

  // Yes and a written certificate: the success box, signed out.
  DialogScript script;
  script.AnswerBox(wxID_YES).AnswerBox();
  EXPECT_EQ(gui_.HandleUrl(Link(VAULT_URL_SESSION, std::string(kCode) + "&rsa_renew=3")), 0);
  // "&rsa_renew=3" arrives as kind 2 and slot 2, the link's number less one.
  EXPECT_EQ(calls_, std::vector<std::string>{"certificate 2 2 02ABCDEFGHIJ"});
  ASSERT_EQ(script.Boxes().size(), 2u);
  EXPECT_EQ(script.Boxes()[1].caption, ApplyTokenWording("USB token Certificate Modified"));
  EXPECT_EQ(script.Boxes()[1].text, "The RSA certificate was written successfully.");
  EXPECT_FALSE(gui_.LoginSnapshot().connected);
}

// The Master with three features switched off, which the tests below meet with a management link,
// a certificate request and a vault link.
class LinksOnALimitedToken : public Links {
 protected:
  LinksOnALimitedToken() : Links(kFeatureModifyByOtherMaster | kFeatureCertificates | kFeatureCloudEncryption) {}
};

TEST_F(LinksOnALimitedToken, EachRefusalIsExplainedAndGives8010006E) {
  DialogScript script;
  // A Yes and a closing answer for each of the first two links: the user agrees first and only
  // then learns that the token does not support the request.
  script.AnswerBox(wxID_YES).AnswerBox().AnswerBox(wxID_YES).AnswerBox();
  EXPECT_EQ(gui_.HandleUrl(Link(VAULT_URL_MANAGEMENT, "03-00-00-00-00-07")), kDeclined);
  EXPECT_EQ(gui_.HandleUrl(Link(VAULT_URL_SESSION, std::string(kCode) + "&rsa_gen=1")), kDeclined);
  VaultUrl vault = Link(VAULT_URL_PATH);
  vault.vault = "18100006401";
  script.AnswerBox();  // on the session the certificate's sign-in left: no question
  // The missing feature is reported on the existing session, so this link shows a single box, the
  // last of the five captions compared below.
  EXPECT_EQ(gui_.HandleUrl(vault), kDeclined);
  EXPECT_TRUE(calls_.empty()) << "neither the policy dialog nor the certificate writer";
  const std::string feature = "Feature Not Supported";
  const std::string question = "Connecting to a Server";
  EXPECT_EQ(Captions(script),
            (std::vector<std::string>{question, feature, ApplyTokenWording("Generating PKI Certificate on USB token"),
                                      feature, feature}));
}

TEST_F(LinksOnALimitedToken, QuietlyARefusalExplainsNothing) {
  // The session is made first, so the refusal below comes from the token's missing feature and not
  // from a missing connection.
  ASSERT_NO_FATAL_FAILURE(SignInNow());
  VaultUrl vault = Link(VAULT_URL_PATH);
  vault.vault = "18100006401";
  DialogScript script;
  // The plain error is returned in place of kDeclined, because no box has told the user about it.
  EXPECT_EQ(gui_.HandleUrl(vault, true), static_cast<int32_t>(ERROR_NOT_SUPPORTED));
  EXPECT_TRUE(script.Boxes().empty());
}

// ---- screen links

TEST_F(Links, ScreenIndexesReachTheirOperations) {
  // Collects the menu actions apart from calls_, so the cases that open the Master menu expect no
  // dialog call and are checked together after the loop.
  std::vector<std::string> master;
  test::ScopedControllerFlows flows([&](ControllerFlows& f) {
    f.runMasterMenu = [&](NorvaneGui&, int32_t action) { master.push_back(std::to_string(action)); };
  });
  {
    std::lock_guard lock(world_.server().Items().mutex);
    // The child the properties screens look up. The id ending in 99 is not registered, and its
    // case expects 2, the Windows file-not-found error.
    testing::SimChild child;
    child.id = {0x01, 0x00, 0x00, 0x64, 0x10};
    child.name = "Desk";
    testing::SimId parent;
    std::copy(masterId_.begin(), masterId_.end(), parent.begin());
    world_.server().Items().children[parent] = {child};
  }
  // Names the Master whose children are searched. Screens 10 and 11 get this part but no id and
  // must answer 123, the Windows invalid-name error.
  const std::string client = "&client_id=" + FormatTokenId(masterId_);
  // Index 14 stands last because its screen ends signed out, which is checked after the loop.
  const struct {
    std::string value;
    int32_t result;
    const char* call;  // the stand-in reached, if any
  } cases[] = {
      {"1", 0, nullptr},
      {"2", 0, nullptr},
      {"7", 0, nullptr},
      {"8&name=Desk policy&id=01-00-00-64-10&duplicate", 0, "newPolicy Desk policy 01-00-00-64-10 dup"},
      {"9&id=03-00-00-00-00-07&tab=2", 0, "policyProperties 03-00-00-00-00-07"},
      {"11&id=01-00-00-64-10&tab=1" + client, 0, "itemProperties 2 01-00-00-64-10 1 children 0"},
      {"12&id=01-00-00-64-10" + client, 0, "itemProperties 4 01-00-00-64-10 0 children 0"},
      {"11" + client, 123, nullptr},
      {"10" + client, 123, nullptr},
      {"12&id=01-00-00-64-99" + client, 2, nullptr},
      {"13", 0, "managementLog 0"},
      {"15", 87, nullptr},
      {"-1", 87, nullptr},
      {"14", 0, "remoteManager 127.0.0.1:PORT signed in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Cleared for each case, so the records below belong to one screen only.
    calls_.clear();
    signIns_.clear();
    DialogScript script;
    script.AnswerBox(wxID_YES);  // once: the screen's own connection is not asked again
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(gui_.HandleUrl(Link(VAULT_URL_UI, c.value)), c.result);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // With a start position of 0, rfind can match only at the beginning, so this tests that the
    // output starts with the trace line.
    EXPECT_EQ(out.rfind("ShowScreenFromUrl: index=", 0), 0u) << out;
    // Holds for every case: a screen link does not reuse the session of the case before it, and
    // even the unknown indexes 15 and -1 are refused only after connecting.
    EXPECT_EQ(signIns_.size(), 1u) << "connected first";
    std::string expected = c.call ? c.call : "";
    // The port is known only at run time, so the table holds a placeholder that is filled in here.
    if (const size_t at = expected.find("PORT"); at != std::string::npos)
      expected.replace(at, 4, std::to_string(world_.port()));
    EXPECT_EQ(calls_, c.call ? std::vector<std::string>{expected} : std::vector<std::string>{});
  }
  // Screens 1, 2 and 7 open the Master menu with the index less two: -1, 0 and 5.
  EXPECT_EQ(master, (std::vector<std::string>{"-1", "0", "5"}));
  EXPECT_FALSE(gui_.LoginSnapshot().connected) << "the remote manager's screen signs out";

  // The remote manager ended otherwise.
  endCode_ = kEndCancel;
  DialogScript script;
  script.AnswerBox(wxID_YES);
  // Any end but OK from the remote manager counts as declined.
  EXPECT_EQ(gui_.HandleUrl(Link(VAULT_URL_UI, "14")), kDeclined);
  // Called directly with a root link, the screen flow refuses with 87, although the value itself
  // is a valid index. No answer is queued, so it must refuse without asking.
  EXPECT_EQ(gui_.ShowScreenFromUrl(Link(VAULT_URL_ROOT, "14")), 87);
}

TEST_F(Links, PersonalizeScreenRunsThePersonalisationFlow) {
  int32_t ran = 0;
  test::ScopedControllerFlows flows([&](ControllerFlows& f) {
    // Replaces only the personalisation flow and counts its runs.
    f.personalize = [&](NorvaneGui&) {
      ++ran;
      return 0;
    };
  });
  // The flow asks for what it needs itself; no prompt but the server's
  // question comes first.
  DialogScript script;
  script.AnswerBox(wxID_YES);
  // Index 0 is the personalisation screen.
  EXPECT_EQ(gui_.HandleUrl(Link(VAULT_URL_UI, "0")), 0);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(script.Boxes().size(), 1u);
}

TEST_F(Links, ScreenTraceLineOnStandardOutput) {
  // The user agrees to the question and then cancels in the web sign-in, so the screen stops
  // before its dialog.
  signInAnswer_ = kCancelledReportNothing;
  DialogScript script;
  script.AnswerBox(wxID_YES);
  ::testing::internal::CaptureStdout();
  // Called without HandleUrl, to show that the trace line comes from the screen flow itself and is
  // written even when the connection is cancelled.
  EXPECT_EQ(gui_.ShowScreenFromUrl(Link(VAULT_URL_UI, "8&id=01-02-03-04-05&name=New&duplicate&tab=4")), kDeclined);
  // Compared as a whole, so nothing else may be written to standard output.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "ShowScreenFromUrl: index=8, id='01-02-03-04-05', name='New', dup=1, tab=4\n");
  EXPECT_TRUE(calls_.empty()) << "a cancelled connection ends the screen";
}

// ---- the console's server operations

TEST_F(Links, ManagementLogsReadUnderTheLockAndEachFailureReportedOnce) {
  // Fills the server's log with n equal entries. A policy id of 6 bytes is accepted, while one of
  // 5 makes reading the log fail with an invalid parameter.
  auto setLog = [&](size_t n, size_t policyIdSize) {
    std::lock_guard lock(world_.server().Histories().mutex);
    world_.server().Histories().log.assign(
        n, {.time = 1700000000, .policyId = std::vector<uint8_t>(policyIdSize, 3), .name = "P",
            .tokenId = {1, 0, 0, 0x64, 0x10}, .connectingIp = "10.0.0.1"});
  };
  DialogScript script;
  script.AnswerBox(wxID_YES);
  EXPECT_EQ(gui_.ShowManagementLogs("127.0.0.1", world_.port()), 0);
  // One entry more than the dialog is given: 501 on the server arrive as 500.
  setLog(501, 6);
  endCode_ = kEndCancel;  // the close box
  // Closing the log is its normal end, so the cancel code still gives 0, unlike in the properties
  // and policy dialogs.
  EXPECT_EQ(gui_.ShowManagementLogs("127.0.0.1", world_.port()), 0);
  EXPECT_EQ(calls_, (std::vector<std::string>{"managementLog 0", "managementLog 500"}));
  EXPECT_EQ(signIns_.size(), 1u) << "the second reused the session";

  calls_.clear();
  // Two entries with ids that are too short: the read fails and no dialog opens.
  setLog(2, 5);
  script.AnswerBox();
  EXPECT_EQ(gui_.ShowManagementLogs("127.0.0.1", world_.port()), kDeclined);
  // A reply that holds no log.
  world_.server().SetHandler(MSG_MANAGEMENT_LOG, [](testing::SimContext&, std::span<const uint8_t>,
                                                    testing::SimReply& reply) {
    testing::SimFields f;
    f.Uint(1, 0);
    // Answers the log request with a message of another type, which has to be reported as a
    // general failure.
    reply.raw = {testing::SimMessage(MSG_VAULT_INFO, f.bytes)};
  });
  script.AnswerBox();
  EXPECT_EQ(gui_.ShowManagementLogs("127.0.0.1", world_.port()), kDeclined);
  // Puts the simulator's own handler back, so that only the delay queued below disturbs the next
  // request.
  world_.server().SetHandler(MSG_MANAGEMENT_LOG, testing::SimManagementLog);
  setLog(0, 6);
  // Well past the 10 s reply time, which counts poll slices and so runs long on a busy machine.
  world_.server().QueueFault({.kind = testing::SimFault::kNone, .delayMs = 15000});
  script.AnswerBox();
  EXPECT_EQ(gui_.ShowManagementLogs("127.0.0.1", world_.port()), kDeclined);
  // One question and three failure boxes: the session survives the first failures, so no further
  // question is asked up to here.
  ASSERT_EQ(script.Boxes().size(), 4u);
  EXPECT_EQ(script.Boxes()[0].caption, "Connecting to a Server");
  EXPECT_EQ(script.Boxes()[1].text, "Failed to read management logs. One or more parameters are incorrect.");
  EXPECT_EQ(script.Boxes()[2].text, "Failed to read management logs. There was a general failure.");
  EXPECT_EQ(script.Boxes()[3].text,
            "Failed to read management logs. The server connection timed out. Please check your connectivity and "
            "try again later.");
  EXPECT_TRUE(calls_.empty());
  // The lock must be free again after failed reads as well, or the next operation would be
  // blocked.
  EXPECT_FALSE(gui_.sessionLock->IsBusy());

  // A cancelled connection: nothing shown but the question.
  signInAnswer_ = kCancelledReportNothing;
  // The next port counts as another server, so the question returns. The web sign-in answers
  // before it connects, so nothing has to listen on that port.
  script.AnswerBox(wxID_YES);
  EXPECT_EQ(gui_.ShowManagementLogs("127.0.0.1", world_.port() + 1), kDeclined);
  // A failed one: reported.
  signInAnswer_ = 1460;
  script.AnswerBox(wxID_YES).AnswerBox();
  EXPECT_EQ(gui_.ShowManagementLogs("127.0.0.1", world_.port() + 1), kDeclined);
  // The four boxes from above, one question for the cancelled connection, then a question and a
  // report for the failed one.
  EXPECT_EQ(script.Boxes().size(), 7u);
}

TEST_F(Links, ItemPropertiesByKind) {
  ASSERT_NO_FATAL_FAILURE(SignInNow());
  DialogScript script;
  // Only kind and id are set; the flow picks the dialog by the kind and passes the id on.
  auto item = [](uint32_t kind, std::string id) {
    VaultItem i;
    i.kind = kind;
    i.id = std::move(id);
    return i;
  };
  // Policies have a dialog of their own; the other two kinds share the item dialog, which also
  // gets the tab.
  EXPECT_EQ(gui_.ShowItemProperties("127.0.0.1", world_.port(), item(kItemPolicy, "03-00-00-00-00-07"), 0), 0);
  EXPECT_EQ(gui_.ShowItemProperties("127.0.0.1", world_.port(), item(kItemServerGroup, "81-00-00-64-02"), 3), 0);
  endCode_ = kEndCancel;
  // Cancel is passed on as declined, without a box.
  EXPECT_EQ(gui_.ShowItemProperties("127.0.0.1", world_.port(), item(kItemToken, "01-00-00-64-10"), 0), kDeclined);
  EXPECT_EQ(calls_, (std::vector<std::string>{"policyProperties 03-00-00-00-00-07",
                                              "itemProperties 3 81-00-00-64-02 3 children 0",
                                              "itemProperties 2 01-00-00-64-10 0 children 0"}));
  EXPECT_TRUE(script.Boxes().empty());

  calls_.clear();
  // One answer for each failure report: the policy that does not load and the two unknown kinds.
  script.AnswerBox().AnswerBox().AnswerBox();
  // The dialog is reached but cannot fill itself, so the flow reports the load status and leaves
  // the button code aside.
  loadStatus_ = static_cast<int32_t>(ERROR_INVALID_PARAMETER);
  EXPECT_EQ(gui_.ShowItemProperties("127.0.0.1", world_.port(), item(kItemPolicy, "03-00-00-00-00-07"), 0), kDeclined);
  // Neither 0 nor 6 is a kind with a dialog, so both are reported without opening one; calls_
  // keeps just the policy's entry.
  for (uint32_t kind : {0u, 6u})
    EXPECT_EQ(gui_.ShowItemProperties("127.0.0.1", world_.port(), item(kind, "x"), 0), kDeclined);
  ASSERT_EQ(script.Boxes().size(), 3u);
  EXPECT_EQ(script.Boxes()[0].text,
            "Failed to populate the properties dialog. One or more parameters are incorrect.");
  EXPECT_EQ(script.Boxes()[2].text,
            "Failed to show the properties dialog. The requested action is not supported by the server.");
  EXPECT_EQ(calls_, std::vector<std::string>{"policyProperties 03-00-00-00-00-07"});
}

TEST_F(Links, NewPolicyWritesTheNameBackOnOk) {
  ASSERT_NO_FATAL_FAILURE(SignInNow());
  std::string name = "Suggested";
  // The name goes in as the dialog's suggestion and comes back as what was saved.
  EXPECT_EQ(gui_.ShowNewPolicy("127.0.0.1", world_.port(), name, "81-00-00-64-02", false), 0);
  EXPECT_EQ(name, "Saved name");
  endCode_ = kEndCancel;
  // Set again because the first call has overwritten it; after a cancel the caller must find its
  // own text unchanged.
  name = "Suggested";
  EXPECT_EQ(gui_.ShowNewPolicy("127.0.0.1", world_.port(), name, "", false), kDeclined);
  EXPECT_EQ(name, "Suggested");

  DialogScript script;
  script.AnswerBox();
  // The load failure is what gets reported, although the button code is still set to cancel from
  // the step before.
  loadStatus_ = static_cast<int32_t>(ERROR_GEN_FAILURE);
  EXPECT_EQ(gui_.ShowNewPolicy("127.0.0.1", world_.port(), name, "", false), kDeclined);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].text, "Failed to populate the policy dialog. There was a general failure.");
}

}  // namespace
}  // namespace Norvane
