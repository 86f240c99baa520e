// The file API's sign-in and retry paths with real logins: a simulated
// token in the in-process PC/SC logs in to the server simulator, through
// a sign-in handler that counts its calls (as the dialog controller's
// would) or by the connection step itself when it signs in again. Both
// channel forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/net/server_messages.h"
#include "core/net/soft_token_test_support.h"
#include "core/net/token_login_test_support.h"
#include "core/vault/nrv_file_system.h"
#include "core/vault/vault_test_ids.h"
#include "core/vault/vault_url.h"
#include "platform/win32_errors.h"
#include "testing/server-sim/sim_soft_tokens.h"
#include "testing/server-sim/sim_vault_files.h"
#include "testing/support/command_output.h"

namespace Norvane {
namespace {

using namespace test;
using testing::SimFileVault;
using testing::SimItems;
using testing::SimVaultFault;
using testing::SimVaultFiles;

// A file reply that takes kLateMs outlasts the shortened wait.
constexpr uint32_t kShortReplyMs = 1500;
constexpr uint32_t kLateMs = 4500;

// Replies of a file message that come kLateMs late: `late` of them (none:
// every one) after `onTime` in time.
SimVaultFault Late(std::optional<size_t> late, size_t onTime = 0) {
  SimVaultFault f;
  f.delayMs = kLateMs;
  f.onTimeReplies = onTime;
  f.lateReplies = late;
  return f;
}

constexpr TokenId kSoftId{0x02, 0x00, 0x00, 0x12, 0xAB};
constexpr char kSoftPin[] = "1357";

// Connects to the link's server and logs in there, with the bound token
// or the soft token, as the dialog controller's link handling does;
// counts its calls.
struct SignInHandler {
  NrvFileSystem* fs = nullptr;
  bool soft = false;
  int calls = 0;

  RequestHandler Handler() {
    return {this, [](void* context, const VaultUrl& url) -> int32_t {
              auto* self = static_cast<SignInHandler*>(context);
              ++self->calls;
              NrvFileSystem& fs = *self->fs;
              BusyLockGuard hold(*fs.sessionLock);
              uint32_t r = fs.NrvConnection::Connect(url.host, url.port, kTestTimeoutMs);
              if (r == ERROR_SUCCESS)
                r = self->soft ? fs.LoginSoftToken(kSoftId, Secret(kSoftPin), {})
                               : fs.LoginToken(fs.Token(), nullptr, {}, false);
              return static_cast<int32_t>(r);
            }};
  }
};

class VaultSignIn : public ::testing::TestWithParam<bool> {
 protected:
  VaultSignIn() : sim_(SimConfig(Opening())) {}

  static SimOpening Opening() { return GetParam() ? SimOpening::kTlsOnly : SimOpening::kAnswer; }

  void SetUp() override {
    ASSERT_TRUE(HaveRigReaders(kReaders));
    ASSERT_NE(sim_.port(), 0);
    ASSERT_NO_FATAL_FAILURE(InsertAndBind(token_.sim, fs_));
    ASSERT_EQ(fs_.VerifyPin(Secret(kPin)), kTokenOk);
    AddVaults(sim_);
    std::lock_guard lock(sim_.VaultFiles().mutex);
    sim_.VaultFiles().related.insert({kVault, kRelated});
    signIn_.fs = &fs_;
  }

  // Encrypted vaults, whose key is the account's that the first login makes.
  static void AddVaults(ServerSim& sim) {
    std::lock_guard lock(sim.VaultFiles().mutex);
    for (const uint64_t code : {kVault, kRelated, kStranger})
      sim.VaultFiles().vaults[code] = SimFileVault{code, 0, false, "label", "", {}, {}};
  }

