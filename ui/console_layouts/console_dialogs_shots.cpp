// Pictures of the console dialogs in their states: the soft-token dialog
// after the create question, the personalisation lock, the duplicate
// chooser, the policy dialog for a new and a distribution policy, the
// policy request waiting for a token, and the remote manager waiting for
// tokens, the vault properties' three pages, the item properties' pages
// for a token and the general page of both kinds of group. One picture a test (./build.sh shots runs each in a process of
// its own).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/token/card/data_objects.h"
#include "core/token/codec/text.h"
#include "core/token/programming/master_token_test_support.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/dialog-script/shots.h"
#include "testing/token-sim/rig.h"
#include "ui/console_layouts/change_soft_token.h"
#include "ui/console_layouts/console_test_support.h"
#include "ui/console_layouts/lock_personalize.h"
#include "ui/console_layouts/manage_logs.h"
#include "ui/console_layouts/session_history.h"
#include "ui/console_layouts/item_properties.h"
#include "ui/console_layouts/vault_properties.h"
#include "core/net/vault_accounts.h"
#include "platform/busy_lock.h"
#include "ui/console_layouts/policy_properties.h"
#include "ui/console_layouts/remote_dialogs.h"
#include "ui/controller/norvane_gui.h"

namespace Norvane {
namespace {

using namespace std::chrono_literals;
using testing::DialogScript;
using TokenSim::SimulatedTokenOnReader;

// StartMaster gives this PIN to the simulated Master and then logs in with it, so both uses have
// to share one constant.
constexpr char kPin[] = "1357";

// Shoots the dialog once its loop runs, then ends it with Cancel (or the
// dialog's own way out when `end` is given).
std::function<void(wxDialog&)> Shoot(const std::string& name, const std::string& step,
                                     std::function<void(wxDialog&)> end = {}) {
  // The step runs later, inside ShowModal, when the arguments of this call are gone. Capturing by
  // value keeps the names and the `end` function alive until then.
  return [=](wxDialog& d) {
    // The dialog is held by reference, which is valid because each test keeps its dialog as a
    // local until ShowModal returns. Ending the dialog is left to the callback; a step that ended
    // it directly would leave nothing on screen to shoot.
    testing::ShootLater(&d, name, step, [&d, end] {
      // A given `end` replaces the plain Cancel altogether, so it has to close the dialog itself.
      // Without one, EndModal is called only while the modal loop runs, since wx does not allow it
      // on a dialog that is not modal.
      if (end) end(d);
      else if (d.IsModal()) d.EndModal(wxID_CANCEL);
    });
  };
}

// Lets the dialog's timer run its first ticks.
void Settle(std::chrono::milliseconds time) {
  // The steady clock cannot be set back or forward, so the wait keeps its length even if the
  // system time changes.
  const auto until = std::chrono::steady_clock::now() + time;
  // Pumping events instead of sleeping lets the dialog's timer fire during the wait. The condition
  // looks at the time alone, so Settle(1500ms) never ends early because of something the dialog
  // did. A false result is recorded, but the picture is still taken.
  EXPECT_TRUE(DialogScript::PumpUntil([&] { return std::chrono::steady_clock::now() >= until; }));
}

// GoogleTest makes a new fixture for each test, so no server data, token or connection passes from
// one picture to the next. The server world and controller are there from the start, while the
// Master exists only after StartMaster; tests that leave it out show a dialog without a token.
class ConsoleDialogShots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(SetTokenWording("Norvane", "Norvane Token")); }

