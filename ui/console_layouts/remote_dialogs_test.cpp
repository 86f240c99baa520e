// Both sides of remote management with two sessions on the server
// simulator: the policy request dialog with a Master's session beside it,
// and the remote manager with a token's session beside it. The tokens sit
// in the in-process readers; the dialog that looks for "any token" is
// given its token before the Master's is put in (a Master is found first).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/net/relay_test_support.h"
#include "core/net/remote_management.h"
#include "core/net/server_messages.h"
#include "ui/controller/controller_flows.h"
#include "core/token/card/data_objects.h"
#include "core/token/codec/text.h"
#include "core/token/programming/master_token_test_support.h"
#include "platform/busy_lock.h"
#include "platform/win32_errors.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/token-sim/rig.h"
#include "ui/console_layouts/console_test_support.h"
#include "ui/console_layouts/remote_dialogs.h"
#include "ui/controller/norvane_gui.h"

namespace Norvane {
namespace {

using namespace std::chrono_literals;
using testing::DialogScript;
using TokenSim::SimulatedTokenOnReader;

constexpr char kPin[] = "1357";
constexpr char kPassPhrase[] = "river stone";
constexpr uint32_t kMasterSerial = 0x00006301;
constexpr uint32_t kTargetSerial = 0x00006302;

// The using-declarations make inherited controls public, so a test can read and press them while
// the dialog's own logic stays unchanged.
struct RequestDialog : wxPolicyRequest {
  using wxPolicyRequest::wxPolicyRequest;
  using PolicyRequestClient::cancelButton_, PolicyRequestClient::continueButton_, PolicyRequestClient::passwordText_,
      PolicyRequestClient::statusText_;
};
struct ManagerDialog : wxRemoteManager {
  using wxRemoteManager::wxRemoteManager;
  using RemoteMgr::approvalChoice_, RemoteMgr::closeButton_, RemoteMgr::newPolicyButton_, RemoteMgr::statusText_;
};

// Undoes the line breaks that wrapping puts into the label, so an expected text can be written as
// one line whatever the font or width.
std::string Status(wxStaticText* line) {
  wxString text = line->GetLabel();
  text.Replace("\n", " ");
  return text.utf8_string();
}

// Holds the server simulator and two tokens that start outside their readers: a Master for reader
// 0 and a factory-fresh target for reader 1. Each test decides when a token goes in, because that
// order decides which one a search for any token finds.
class RemoteDialogs : public ::testing::Test {
 protected:
  // With this wording "USB token" in the dialogs' texts reads "Norvane" and "USB tokens" reads
  // "Norvanes", which is what the tests look for.
  static void SetUpTestSuite() { ASSERT_TRUE(SetTokenWording("Norvane", "Norvane Token")); }

  RemoteDialogs()
      : master_(0, test::MasterOfItsOwn(kRoleMaster, kMasterSerial, kPin, "Master One")),
        target_(1, test::FactoryToken(0x01, kTargetSerial)) {
    // The simulator's relay settings are changed under its mutex. The limit of 3000 ms lets a
    // request that nobody answers end within a test's own time limits.
    std::lock_guard lock(world_.server().Relay().mutex);
    world_.server().Relay().pairingLimitMs = 3000;
  }

  // The Master in its reader, `token` bound to it with the PIN proven.
  void PlugMaster(NrUsbToken& token) {
    // A failed ASSERT leaves just the function it stands in, so the callers wrap this helper, and
    // the other void ones, in ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_NO_FATAL_FAILURE(test::InsertAndBind(master_, token));
    ASSERT_EQ(token.VerifyPin(test::Secret(kPin)), kTokenOk);
  }
  static void Connect(NrvConnection& side, int32_t port) {
    // Takes the session lock around the connect, as the dialogs do for theirs.
    BusyLockGuard hold(*side.sessionLock);
    ASSERT_EQ(side.Connect("127.0.0.1", port, 10000), 0u);
  }
  // A registration policy sealed by the Master and kept by the server.
  ItemId Store(NrUsbToken& master, const std::string& name, const char* passPhrase, uint64_t usableUntil = 0) {
    // The policy is put straight into the simulator's store, with no upload over a connection. A
    // null passPhrase leaves the policy without one. A usableUntil of 0 does not expire, while
    // 1000 is long past and serves as the expired case.
    ManagementPolicy policy;
    policy.name = name;
    policy.request.operation = kProgramRegister;
    if (passPhrase != nullptr) policy.passPhrase = test::Secret(passPhrase);
    policy.usableUntil = usableUntil;
    std::vector<uint8_t> sealed;
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(SealManagementPolicy(master, policy, sealed), ERROR_SUCCESS);
    // The counter gives each stored policy its own id: the first gets 1 in the last byte, the
    // second 2. Without it a second policy would overwrite the first in the map.
    const ItemId id{kItemIdPolicy, 0, 0, 0, 0, ++serial_};
    std::lock_guard lock(world_.server().Items().mutex);
    world_.server().Items().policies[id] = {policy.name, sealed};
    return id;
  }
  // The dialog keeps a reference to the link, so a test has to store the result in a local that
  // outlives the dialog.
  VaultUrl Link(const ItemId& id) const {
    VaultUrl link;
    link.type = VAULT_URL_MANAGEMENT;
    link.host = "127.0.0.1";
    link.port = world_.port();
    link.value = FormatItemId(id);
    return link;
  }
  TokenId MasterId() { return test::IdOf(master_.token().Profile()); }
  TokenId TargetId() { return test::IdOf(target_.token().Profile()); }