  template <typename F>
  auto WithFiles(F f) {
    std::lock_guard lock(sim_.VaultFiles().mutex);
    return f(sim_.VaultFiles());
  }
  // Channels opened to the simulator (on TLS each connect also tries the
  // plain opening first).
  size_t Connects() const { return GetParam() ? sim_.TlsHandshakes() : sim_.Openings(); }
  size_t Requests(uint8_t tag) {
    return WithFiles([&](SimVaultFiles& f) { return f.requests[tag]; });
  }

  std::string Server(uint16_t port) const {
    return "nrv://" + std::string(HostFor(Opening())) + ":" + std::to_string(port);
  }
  std::string Url(std::string_view path, const char* code = kVaultCode) const {
    return Server(sim_.port()) + "/" + code + std::string(path);
  }

  // Signs in through the handler into the vault, and hands the simulator
  // the vault key the login unwrapped, so that file keys go out under it.
  void SignIn() {
    fs_.requestHandler = signIn_.Handler();
    ASSERT_EQ(fs_.ConnectForUrl(ParseVaultUrl(Url("")), true, false), ERROR_SUCCESS);
    ASSERT_EQ(fs_.session->login.currentVault, kVaultCode);
    ASSERT_TRUE(fs_.session->accountOpen);
    const std::vector<uint8_t> key(fs_.session->vaultKey.data(), fs_.session->vaultKey.data() + 32);
    WithFiles([&](SimVaultFiles& f) {
      for (auto& [code, vault] : f.vaults) vault.vaultKey = key;
    });
  }
  void MakeFile(const std::string& url, std::string_view bytes = "data") {
    int32_t h = 0;
    ASSERT_EQ(fs_.Open(h, url, kOpenCreate, 3, 0), ERROR_SUCCESS) << url;
    if (!bytes.empty()) {
      ASSERT_EQ(fs_.Write(h, bytes.data(), static_cast<uint32_t>(bytes.size()), 0, nullptr), 0u);
    }
    ASSERT_EQ(fs_.Close(h), ERROR_SUCCESS);
  }
  void MakeFolder(const std::string& url) {
    int32_t h = 0;
    ASSERT_EQ(fs_.Open(h, url, kOpenCreate | kOpenFolder, 0, 0), ERROR_SUCCESS) << url;
    ASSERT_EQ(fs_.Close(h), ERROR_SUCCESS);
  }