  // A Master with three groups, bound to the controller and logged in.
  void StartMaster() {
    // The order matters: the token's state is completed first, then moved into the reader, then
    // inserted and bound, and the PIN is verified last, on the bound token.
    TokenSim::TokenState s = test::MasterOfItsOwn(kRoleMaster, 0x00006401, kPin, "Master One");
    const TokenId id = test::IdOf(s.profile);
    // The first two group ids are derived from the Master's own id by number, so MasterRangeId(id,
    // 1) is "Sales" and MasterRangeId(id, 2) is "R&D" wherever the tests build them again.
    TokenConfig config;
    config.groups = {{MasterRangeId(id, 1), "Sales", 1}, {MasterRangeId(id, 2), "R&D", 1},
                     {kDefaultGroupId, "Everyone", 1}};
    // The groups are written into the state before the token is inserted, so they are already on
    // it when the controller binds.
    test::SetObject(s, kTagTokenConfig, EncodeTokenConfig(config));
    // The state is moved from here and must not be read afterwards; `id` was taken from it earlier
    // for that reason.
    master_ = std::make_unique<SimulatedTokenOnReader>(0, std::move(s));
    // An ASSERT inside a helper returns only from that helper. The wrapper makes a failed
    // insertion stop StartMaster too, before it tries a PIN on a token that is not bound.
    ASSERT_NO_FATAL_FAILURE(test::InsertAndBind(*master_, gui_.Token()));
    ASSERT_EQ(gui_.Token().VerifyPin(test::Secret(kPin)), kTokenOk);
  }
  // Gives the text form of the Master's n-th group id, so Id(2) names "R&D". It reads the profile
  // through master_, which is null until StartMaster has run.
  std::string Id(unsigned n) {
    return FormatTokenId(MasterRangeId(test::IdOf(master_->token().Profile()), n));
  }

  // Members are destroyed in reverse order, so the controller goes first, then the reader it was
  // bound to, and the server last. Moving these lines would let the controller outlive what it is
  // connected to.
  test::ConsoleWorld world_;
  std::unique_ptr<SimulatedTokenOnReader> master_;
  NorvaneGui gui_;
};

// This test calls CreateOrReset instead of ShowModal, because that method asks its question first
// and shows the dialog itself.
TEST_F(ConsoleDialogShots, SoftTokenCreate) {
  wxChangeSoftToken d(nullptr, gui_);
  VaultUrl link;
  link.type = VAULT_URL_SOFTTOKEN;
  link.host = "127.0.0.1";
  link.port = world_.port();
  link.value = "F1A2B3C4D5&cnt=0000002A&rst=0";
  DialogScript script;
  // The Yes for the question is queued ahead of the step for the dialog, in the order in which the
  // two appear.
  script.AnswerBox(wxID_YES).Step(Shoot("change-soft-token", "create"));
  (void)d.CreateOrReset(link);
}

TEST_F(ConsoleDialogShots, LockPersonalize) {
  ManagementPolicy policy;
  // The description is set before the dialog is built, as the constructor is what receives the
  // policy.
  policy.request.description = "Front desk";
  wxLockPersonalize d(nullptr, policy);
  DialogScript script;
  script.Step(Shoot("lock-personalize", "description"));
  d.ShowModal();
}

TEST_F(ConsoleDialogShots, DuplicateSelect) {
  // The two ids differ in their last byte only, which keeps the two lines of the list
  // distinguishable. The script ticks nothing, so the picture shows the state the dialog itself
  // starts with.
  wxDuplicateSelect d(nullptr, {{0x01, 0x00, 0x00, 0x64, 0x01}, {0x01, 0x00, 0x00, 0x64, 0x02}});
  DialogScript script;
  script.Step(Shoot("duplicate-select", "two-ticked"));
  d.ShowModal();
}

TEST_F(ConsoleDialogShots, NewPolicy) {
  ASSERT_NO_FATAL_FAILURE(StartMaster());
  // An empty id with the duplicate flag off asks for a new policy that is tied to no group and to
  // no token being duplicated.
  wxPoProperties d(nullptr, gui_, "127.0.0.1", world_.port(), "", "Front desk", false);
  DialogScript script;
  script.Step(Shoot("policy", "new-register"));
  d.ShowModal();
}

TEST_F(ConsoleDialogShots, DistributionPolicy) {
  ASSERT_NO_FATAL_FAILURE(StartMaster());
  // Id(2) is the "R&D" group that StartMaster wrote to the Master, so the same constructor now
  // opens the policy for a known group. The Master must be started first for Id to work.
  wxPoProperties d(nullptr, gui_, "127.0.0.1", world_.port(), Id(2), "R&D tokens", false);
  DialogScript script;
  script.Step(Shoot("policy", "distribute-group"));
  d.ShowModal();
}