  // Declared before the tokens, so it is built first and destroyed last.
  test::ConsoleWorld world_;
  SimulatedTokenOnReader master_;
  SimulatedTokenOnReader target_;
  uint8_t serial_ = 0;
};

// ---- the token holder's side

TEST_F(RemoteDialogs, PolicyAppliedEndToEndAfterAPassPhraseRound) {
  // The Master goes in to seal the policy and comes out again, so that the dialog starts with both
  // readers empty and shows its prompt.
  NrUsbToken masterToken;
  ASSERT_NO_FATAL_FAILURE(PlugMaster(masterToken));
  const ItemId id = Store(masterToken, "Onboarding", kPassPhrase);
  ASSERT_TRUE(master_.Remove());
  NrvConnection masterSide;
  ASSERT_NO_FATAL_FAILURE(Connect(masterSide, world_.port()));

  NorvaneGui gui;
  const VaultUrl link = Link(id);
  // Declared outside the dialog's block so the results can be checked after it. It is destroyed
  // before masterSide and masterToken, and the destructor of a future from std::async waits, so
  // the thread cannot outlive the objects it refers to.
  std::future<std::vector<uint32_t>> masterRun;
  {
    RequestDialog d(nullptr, link, gui);
    EXPECT_FALSE(d.HasFlag(wxCLOSE_BOX));
    DialogScript script(90s);
    // The step is set up before ShowModal and does its work while the dialog is up; PumpUntil
    // keeps the dialog's timer running between the checks.
    script.Step([&](wxDialog&) {
      // No token: the prompt stays, and the token is looked for again.
      EXPECT_TRUE(DialogScript::PumpUntil([&] { return Status(d.statusText_).starts_with("Please connect the Norvane"); }));
      EXPECT_EQ(Status(d.statusText_),
                "Please connect the Norvane that you would like to have modified through a remote management policy.");
      std::string error;
      // The dialog looks for a token once a second, so it finds this one at its next look and goes
      // on to connect.
      ASSERT_TRUE(target_.Insert(&error)) << error;
      EXPECT_TRUE(DialogScript::PumpUntil(
          [&] { return Status(d.statusText_) == "Waiting for the remote manager to apply settings..."; }));
      // Put in only now that the dialog has passed its token search; earlier, the search would
      // have found the Master.
      ASSERT_NO_FATAL_FAILURE(PlugMaster(masterToken));
      // Plays the remote Master on its own thread, since its calls wait for the token side, whose
      // dialog needs the window thread. The first wait ends in the refusal for the missing pass
      // phrase, the second sees the repeated request, and the last call applies it.
      masterRun = std::async(std::launch::async, [&] {
        std::vector<uint32_t> results;
        ManagementPolicy request;
        results.push_back(test::WaitForAsking(masterSide, masterToken, request, true, 20s));  // no pass phrase
        results.push_back(test::WaitForAsking(masterSide, masterToken, request, true, 20s));
        if (results.back() == 0) results.push_back(masterSide.ApplyManagementPolicy(masterToken, request, true));
        return results;
      });
      // Asked for the pass phrase: the server's text, the field emptied and open.
      EXPECT_TRUE(DialogScript::PumpUntil([&] { return d.continueButton_->IsEnabled(); }, 30s));
      EXPECT_EQ(Status(d.statusText_),
                "The 'Onboarding' management policy requires that you enter a pass phrase in order to continue.");
      EXPECT_TRUE(d.passwordText_->IsEnabled());
      EXPECT_TRUE(d.passwordText_->GetValue().empty());
      d.passwordText_->ChangeValue(kPassPhrase);
      // The answer is queued before Continue is pressed, because the success box opens later from
      // a timer tick and would otherwise block the script.
      script.AnswerBox();
      DialogScript::Press(&d, d.continueButton_->GetId());
      // OnOK disables the button and empties the field before it returns, so both can be checked
      // at once without pumping.
      EXPECT_FALSE(d.continueButton_->IsEnabled());
      EXPECT_TRUE(d.passwordText_->GetValue().empty()) << "taken into a locked buffer";
      EXPECT_TRUE(DialogScript::PumpUntil([&] { return !d.IsModal(); }, 40s)) << Status(d.statusText_);
    });
    EXPECT_EQ(d.ShowModal(), wxID_OK);
    ASSERT_EQ(script.Boxes().size(), 1u);
    EXPECT_EQ(script.Boxes()[0].caption, "Operation Successful");
    EXPECT_NE(script.Boxes()[0].text.find("'Onboarding' management policy has been successfully applied"),
              std::string::npos)
        << script.Boxes()[0].text;
    // The dialog has ended but still exists: the check is put back by the destructor, not by the
    // end of ShowModal.
    EXPECT_NE(gui.Connection().cancelCheck, nullptr) << "the dialog's own while it exists";
  }
  EXPECT_EQ(gui.Connection().cancelCheck, nullptr) << "the one before is put back";
  // One entry per call: the refusal without a pass phrase, the accepted second request, and the
  // applying call. Had the second wait failed, there would be just two entries.
  EXPECT_EQ(masterRun.get(), (std::vector<uint32_t>{ERROR_ACCESS_DENIED, 0, 0}));
  // Reads the registration from the simulated token itself, so the success message alone does not
  // satisfy the test.
  EXPECT_EQ(test::RegisteredTo(target_.token()), MasterId());
}

TEST_F(RemoteDialogs, PolicyRefusedOrCancelled) {
  NrUsbToken masterToken;
  ASSERT_NO_FATAL_FAILURE(PlugMaster(masterToken));
  // Both policies are sealed while the Master is in its reader. Neither has a pass phrase, so the
  // first answer already decides the outcome.
  const ItemId expired = Store(masterToken, "Old", nullptr, 1000);
  const ItemId waiting = Store(masterToken, "Later", nullptr);
  ASSERT_TRUE(master_.Remove());
  NrvConnection masterSide;
  ASSERT_NO_FATAL_FAILURE(Connect(masterSide, world_.port()));
  std::string error;
  // The target is in its reader before the dialog opens, so the first tick finds it and no prompt
  // is waited for.
  ASSERT_TRUE(target_.Insert(&error)) << error;

  NorvaneGui gui;
  {  // An expired policy: the Master's refusal reaches the holder.
    const VaultUrl link = Link(expired);
    RequestDialog d(nullptr, link, gui);
    DialogScript script(90s);
    std::future<uint32_t> masterRun;
    script.Step([&](wxDialog&) {
      EXPECT_TRUE(DialogScript::PumpUntil(
          [&] { return Status(d.statusText_) == "Waiting for the remote manager to apply settings..."; }));
      ASSERT_NO_FATAL_FAILURE(PlugMaster(masterToken));
      // One wait is enough here: the expired policy is refused while the request is being opened,
      // so there is nothing left to apply.
      masterRun = std::async(std::launch::async, [&] {
        ManagementPolicy request;
        return test::WaitForAsking(masterSide, masterToken, request, true, 20s);
      });
    });
    script.AnswerBox();
    EXPECT_EQ(d.ShowModal(), wxID_CANCEL);
    ASSERT_EQ(script.Boxes().size(), 1u);
    EXPECT_EQ(script.Boxes()[0].caption, "Operation Failed");
    EXPECT_EQ(script.Boxes()[0].text, "This management policy has expired and is no longer available.");
    // The two sides learn of it differently: the Master's call returns an error code, while the
    // holder gets the text checked above.
    EXPECT_EQ(masterRun.get(), ERROR_FILE_NOT_FOUND);
  }
  // Taken out again so that the second dialog's search finds the target and not the Master.
  ASSERT_TRUE(master_.Remove());
  // Cancel while the worker waits for a Master (after the expired policy:
  // the simulator pairs one token at a time): ends once its call returns.
  {
    const VaultUrl link = Link(waiting);
    RequestDialog d(nullptr, link, gui);
    DialogScript script(90s);
    script.Step([&](wxDialog& dialog) {
      EXPECT_TRUE(DialogScript::PumpUntil(
          [&] { return Status(d.statusText_) == "Waiting for the remote manager to apply settings..."; }));
      // The new status and the disabled button are there as soon as Press returns. The dialog
      // itself stays until a tick finds that the worker has ended.
      DialogScript::Press(&dialog, wxID_CANCEL);
      EXPECT_EQ(Status(d.statusText_), "Terminating remote management session...");
      EXPECT_FALSE(d.cancelButton_->IsEnabled());
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(d.ShowModal(), wxID_CANCEL);
    // The time includes connecting and reaching the wait. The 3 s pairing limit of the fixture
    // fits well inside 15 s, while a worker that never came back would not.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  }
}

// ---- the Master's side

class RemoteManagerModes : public RemoteDialogs {
 protected:
  // The token side asks for the policy from its own session.
  std::future<std::pair<uint32_t, uint8_t>> Ask(const ItemId& id) {
    // The request runs on its own thread because the manager dialog needs the window thread to
    // answer it. tokenSide_ and targetToken_ are shared by the calls, so one request has to end
    // before the next is started.
    return std::async(std::launch::async, [this, id] {
      std::string text;
      // Starts at 2, as in the request dialog, so the tests can tell an exchange that was applied
      // from one that never got an answer.
      uint8_t state = 2;
      const uint32_t r = tokenSide_.RequestPolicy(targetToken_, FormatItemId(id), text, state, "");
      return std::make_pair(r, state);
    });
  }
  void SetUp() override {
    std::string error;
    // The target is inserted and selected by its id before the Master goes in, so targetToken_ is
    // bound to the right token.
    ASSERT_TRUE(target_.Insert(&error)) << error;
    ASSERT_EQ(targetToken_.SelectToken(TargetId()), kTokenOk);
    // Binds the controller's own token to the Master with the PIN already proven, so the manager's
    // first tick can connect and log in without the script having to answer a PIN prompt.
    ASSERT_NO_FATAL_FAILURE(PlugMaster(gui_.Token()));
    ASSERT_NO_FATAL_FAILURE(Connect(tokenSide_, world_.port()));
  }
  NorvaneGui gui_;
  NrUsbToken targetToken_;
  NrvConnection tokenSide_;
};

TEST_F(RemoteManagerModes, ApprovalAskedForAPolicyAndNoClearsIt) {
  const ItemId id = Store(gui_.Token(), "Onboarding", nullptr);
  ManagerDialog d(nullptr, gui_, "127.0.0.1", world_.port());
  // The dialog starts in the mode that asks about policies, so the test relies on the default and
  // does not set it.
  EXPECT_EQ(d.approvalChoice_->GetSelection(), RemoteMgr::kApprovePolicies);
  DialogScript script(90s);
  std::future<std::pair<uint32_t, uint8_t>> declined, approved;
  script.Step([&](wxDialog& dialog) {
    EXPECT_TRUE(DialogScript::PumpUntil([&] { return Status(d.statusText_).starts_with("Waiting for Norvanes"); }));
    // Queued before the request is made, as the question opens from a tick as soon as the worker
    // reports the token.
    script.AnswerBox(wxID_NO);
    declined = Ask(id);
    EXPECT_TRUE(DialogScript::PumpUntil([&] { return script.Boxes().size() == 1; }, 30s));
    EXPECT_TRUE(DialogScript::PumpUntil([&] { return Status(d.statusText_).starts_with("Waiting for Norvanes"); }));
    // Declining leaves the button enabled; it is disabled only when a request is let through.
    EXPECT_TRUE(d.newPolicyButton_->IsEnabled());
    // The token side's request stays unanswered: it ends when the pairing does.
    declined.wait();
    script.AnswerBox(wxID_YES);
    approved = Ask(id);
    // Pumps instead of waiting on the future: the approval box and the second round of the worker
    // need the window thread, which a plain wait would block.
    EXPECT_TRUE(DialogScript::PumpUntil([&] { return approved.wait_for(0s) == std::future_status::ready; }, 40s));
    DialogScript::Press(&dialog, wxID_CANCEL);
  });
  EXPECT_EQ(d.ShowModal(), wxID_CANCEL);
  // One question per request and no box for the success, which this side does not announce.
  ASSERT_EQ(script.Boxes().size(), 2u);
  EXPECT_EQ(script.Boxes()[0].caption, "Pending Management Operation");
  EXPECT_EQ(script.Boxes()[0].text, "A Norvane has connected to the server and is requesting to receive the "
                                    "'Onboarding' management policy.\n\nUnique ID: " +
                                        FormatTokenId(TargetId()) + "\n\nWould you like to continue?");
  // The declined request is judged by its state alone; the approved one must have both result 0
  // and the applied state.
  EXPECT_NE(declined.get().second, kExchangeApplied);
  EXPECT_EQ(approved.get(), std::make_pair(0u, kExchangeApplied));
  EXPECT_EQ(test::RegisteredTo(target_.token()), MasterId());
}

TEST_F(RemoteManagerModes, AutomaticModeAppliesWithoutAQuestionAndCloseEndsAWaitingWorker) {
  const ItemId id = Store(gui_.Token(), "Onboarding", nullptr);
  ManagerDialog d(nullptr, gui_, "127.0.0.1", world_.port());
  DialogScript script(90s);
  script.Step([&](wxDialog& dialog) {
    // The choice is read when a request comes in, so setting it at the start of the step covers
    // the request made below.
    d.approvalChoice_->SetSelection(RemoteMgr::kApproveNothing);
    EXPECT_TRUE(DialogScript::PumpUntil([&] { return Status(d.statusText_).starts_with("Waiting for Norvanes"); }));
    auto asked = Ask(id);
    EXPECT_TRUE(DialogScript::PumpUntil([&] { return asked.wait_for(0s) == std::future_status::ready; }, 40s));
    EXPECT_EQ(asked.get(), std::make_pair(0u, kExchangeApplied));
    // Close while the worker waits at the server for the next token.
    EXPECT_TRUE(DialogScript::PumpUntil([&] { return Status(d.statusText_).starts_with("Waiting for Norvanes"); }));
    // No token is asking now, so the worker is held in its server call. ShowModal can return only
    // after the cancel check has ended that call.
    DialogScript::Press(&dialog, wxID_CANCEL);
    EXPECT_EQ(Status(d.statusText_), "Terminating remote management session...");
    EXPECT_FALSE(d.closeButton_->IsEnabled());
  });
  EXPECT_EQ(d.ShowModal(), wxID_CANCEL);
  EXPECT_TRUE(script.Boxes().empty()) << "nothing asked";
  EXPECT_EQ(test::RegisteredTo(target_.token()), MasterId());
}

// A request applied without a question that then fails is not reported:
// nobody approved it.
TEST_F(RemoteManagerModes, AFailingAutomaticRequestShowsNoFailure) {
  const ItemId id = Store(gui_.Token(), "Onboarding", nullptr);
  {  // No token side answers a relayed command that quickly: the Master's step fails.
    std::lock_guard lock(world_.server().Relay().mutex);
    // A limit of 1 ms makes the exchange fail after it has begun, which is the case where an
    // approved request would show a failure box.
    world_.server().Relay().stepLimitMs = 1;
  }
  ManagerDialog d(nullptr, gui_, "127.0.0.1", world_.port());
  DialogScript script(90s);
  script.Step([&](wxDialog& dialog) {
    d.approvalChoice_->SetSelection(RemoteMgr::kApproveNothing);
    EXPECT_TRUE(DialogScript::PumpUntil([&] { return Status(d.statusText_).starts_with("Waiting for Norvanes"); }));
    auto asked = Ask(id);
    EXPECT_TRUE(DialogScript::PumpUntil([&] { return asked.wait_for(0s) == std::future_status::ready; }, 40s));
    (void)asked.get();
    {
      std::lock_guard lock(world_.server().Relay().mutex);
      // Shows that the exchange got as far as sending commands. Without this the test would also
      // pass if the request had never reached the Master.
      EXPECT_FALSE(world_.server().Relay().commands.empty()) << "the Master worked on the token";
    }
    EXPECT_TRUE(DialogScript::PumpUntil([&] { return Status(d.statusText_).starts_with("Waiting for Norvanes"); }));
    // Time for a box that should not come.
    const auto settle = std::chrono::steady_clock::now() + 300ms;
    // A failure box would come from a tick, and ticks are 100 ms apart, so 300 ms leaves time for
    // several while the pump keeps them running.
    EXPECT_TRUE(DialogScript::PumpUntil([&] { return std::chrono::steady_clock::now() >= settle; }));
    DialogScript::Press(&dialog, wxID_CANCEL);
  });
  EXPECT_EQ(d.ShowModal(), wxID_CANCEL);
  EXPECT_TRUE(script.Boxes().empty());
  // Confirms that the exchange really failed; otherwise the missing box would prove nothing.
  EXPECT_NE(test::RegisteredTo(target_.token()), MasterId());
}

TEST_F(RemoteManagerModes, ALostConnectionIsMadeAgainEveryFiveSeconds) {
  ManagerDialog d(nullptr, gui_, "127.0.0.1", world_.port());
  DialogScript script(90s);
  script.Step([&](wxDialog& dialog) {
    EXPECT_TRUE(DialogScript::PumpUntil([&] { return Status(d.statusText_).starts_with("Waiting for Norvanes"); }));
    // Counts are compared with values taken here, because the manager's first tick has already
    // connected and logged in once.
    const size_t before = world_.server().Connections();
    auto challenges = [&] {
      std::lock_guard lock(world_.server().Logins().mutex);
      return world_.server().Logins().challenges;
    };
    const size_t asked = challenges();
    {  // The next login refused once, then the connection dropped.
      std::lock_guard lock(world_.server().Logins().mutex);
      // Set before the drop, so that the first reconnect gets its connection but fails at the
      // login, which is the path that arms the 5 s retry.
      world_.server().Logins().errorStatus[MSG_CHALLENGE] = 5;
    }
    world_.server().QueueFault({.kind = testing::SimFault::kDrop});
    EXPECT_TRUE(DialogScript::PumpUntil([&] { return world_.server().Connections() == before + 1; }, 10s));
    // The refused challenge is not counted; the next one comes 5 s later.
    const auto first = std::chrono::steady_clock::now();
    EXPECT_TRUE(DialogScript::PumpUntil([&] { return challenges() == asked + 1; }, 20s));
    // The retry may have been armed shortly before the clock was read, so the bound is 500 ms
    // under the full 5 s.
    EXPECT_GE(std::chrono::steady_clock::now() - first, 4500ms) << "retried after 5 s";
    EXPECT_TRUE(DialogScript::PumpUntil([&] { return Status(d.statusText_).starts_with("Waiting for Norvanes"); }));
    DialogScript::Press(&dialog, wxID_CANCEL);
  });
  EXPECT_EQ(d.ShowModal(), wxID_CANCEL);
  EXPECT_TRUE(script.Boxes().empty());
}

TEST_F(RemoteManagerModes, NewPolicyOpensThePolicyDialogForTheServer) {
  struct Asked {
    std::string host;
    int32_t port = 0;
    std::string id;
    // Starts as true, the opposite of what the dialog passes, so the check for false shows that
    // the value came from the call.
    bool duplicate = true;
  };
  std::vector<Asked> asked;
  // The replacement flow records its arguments and returns at once, so no real policy dialog
  // opens. It refers to the local vector and therefore has to be removed before the test returns.
  InstallControllerFlows([&](ControllerFlows& flows) {
    flows.showNewPolicy = [&](NorvaneGui&, std::string_view host, int32_t port, std::string&, std::string_view id,
                              bool duplicate) {
      asked.push_back({std::string(host), port, std::string(id), duplicate});
      return 0;
    };
  });
  {
    ManagerDialog d(nullptr, gui_, "127.0.0.1", world_.port());
    DialogScript script(60s);
    script.Step([&](wxDialog& dialog) {
      // The button is enabled by an idle tick, so this also waits until the manager has begun its
      // work.
      EXPECT_TRUE(DialogScript::PumpUntil([&] { return d.newPolicyButton_->IsEnabled(); }));
      DialogScript::Press(&dialog, d.newPolicyButton_->GetId());
      // The flow runs inside the button's handler, so the call is already recorded when Press
      // returns.
      EXPECT_EQ(asked.size(), 1u);
      // The timer runs again afterwards.
      EXPECT_TRUE(DialogScript::PumpUntil([&] { return Status(d.statusText_).starts_with("Waiting for Norvanes"); }));
      DialogScript::Press(&dialog, wxID_CANCEL);
    });
    EXPECT_EQ(d.ShowModal(), wxID_CANCEL);
  }
  InstallControllerFlows([](ControllerFlows& flows) { flows.showNewPolicy = nullptr; });
  // An ASSERT, because the checks below index the first element.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].host, "127.0.0.1");
  EXPECT_EQ(asked[0].port, world_.port());
  EXPECT_EQ(asked[0].id, "");
  EXPECT_FALSE(asked[0].duplicate);
}

}  // namespace
}  // namespace Norvane