  LoginEnvironment environment_;
  LoginToken token_{0, GetParam() ? 0x4C470721u : 0x4C470720u};
  ServerSim sim_;
  NrvFileSystem fs_;
  SignInHandler signIn_;
};

TEST_P(VaultSignIn, TheHandlerSignsInOnlyWhenAllowed) {
  const VaultUrl url = ParseVaultUrl(Url("/f"));
  // A new object knows no server: nobody to sign in without a handler.
  EXPECT_EQ(fs_.ConnectForUrl(url, true, false), ERROR_NOT_CONNECTED);
  fs_.requestHandler = signIn_.Handler();
  fs_.suppressRequests = true;
  EXPECT_EQ(fs_.ConnectForUrl(url, true, false), ERROR_NOT_CONNECTED);
  fs_.suppressRequests = false;
  EXPECT_EQ(fs_.ConnectForUrl(url, false, false), ERROR_NOT_CONNECTED);
  EXPECT_EQ(signIn_.calls, 0);
  EXPECT_EQ(sim_.Connections(), 0u);

  EXPECT_EQ(fs_.ConnectForUrl(url, true, false), ERROR_SUCCESS);
  EXPECT_EQ(signIn_.calls, 1);
  const SessionLoginState login = fs_.LoginSnapshot();
  EXPECT_TRUE(login.loggedIn);
  EXPECT_EQ(login.tokenId, token_.id);
  EXPECT_EQ(login.currentVault, kVaultCode) << "the link's vault opened after the sign-in";
  EXPECT_TRUE(fs_.session->accountOpen);
  EXPECT_EQ(fs_.ConnectForUrl(url, true, false), ERROR_SUCCESS);
  EXPECT_EQ(signIn_.calls, 1) << "signed in already";

  // Another server: without a handler 2250, with one a real login there.
  ServerSim other(SimConfig(Opening()));
  AddVaults(other);
  const VaultUrl elsewhere = ParseVaultUrl(Server(other.port()) + "/" + kStrangerCode);
  fs_.requestHandler = {};
  EXPECT_EQ(fs_.ConnectForUrl(elsewhere, true, false), ERROR_NOT_CONNECTED);
  EXPECT_EQ(other.Connections(), 0u);
  fs_.requestHandler = signIn_.Handler();
  fs_.suppressRequests = true;
  EXPECT_EQ(fs_.ConnectForUrl(elsewhere, true, false), ERROR_NOT_CONNECTED);
  fs_.suppressRequests = false;
  EXPECT_EQ(signIn_.calls, 1);
  ASSERT_EQ(fs_.ConnectForUrl(elsewhere, true, false), ERROR_SUCCESS);
  EXPECT_EQ(signIn_.calls, 2);
  EXPECT_EQ(fs_.session->login.homePort, other.port());
  EXPECT_EQ(fs_.session->login.currentVault, kStrangerCode);
  VaultFileInfo root;
  EXPECT_EQ(fs_.Stat(Server(other.port()) + "/" + kStrangerCode + "/", &root), ERROR_SUCCESS);
  EXPECT_EQ(root.isFolder, 1);
  EXPECT_EQ(signIn_.calls, 2);
  {
    SimLogins& logins = other.Logins();
    std::lock_guard lock(logins.mutex);
    EXPECT_EQ(logins.registrations.size(), 1u) << "the token logged in there itself";
  }

  // A handler that cannot sign in: its answer, asked once.
  const VaultUrl closed = ParseVaultUrl("nrv://" + std::string(HostFor(Opening())) + ":" +
                                        std::to_string(ClosedLoopbackPort()) + "/" + kVaultCode);
  EXPECT_EQ(fs_.ConnectForUrl(closed, true, false), ERROR_TIMEOUT);
  EXPECT_EQ(signIn_.calls, 3);
}

TEST_P(VaultSignIn, ASignedOutSessionSignsInAgainWithoutAsking) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  ASSERT_NO_FATAL_FAILURE(MakeFile(Url("/f"), "kept"));
  {
    BusyLockGuard hold(*fs_.sessionLock);
    ASSERT_EQ(fs_.Disconnect(), ERROR_SUCCESS);
  }
  const size_t connections = Connects();
  // The token is still there: connect, log in, open the vault, no handler.
  int32_t h = 0;
  ASSERT_EQ(fs_.Open(h, Url("/f"), 0, kVaultAccessRead, 0), ERROR_SUCCESS);
  char back[8] = {};
  uint32_t done = 0;
  ASSERT_EQ(fs_.Read(h, back, sizeof back, 0, &done), ERROR_SUCCESS);
  EXPECT_EQ(std::string(back, done), "kept") << "the same vault key after the new login";
  ASSERT_EQ(fs_.Close(h), ERROR_SUCCESS);
  EXPECT_EQ(Connects(), connections + 1);
  EXPECT_EQ(signIn_.calls, 1);