// StartMaster is left out on purpose: with no token bound, the request has to stay at the point
// where it waits for one.
TEST_F(ConsoleDialogShots, PolicyRequestWaitingForAToken) {
  VaultUrl link;
  link.type = VAULT_URL_MANAGEMENT;
  link.host = "127.0.0.1";
  link.port = world_.port();
  link.value = "03-00-00-00-00-01";
  wxPolicyRequest d(nullptr, link, gui_);
  DialogScript script(60s);
  // The step first pumps for 1.5 seconds so the dialog can get past its opening state, then builds
  // a Shoot step and calls it at once on the same dialog. It leaves through the Cancel button, so
  // the dialog's own cancel handling runs and not a bare EndModal.
  script.Step([](wxDialog& dialog) {
    Settle(1500ms);
    Shoot("policy-request", "connect-token", [](wxDialog& x) { DialogScript::Press(&x, wxID_CANCEL); })(dialog);
  });
  d.ShowModal();
}

TEST_F(ConsoleDialogShots, RemoteManagerWaiting) {
  ASSERT_NO_FATAL_FAILURE(StartMaster());
  wxRemoteManager d(nullptr, gui_, "127.0.0.1", world_.port());
  DialogScript script(60s);
  // This works like the policy request's step but pumps for 2.5 seconds, and here a logged-in
  // Master is bound. Cancel is pressed as a button for the same reason.
  script.Step([](wxDialog& dialog) {
    Settle(2500ms);
    Shoot("remote-manager", "waiting", [](wxDialog& x) { DialogScript::Press(&x, wxID_CANCEL); })(dialog);
  });
  d.ShowModal();
}

TEST_F(ConsoleDialogShots, ManagementLog) {
  std::vector<ManagementLogEntry> entries(3);
  // The fields are filled by position: a six-byte id, a five-byte token or group id, the address,
  // the name and the time. The times are 3600 seconds apart, so the three rows show different
  // hours in rising order.
  entries[0] = {{0x03, 0, 0, 0, 0x01, 0x2A}, {0x01, 0, 0, 0x64, 0x11}, "192.0.2.7", "Onboarding", 1765999800};
  entries[1] = {{0x00, 0x01, 0, 0, 0x64, 0x12}, {0x01, 0, 0, 0x64, 0x12}, "192.0.2.8", "Front desk", 1766003400};
  entries[2] = {{0x03, 0, 0, 0, 0x01, 0x2B}, {0x81, 0, 0, 0x64, 0x01}, "198.51.100.4", "R&D tokens", 1766007000};
  wxViewManageLogs d(nullptr, entries);
  DialogScript script;
  script.Step(Shoot("management-log", "three-entries"));
  d.ShowModal();
}

TEST_F(ConsoleDialogShots, SessionHistory) {
  {
    // The block ends the lock before Connect below, which needs the server to answer.
    std::lock_guard lock(world_.server().Histories().mutex);
    // The key 41 must equal the sessionId of the record below, as that is how the dialog's request
    // finds these three actions. They are 100 seconds apart.
    world_.server().Histories().sessions[41] = {{1, "x", 1765999800}, {2, "y", 1765999900}, {3, "z", 1766000000}};
  }
  {
    // The connection is used under its session lock. The lock is released at the end of this
    // block, before the dialog, which uses the same connection, is built.
    BusyLockGuard hold(*gui_.Connection().sessionLock);
    ASSERT_EQ(gui_.Connection().Connect("127.0.0.1", world_.port(), 10000), 0u);
  }
  AccessRecord record;
  record.sessionId = 41;
  record.accessTime = 1765999700;
  record.tokenId = {0x01, 0x00, 0x00, 0x65, 0x01};
  record.clientVersion = "9.0.0";
  // An access record holds the privilege as a character, '2', and not as the number 2 that the
  // vault entries further down use.
  record.privilege = '2';
  record.tokenName = "Desk token";
  record.vaultName = "Finance";
  record.clientIp = "192.0.2.9";
  wxRvSessHistory d(nullptr, gui_, record);
  DialogScript script;
  script.Step(Shoot("session-history", "actions"));
  d.ShowModal();
}

TEST_F(ConsoleDialogShots, SessionHistoryWithoutItsLog) {
  {
    BusyLockGuard hold(*gui_.Connection().sessionLock);
    ASSERT_EQ(gui_.Connection().Connect("127.0.0.1", world_.port(), 10000), 0u);
  }
  // The fault is queued after Connect has succeeded, so it is left for the dialog's own request.
  // Queued earlier, it could be used up by the connection.
  world_.server().QueueFault({.kind = testing::SimFault::kServerError, .status = 5});
  AccessRecord record;
  record.sessionId = 42;
  record.tokenName = "Desk token";
  record.vaultName = record.clientVersion = record.clientIp = "N/A";
  record.privilege = '0';
  wxRvSessHistory d(nullptr, gui_, record);
  DialogScript script;
  script.Step(Shoot("session-history", "no-log"));
  d.ShowModal();
}

// A share with figures, one group the Master does not know, Sales with
// read/write, another token as its owner, and two accesses.
void ShootVaultProperties(test::ConsoleWorld& world, NorvaneGui& gui, const TokenId& master, int page,
                          const std::string& step) {
  // An account entry is the five id bytes followed by one privilege byte: id 81 00 00 77 05 with
  // privilege 1 becomes 81 00 00 77 05 01.
  auto entry = [](const TokenId& id, uint8_t privilege) {
    std::vector<uint8_t> e(id.begin(), id.end());
    e.push_back(privilege);
    return e;
  };
  {
    std::lock_guard lock(world.server().Vaults().mutex);
    testing::SimVaults& v = world.server().Vaults();
    // The account is created here and its entries are filled through it on the next statement, so
    // this assignment has to come first.
    v.account = testing::SimVaultAccount{0, {}, {}, kVaultShare};
    // The entries are, in order, Sales with privilege 2, a group id that StartMaster does not put
    // on the Master, and another token with privilege 3 as the owner. Sales is recognised only
    // because its id is derived from the same Master.
    v.account->entries = {entry(MasterRangeId(master, 1), 2), entry({0x81, 0, 0, 0x77, 0x05}, 1),
                          entry({0x01, 0, 0, 0x64, 0x11}, 3)};
    v.label = "Projects";
    v.description = "Shared project files";
    // The shift gives 100 GiB, or 107374182400 bytes. The ull suffix is needed because the result
    // does not fit in a 32-bit int. With 58 GiB free, 42 GiB are in use.
    v.capacity = 100ull << 30;
    v.freeSpace = 58ull << 30;
    // The identifier needs more than 32 bits, so the picture also shows that it is not cut short.
    v.identifier = 0x12345678ABull;
  }
  {
    std::lock_guard lock(world.server().Histories().mutex);
    testing::SimHistories& h = world.server().Histories();
    testing::SimAccess a, b;
    // Both accesses get a name through the table below, which is keyed by the same token ids. They
    // differ in privilege and lie one hour apart.
    a.time = 1765999800, a.tokenId = {1, 0, 0, 0x64, 0x11}, a.privilege = '2', a.sessionId = 7;
    b.time = 1766003400, b.tokenId = {1, 0, 0, 0x64, 0x12}, b.privilege = '0', b.sessionId = 8;
    h.accesses = {a, b};
    h.names = {{{1, 0, 0, 0x64, 0x11}, "Front desk"}, {{1, 0, 0, 0x64, 0x12}, "Lost laptop"}};
  }
  {
    // The server data must be in place by now, since opening the account reads it. Connect comes
    // first, then the vault is opened on that connection, and the dialog shows whatever vault the
    // connection has open.
    BusyLockGuard hold(*gui.Connection().sessionLock);
    ASSERT_EQ(gui.Connection().Connect("127.0.0.1", world.port(), 10000), 0u);
    ASSERT_EQ(gui.Connection().OpenVaultAccount(gui.Token(), kVaultShare), 0u);
  }
  wxRvProperties d(nullptr, gui, page);
  // The load result is checked before ShowModal, because a sheet that failed to load is not meant
  // to be shown.
  ASSERT_EQ(d.PopulateResult(), 0);
  DialogScript script;
  script.Step(Shoot("vault-properties", step));
  d.ShowModal();
}

// The wrapper around StartMaster ends the test on a failure there; otherwise the next statement
// could read through a null master_. The three vault tests differ only in the page they open.
TEST_F(ConsoleDialogShots, VaultPropertiesGeneral) {
  ASSERT_NO_FATAL_FAILURE(StartMaster());
  ShootVaultProperties(world_, gui_, test::IdOf(master_->token().Profile()), VaultProperties::kGeneralPage,
                       "filled-general");
}

TEST_F(ConsoleDialogShots, VaultPropertiesSharing) {
  ASSERT_NO_FATAL_FAILURE(StartMaster());
  ShootVaultProperties(world_, gui_, test::IdOf(master_->token().Profile()), VaultProperties::kSharingPage,
                       "filled-sharing");
}