  // With the token gone the connection step cannot log in: the handler is
  // asked (and fails the same way), once.
  {
    BusyLockGuard hold(*fs_.sessionLock);
    ASSERT_EQ(fs_.Disconnect(), ERROR_SUCCESS);
  }
  token_.sim.Remove();
  EXPECT_NE(fs_.Stat(Url("/f"), nullptr), ERROR_SUCCESS);
  EXPECT_EQ(signIn_.calls, 2);
}

// A reply that comes too late: the connection step signs in again without
// the handler and the operation runs once more; a second late reply is
// the answer.
TEST_P(VaultSignIn, OneSilentRetryAfterAReplyTimeOut) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  ASSERT_NO_FATAL_FAILURE(MakeFolder(Url("/d")));
  ASSERT_NO_FATAL_FAILURE(MakeFile(Url("/d/a"), "12345"));
  ASSERT_NO_FATAL_FAILURE(MakeFolder(Url("/d/e")));
  ASSERT_NO_FATAL_FAILURE(MakeFile(Url("/d/e/b")));
  fs_.fileReplyTimeoutMs = kShortReplyMs;
  // Listings come in several replies on both forms: one per entry.
  WithFiles([](SimVaultFiles& f) { f.entriesPerReply = 1; });
  // Stat, then the entries of /d (on TLS from a listing of its own).
  const size_t beforeSubfolder = GetParam() ? 3 : 2;
  const std::vector<std::string> tree{"d/", "d\\a", "d\\e/", "d\\e\\b"};

  struct Case {
    const char* what;
    size_t onTime;                      // list replies answered in time first
    std::optional<size_t> late;         // then this many late (none: all)
    uint32_t answer;
  };
  const Case cases[] = {
      {"the first reply late", 0, 1, ERROR_SUCCESS},
      {"a reply late in the middle of a listing", beforeSubfolder, 1, ERROR_SUCCESS},
      {"every reply late", 0, std::nullopt, ERROR_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WithFiles([&](SimVaultFiles& f) {
      f.faults[MSG_LIST_FILES] = Late(c.late, c.onTime);
    });
    const size_t connections = Connects();
    std::vector<VaultFileInfo> list{VaultFileInfo{.name = "before"}};
    const uint32_t r = fs_.ListDirectory(Url("/d"), list, true);
    WithFiles([](SimVaultFiles& f) { f.faults.clear(); });
    EXPECT_EQ(r, c.answer);
    EXPECT_EQ(Connects(), connections + 1) << "one new connection, for the one retry";
    EXPECT_EQ(signIn_.calls, 1) << "never asked";
    if (c.answer != ERROR_SUCCESS) continue;
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].name, "before") << "a recursive listing appends";
    std::vector<std::string> names;
    for (size_t i = 1; i < list.size(); ++i) names.push_back(list[i].name + (list[i].isFolder != 0 ? "/" : ""));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, tree) << "the second run starts afresh";
  }

  // An open and a stat go the same way.
  WithFiles([](SimVaultFiles& f) { f.faults[MSG_LIST_FILES] = Late(1); });
  VaultFileInfo info;
  EXPECT_EQ(fs_.Stat(Url("/d/a"), &info), ERROR_SUCCESS);
  EXPECT_EQ(info.size, 5);
  WithFiles([](SimVaultFiles& f) { f.faults[MSG_CREATE_FILE] = Late(1); });
  int32_t h = 0;
  EXPECT_EQ(fs_.Open(h, Url("/d/new"), kOpenCreate, 3, 0), ERROR_SUCCESS);
  EXPECT_EQ(fs_.Close(h), ERROR_SUCCESS);
  WithFiles([](SimVaultFiles& f) { f.faults.clear(); });
  EXPECT_EQ(fs_.Stat(Url("/d/new"), nullptr), ERROR_SUCCESS);
  EXPECT_EQ(signIn_.calls, 1);

  // Without the token the silent sign-in fails: the time-out is the answer,
  // and nobody is asked.
  WithFiles([](SimVaultFiles& f) { f.faults[MSG_LIST_FILES] = Late(1); });
  ASSERT_TRUE(token_.sim.Remove());
  EXPECT_EQ(fs_.Stat(Url("/d/a"), nullptr), ERROR_TIMEOUT);
  EXPECT_EQ(signIn_.calls, 1);
}

// Links to another vault of the server open it on the connection's other
// session, which logs in by itself; the first session stays in its vault.
TEST_P(VaultSignIn, AnotherVaultOpensOnTheOtherSession) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  ASSERT_NO_FATAL_FAILURE(MakeFile(Url("/here"), "first"));
  ASSERT_NO_FATAL_FAILURE(MakeFile(Url("/there", kRelatedCode), "second"));
  EXPECT_EQ(fs_.session->login.currentVault, kRelatedCode);
  ASSERT_TRUE(fs_.session->alternateSession);
  EXPECT_EQ(fs_.session->alternateSession->login.currentVault, kVaultCode);
  EXPECT_TRUE(fs_.session->alternateSession->login.loggedIn);
  EXPECT_EQ(Connects(), 2u);
  // Back and forth between the two logged-in sessions: no new connection.
  VaultFileInfo info;
  EXPECT_EQ(fs_.Stat(Url("/here"), &info), ERROR_SUCCESS);
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(fs_.Stat(Url("/there", kRelatedCode), &info), ERROR_SUCCESS);
  EXPECT_EQ(info.size, 6);
  EXPECT_EQ(fs_.Stat(Url("/here", kRelatedCode), nullptr), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Connects(), 2u);
  EXPECT_EQ(signIn_.calls, 1);
}