TEST_F(ConsoleDialogShots, VaultPropertiesHistory) {
  ASSERT_NO_FATAL_FAILURE(StartMaster());
  ShootVaultProperties(world_, gui_, test::IdOf(master_->token().Profile()), VaultProperties::kHistoryPage,
                       "filled-history");
}

// A token item with two duplicates (one blocked), a group only the server
// knows and one access; the Master is connected.
void ShootItemProperties(test::ConsoleWorld& world, NorvaneGui& gui, const TokenId& master, uint32_t kind, int page,
                         const std::string& step) {
  {
    std::lock_guard lock(world.server().Histories().mutex);
    testing::SimAccess a;
    // The chained assignment makes the Master's own id both the token and the group of the access,
    // so the one name entry below covers it.
    a.time = 1765999800, a.tokenId = a.groupId = {master.begin(), master.end()}, a.privilege = '2';
    a.vaultName = "Finance";
    a.sessionId = 7;
    world.server().Histories().accesses = {a};
    world.server().Histories().names = {{{master.begin(), master.end()}, "Front desk"}};
  }
  {
    BusyLockGuard hold(*gui.Connection().sessionLock);
    ASSERT_EQ(gui.Connection().Connect("127.0.0.1", world.port(), 10000), 0u);
  }
  VaultItem item;
  item.kind = kind;
  item.id = FormatTokenId(master);
  // Both kinds of group share the name "Reception"; only a token item is called "Front desk".
  item.name = kind == kItemToken ? "Front desk" : "Reception";
  item.email = "desk@example.org";
  item.telephone = "+1 555 0100";
  // The flag beside each id says whether that duplicate is blocked, so the second one is.
  item.duplicates = {{{0x01, 0, 0, 0x64, 0x21}, false}, {{0x01, 0, 0, 0x64, 0x22}, true}};
  VaultItem outside;
  outside.kind = kItemTokenGroup;
  outside.id = "81-00-00-77-05";
  outside.name = "Partners";
  // The dialog gets a pointer to this vector, so the vector is declared before the dialog and
  // outlives it.
  const std::vector<VaultItem> children = {outside};
  wxItProperties d(nullptr, item, gui, page, &children, 1);
  DialogScript script;
  script.Step(Shoot("item-properties", step));
  d.ShowModal();
}

TEST_F(ConsoleDialogShots, ItemPropertiesGeneral) {
  ASSERT_NO_FATAL_FAILURE(StartMaster());
  ShootItemProperties(world_, gui_, test::IdOf(master_->token().Profile()), kItemToken,
                      ItemProperties::kGeneralPage, "token-general");
}

TEST_F(ConsoleDialogShots, ItemPropertiesManagement) {
  ASSERT_NO_FATAL_FAILURE(StartMaster());
  ShootItemProperties(world_, gui_, test::IdOf(master_->token().Profile()), kItemToken,
                      ItemProperties::kManagementPage, "token-management");
}

TEST_F(ConsoleDialogShots, ItemPropertiesDuplicates) {
  ASSERT_NO_FATAL_FAILURE(StartMaster());
  ShootItemProperties(world_, gui_, test::IdOf(master_->token().Profile()), kItemToken,
                      ItemProperties::kDuplicatesPage, "token-duplicates");
}

TEST_F(ConsoleDialogShots, ItemPropertiesHistory) {
  ASSERT_NO_FATAL_FAILURE(StartMaster());
  ShootItemProperties(world_, gui_, test::IdOf(master_->token().Profile()), kItemToken,
                      ItemProperties::kHistoryPage, "token-history");
}

// The group tests pass the Master's id as the item's id as well and change only the kind, which
// decides how the sheet presents the item.
TEST_F(ConsoleDialogShots, ItemPropertiesTokenGroup) {
  ASSERT_NO_FATAL_FAILURE(StartMaster());
  ShootItemProperties(world_, gui_, test::IdOf(master_->token().Profile()), kItemTokenGroup,
                      ItemProperties::kGeneralPage, "token-group");
}

TEST_F(ConsoleDialogShots, ItemPropertiesSoftwareGroup) {
  ASSERT_NO_FATAL_FAILURE(StartMaster());
  ShootItemProperties(world_, gui_, test::IdOf(master_->token().Profile()), kItemServerGroup,
                      ItemProperties::kGeneralPage, "software-group");
}

}  // namespace
}  // namespace Norvane