TEST_P(VaultSignIn, PlanMoveAcrossVaults) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  ASSERT_NO_FATAL_FAILURE(MakeFolder(Url("/p")));
  ASSERT_NO_FATAL_FAILURE(MakeFolder(Url("/q")));
  ASSERT_NO_FATAL_FAILURE(MakeFile(Url("/p/a.jpg"), "0123456789"));
  VaultFileInfo info;
  ASSERT_EQ(fs_.Stat(Url("/p/a.jpg"), &info), ERROR_SUCCESS);
  const std::vector<uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xD9};
  ASSERT_EQ(fs_.AppendTileImage(Url("/p"), {10, info.modified, "a.jpg", jpeg}), ERROR_SUCCESS);

  struct Case {
    std::string source, target;
    int32_t answer;
    bool moved;
  };
  const Case cases[] = {
      {Url("/p/a.jpg"), Url("/x.jpg", kStrangerCode), 3, false},  // unrelated vaults: copy and delete
      {Url("/p/a.jpg"), Url("/q/b.jpg"), 1, true},                 // inside the vault, with its picture
      {Url("/q/b.jpg"), Url("/c.jpg", kRelatedCode), 1, true},     // vaults the server relates
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    int32_t answer = -1;
    ASSERT_EQ(fs_.PlanMove(answer, c.source, c.target, false), ERROR_SUCCESS);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(fs_.Stat(c.source, nullptr), c.moved ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS);
    EXPECT_EQ(fs_.Stat(c.target, nullptr), c.moved ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    if (c.target != Url("/q/b.jpg")) continue;
    TileImageMap tiles;
    ASSERT_EQ(fs_.LoadTileImages(Url("/q"), tiles, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(tiles.count("b.jpg"), 1u) << "the picture record followed the file";
    EXPECT_EQ(tiles.at("b.jpg").jpeg, jpeg);
  }
  EXPECT_EQ(fs_.Move(Url("/c.jpg", kRelatedCode), Url("/y.jpg", kStrangerCode), false), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(signIn_.calls, 1);
}

TEST_P(VaultSignIn, SaveAndRemoveOpenTheItemsVaultFirst) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  VaultItem item;
  item.kind = kItemVault;
  item.id = kRelatedCode;
  item.name = "Renamed";
  item.detail = "About it";
  ASSERT_EQ(fs_.SaveItem(item), ERROR_SUCCESS);
  EXPECT_EQ(fs_.session->login.currentVault, kRelatedCode);
  WithFiles([](SimVaultFiles& f) {
    EXPECT_EQ(f.vaults[kRelated].label, "Renamed");
    EXPECT_EQ(f.vaults[kRelated].description, "About it");
    EXPECT_EQ(f.vaults[kVault].label, "label");
  });

  // The current vault is left without a code query; another one is opened.
  const size_t queries = Requests(MSG_QUERY_CODE);
  ASSERT_EQ(fs_.RemoveItem(kRelatedCode, true), ERROR_SUCCESS);
  EXPECT_EQ(Requests(MSG_QUERY_CODE), queries);
  ASSERT_EQ(fs_.RemoveItem(kStrangerCode, false), ERROR_SUCCESS);
  EXPECT_GT(Requests(MSG_QUERY_CODE), queries);
  WithFiles([](SimVaultFiles& f) {
    EXPECT_EQ(f.labelLeaves, std::vector<uint64_t>{kRelated});
    EXPECT_EQ(f.labelDeletes, std::vector<uint64_t>{kStranger});
  });
  EXPECT_EQ(fs_.RemoveItem("18200000099", false), ERROR_FILE_NOT_FOUND) << "a vault the server does not know";
  EXPECT_EQ(signIn_.calls, 1);
}

TEST_P(VaultSignIn, FolderItemsAndTheSharedVaults) {
  {
    SimItems& items = sim_.Items();
    std::lock_guard lock(items.mutex);
    testing::SimVaultEntry mine, theirs;
    mine.number = 0x8200000011;
    mine.name = "Mine";
    theirs.number = 0x8200000013;
    theirs.name = "Theirs";
    theirs.shared = true;
    items.vaults[Sim(token_.id)] = {mine, theirs};
  }
  fs_.requestHandler = signIn_.Handler();
  auto names = [](const std::vector<VaultItem>& items) {
    std::vector<std::string> out;
    for (const VaultItem& i : items) out.push_back(i.name);
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<VaultItem> items;
  ASSERT_EQ(fs_.ListFolderItems(ParseVaultUrl(Server(sim_.port())), items), ERROR_SUCCESS);
  EXPECT_EQ(signIn_.calls, 1) << "signed in for the listing";
  EXPECT_EQ(names(items), (std::vector<std::string>{"Mine", "Sales", "Shared Vaults"}));
  const auto shared =
      std::find_if(items.begin(), items.end(), [](const VaultItem& i) { return i.name == "Shared Vaults"; });
  ASSERT_NE(shared, items.end());
  EXPECT_EQ(shared->kind, kItemServerGroup);
  EXPECT_EQ(shared->id, "00-00-00-00-00");

  ASSERT_EQ(fs_.ListFolderItems(ParseVaultUrl(Server(sim_.port()) + "/00-00-00-00-00"), items), ERROR_SUCCESS);
  EXPECT_EQ(names(items), std::vector<std::string>{"Theirs"});
  // A token's folder: what the server lists, unfiltered.
  ASSERT_EQ(fs_.ListFolderItems(ParseVaultUrl(Server(sim_.port()) + "/" + FormatTokenId(token_.id)), items),
            ERROR_SUCCESS);
  EXPECT_EQ(names(items), (std::vector<std::string>{"Mine", "Theirs"}));
  EXPECT_EQ(fs_.ListFolderItems(ParseVaultUrl("/tmp"), items), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(signIn_.calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Forms, VaultSignIn, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Tls" : "Tcp"); });

// A soft token: the connection step logs in again with the credential the
// session cached, without the handler; once signed out, only the handler
// can sign in.
const std::vector<std::string>& EnrolmentLines() {
  static const std::vector<std::string> lines = CommandOutputLines(
      std::string(NORVANE_TEST_DATA_DIR) + "/../../../testing/rig/settings.d/soft_token_enrolment.sh");
  return lines;
}

class VaultSoftSignIn : public ::testing::TestWithParam<bool> {
 protected:
  VaultSoftSignIn() : sim_(SimConfig(GetParam() ? SimOpening::kTlsOnly : SimOpening::kAnswer)) {}

  void SetUp() override {
    ASSERT_EQ(EnrolmentLines().size(), 2u) << "the enrolment key generator failed";
    sim_.SetHandler(MSG_HELLO, [](testing::SimContext&, std::span<const uint8_t>, testing::SimReply& reply) {
      reply.fields.Text(32, "");
    });
    // A second share: no account key, the names go as they are.
    std::lock_guard lock(sim_.VaultFiles().mutex);
    sim_.VaultFiles().vaults[kVault] = SimFileVault{kVault, 2, false, "label", "", Random(32), {}};
  }
  static std::vector<uint8_t> Random(size_t n) {
    const SecretBuffer key = RandomKey();
    return std::vector<uint8_t>(key.data(), key.data() + n);
  }
  std::string Url(std::string_view path) const {
    return "nrv://" + std::string(host_) + ":" + std::to_string(sim_.port()) + "/" + kVaultCode + std::string(path);
  }
  uint32_t Logins() {
    testing::SimSoftTokenState state;
    EXPECT_TRUE(sim_.SoftTokens().Find(Sim(kSoftId), state));
    return state.logins;
  }

  SessionTestEnvironment environment_{EnrolmentLines()};
  ScopedSoftTokenFolder folder_;
  ServerSim sim_;
  const char* host_ = HostFor(GetParam() ? SimOpening::kTlsOnly : SimOpening::kAnswer);
  NrvFileSystem fs_;  // no token bound
};

TEST_P(VaultSoftSignIn, TheCachedSoftTokenSignsInAgain) {
  ASSERT_EQ(fs_.CreateSoftToken(host_, sim_.port(), kSoftId, 0x10, "user@example.test", Secret(kSoftPin), "", false),
            ERROR_SUCCESS);
  ASSERT_EQ(Logins(), 1u);
  SignInHandler signIn{&fs_, true};
  fs_.requestHandler = signIn.Handler();
  int32_t h = 0;
  ASSERT_EQ(fs_.Open(h, Url("/f"), kOpenCreate, 3, 0), ERROR_SUCCESS);
  ASSERT_EQ(fs_.Write(h, "soft", 4, 0, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(fs_.Close(h), ERROR_SUCCESS);
  EXPECT_EQ(fs_.session->login.currentVault, kVaultCode);

  // Disconnected: logged in again with the cached credential.
  {
    BusyLockGuard hold(*fs_.sessionLock);
    ASSERT_EQ(fs_.Disconnect(), ERROR_SUCCESS);
  }
  VaultFileInfo info;
  ASSERT_EQ(fs_.Stat(Url("/f"), &info), ERROR_SUCCESS);
  EXPECT_EQ(info.size, 4);
  EXPECT_EQ(Logins(), 2u);
  // A late reply: the retry logs in the same way.
  fs_.fileReplyTimeoutMs = kShortReplyMs;
  {
    std::lock_guard lock(sim_.VaultFiles().mutex);
    sim_.VaultFiles().faults[MSG_LIST_FILES] = Late(1);
  }
  ASSERT_EQ(fs_.Stat(Url("/f"), &info), ERROR_SUCCESS);
  EXPECT_EQ(Logins(), 3u);
  EXPECT_EQ(signIn.calls, 0);

  // Signed out, the credential is gone: the handler signs in, once.
  ASSERT_EQ(fs_.SignOut(), ERROR_SUCCESS);
  ASSERT_EQ(fs_.Stat(Url("/f"), &info), ERROR_SUCCESS);
  EXPECT_EQ(signIn.calls, 1);
  EXPECT_EQ(Logins(), 4u);
  ASSERT_EQ(fs_.SignOut(), ERROR_SUCCESS);
  fs_.requestHandler = {};
  EXPECT_EQ(fs_.Stat(Url("/f"), &info), ERROR_NOT_CONNECTED);
}

INSTANTIATE_TEST_SUITE_P(Forms, VaultSoftSignIn, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Tls" : "Tcp"); });

}  // namespace
}  // namespace Norvane
