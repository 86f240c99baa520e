// Remote management end to end: a Master's session and a token's session,
// each its own client connection, paired by the server simulator, which
// relays the Master's programming commands into the token's session.
#include "core/net/remote_management.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/net/management_test_support.h"
#include "core/net/nrv_connection.h"
#include "core/net/relay_allow_list.h"
#include "core/net/relay_test_support.h"
#include "core/token/programming/key_transfer_steps.h"
#include "core/token/programming/master_token_test_support.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

using namespace test;
using testing::SimRelay;

constexpr char kPassPhrase[] = "river stone";
// The text ApplyManagementPolicy builds around the policy's name; it fits only policies called
// "Onboarding".
constexpr char kApplied[] = "The 'Onboarding' management policy has been successfully applied to this token.";

TokenState StandaloneMaster(uint32_t serial) { return MasterOfItsOwn(kRoleMaster, serial, kPin, "Master One"); }

// The id of a key record's owner is its leading bytes. Tests read it from keyRecord3 to see who
// the target is registered to; after a clear it is the null id.
TokenId RecordOwner(const KeyRecordBytes& record) {
  TokenId id{};
  std::copy_n(record.begin(), id.size(), id.begin());
  return id;
}

// Each side has its own connection because both work at the same time: the token's call keeps its
// session lock until the run ends, and the Master's calls, which take a session lock too, must get
// through meanwhile.
class RemoteManagement : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HaveRigReaders(kReaders));
    // Both simulated cards receive their contents before they are inserted and bound, so the
    // sessions start on the prepared state.
    master_.sim.token().WithState([](TokenState& s) { s = StandaloneMaster(0x4C470300).CopyContents(); });
    target_.sim.token().WithState([](TokenState& s) { s = FactoryToken(0x01, 0x4C470501).CopyContents(); });
    ASSERT_NO_FATAL_FAILURE(InsertAndBind(master_.sim, master_.token));
    // Only the Master's PIN is verified; the target takes part without one.
    ASSERT_EQ(master_.token.VerifyPin(Secret(kPin)), kTokenOk);
    ASSERT_NO_FATAL_FAILURE(InsertAndBind(target_.sim, target_.token));
    masterId_ = IdOf(master_.sim.token().Profile());
    targetId_ = IdOf(target_.sim.token().Profile());
    {
      // The relay's settings are shared with the simulator's side and are changed under its mutex.
      std::lock_guard lock(sim_.Relay().mutex);
      sim_.Relay().pairingLimitMs = 3000;
      sim_.Relay().stepLimitMs = 5000;
    }
    for (NrvConnection* c : {&masterSide_, &tokenSide_}) {
      // Connect is called with the connection's session lock held, here as in the client's own
      // operations.
      BusyLockGuard hold(*c->sessionLock);
      ASSERT_EQ(c->Connect("127.0.0.1", sim_.port(), kTestTimeoutMs), 0u);
    }
  }

  // The policy sealed by the Master and stored on the server; its id.
  ItemId Store(const ManagementPolicy& policy, uint8_t serial = 1) {
    // Seals with the real Master but puts the result straight into the simulator, without a save
    // request, so the recorded saves contain just those of the run under test. A test that stores
    // several policies gives each its own serial, the last byte of the id.
    std::vector<uint8_t> sealed;
    EXPECT_EQ(SealManagementPolicy(master_.token, policy, sealed), ERROR_SUCCESS);
    const ItemId id{kItemIdPolicy, 0, 0, 0, 0, serial};
    std::lock_guard lock(sim_.Items().mutex);
    sim_.Items().policies[id] = {policy.name, sealed};
    return id;
  }

  // The first call, asked again while no token waits.
  uint32_t WaitForToken(ManagementPolicy& policy) {
    // The true means sealed policies only: a pending change would not be picked up here.
    return WaitForAsking(masterSide_, master_.token, policy, true, std::chrono::seconds(10));
  }

  // Bundles the return code with both output parameters, so that one future can carry the whole
  // outcome to the test's thread.
  struct Asked {
    uint32_t result = 0;
    std::string text;
    uint8_t state = 0;
  };
  std::future<Asked> AskForPolicy(const ItemId& id, std::string passPhrase) {
    // RequestPolicy blocks until the Master has dealt with the token, so it needs a thread of its
    // own. With a deferred launch it would start only at get(), and WaitForToken would find no
    // token. The id and phrase are captured by value because they must outlive this function.
    return std::async(std::launch::async, [this, id, passPhrase] {
      Asked a;
      a.result = tokenSide_.RequestPolicy(target_.token, FormatItemId(id), a.text, a.state, passPhrase);
      return a;
    });
  }

  // Both sides of one run: the token asks, the Master waits for it and
  // applies; the token's final state.
  uint8_t RunThroughTheRelay(const ManagementPolicy& policy, uint8_t serial) {
    const ItemId id = Store(policy, serial);
    auto asked = AskForPolicy(id, "");
    // Starts empty on purpose: whatever it holds afterwards came through the server in the sealed
    // policy, not from the test.
    ManagementPolicy applied;
    EXPECT_EQ(WaitForToken(applied), ERROR_SUCCESS);
    // The second call with the same object; the first has left it opened.
    EXPECT_EQ(masterSide_.ApplyManagementPolicy(master_.token, applied, true), ERROR_SUCCESS);
    // Collected last, since the token's side ends only when the Master's closing message has
    // arrived.
    const Asked a = asked.get();
    EXPECT_EQ(a.result, ERROR_SUCCESS);
    return a.state;
  }

  // The type name is the visible trace of a run: tests read it back from the target to see that
  // the policy was written.
  static ManagementPolicy Registering() {
    ManagementPolicy p;
    p.name = "Onboarding";
    p.request.operation = kProgramRegister;
    p.request.applyType = true;
    p.request.typeName = "Remote";
    return p;
  }

  // Returns a copy made under the mutex, so tests can walk the list while the simulator keeps
  // running.
  std::vector<std::vector<uint8_t>> RelayedCommands() {
    std::lock_guard lock(sim_.Relay().mutex);
    return sim_.Relay().commands;
  }

  LoginEnvironment environment_;
  MasterToken master_{0, 0x4C470300, KeyModel::RandomKey()};
  LoginToken target_{1, 0x4C470501};
  TokenId masterId_{}, targetId_{};
  // Declared before the connections: members are destroyed in reverse order, so both connections
  // go while the server still exists.
  ServerSim sim_{SimConfig(SimOpening::kAnswer)};
  NrvConnection masterSide_;
  NrvConnection tokenSide_;
};

// Runs one policy with two uses to its end. The first run must store it again with a count of 1,
// the second must store it empty.
TEST_F(RemoteManagement, APolicyIsAppliedThroughTheRelayAndCountedDown) {
  ManagementPolicy policy = Registering();
  policy.passPhrase = Secret(kPassPhrase);
  policy.maximumUses = 2;
  const ItemId id = Store(policy);

  // The token asks first. Its proof is made from the same phrase the policy carries, so the
  // Master's comparison succeeds.
  auto asked = AskForPolicy(id, kPassPhrase);
  ManagementPolicy applied;
  ASSERT_EQ(WaitForToken(applied), ERROR_SUCCESS);
  EXPECT_TRUE(applied.opened);
  // The policy was sealed without a target; for a registration the first call fills in the waiting
  // token.
  EXPECT_EQ(applied.targetId, targetId_);
  // The id likewise comes from the bytes behind the sealed policy in the reply.
  EXPECT_EQ(applied.id, id);
  ASSERT_EQ(masterSide_.ApplyManagementPolicy(master_.token, applied, true), ERROR_SUCCESS);
  // A finished run closes the policy, so a further call would look for a waiting token again.
  EXPECT_FALSE(applied.opened);
  const Asked a = asked.get();
  EXPECT_EQ(a.result, ERROR_SUCCESS);
  EXPECT_EQ(a.state, kExchangeApplied);
  EXPECT_EQ(a.text, kApplied);

  // The target is now the Master's, with the type the policy set.
  const TokenConfig config = ConfigOn(target_.sim.token());
  // Checked on the card itself, independently of what either side reported.
  EXPECT_EQ(RecordOwner(config.keyRecord3), masterId_);
  EXPECT_EQ(config.typeName, "Remote");
  // Every relayed command passed the token's list (a refused one fails the run).
  EXPECT_GT(RelayedCommands().size(), 2u);
  for (const auto& command : RelayedCommands()) EXPECT_TRUE(RelayCommandAllowed(command)) << ToHex(command);

  // One use left: saved again sealed, with the count down.
  {
    std::lock_guard lock(sim_.Items().mutex);
    ASSERT_FALSE(sim_.Items().saves.empty());
    const testing::SimSave& save = sim_.Items().saves.back();
    EXPECT_EQ(save.id, std::vector<uint8_t>(id.begin(), id.end()));
    // Checks that the save carried a sealed policy at all; its content is opened next.
    ASSERT_TRUE(save.sealed);
    ManagementPolicy reopened;
    ASSERT_EQ(OpenManagementPolicy(master_.token, *save.sealed, reopened, true), ERROR_SUCCESS);
    EXPECT_EQ(reopened.maximumUses, 1u);
    // The stored policy is replaced by hand with the saved one, so the second run begins with the
    // count of 1.
    sim_.Items().policies[id].sealed = *save.sealed;
  }

  // The last use empties the policy on the server.
  target_.sim.token().WithState([](TokenState& s) { s = FactoryToken(0x01, 0x4C470501).CopyContents(); });
  // The target has been given its factory contents again, so the same registration can run on it a
  // second time; the reset makes the card start afresh with them.
  target_.sim.token().Reset();
  auto again = AskForPolicy(id, kPassPhrase);
  ManagementPolicy last;
  ASSERT_EQ(WaitForToken(last), ERROR_SUCCESS);
  ASSERT_EQ(masterSide_.ApplyManagementPolicy(master_.token, last, true), ERROR_SUCCESS);
  EXPECT_EQ(again.get().state, kExchangeApplied);
  std::lock_guard lock(sim_.Items().mutex);
  // Both checks are needed: the field has to be present and empty. A save without it would leave
  // the stored policy as it was.
  ASSERT_TRUE(sim_.Items().saves.back().sealed);
  EXPECT_TRUE(sim_.Items().saves.back().sealed->empty());
}

// Each case is refused in the Master's first call, before a command is relayed. The Master gets an
// error code, while the token's call succeeds and reports the refusal through its state and text.
TEST_F(RemoteManagement, RefusalsReachTheTokensUser) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas cannot capture; the Master's id is passed in for
    // the case that needs it.
    void (*change)(ManagementPolicy&, const TokenId& master);
    const char* passPhrase;
    uint32_t masterResult;
    uint8_t state;
    std::string text;
  } cases[] = {
      {"expired", [](ManagementPolicy& p, const TokenId&) { p.usableUntil = 1000; }, "", ERROR_FILE_NOT_FOUND,
       kRelayRefused, "This management policy has expired and is no longer available."},
      {"for Masters only",
       [](ManagementPolicy& p, const TokenId& master) {
         // The policy names a Master as its target while a user token waits. The role classes
         // differ, and for a modify this gives the "can only be used for" wording.
         p.request.operation = kProgramModify;
         p.targetId = master;
       },
       "", ERROR_GEN_FAILURE, kRelayRefused, "The 'Onboarding' management policy can only be used for Masters."},
      {"no pass phrase", [](ManagementPolicy& p, const TokenId&) { p.passPhrase = Secret(kPassPhrase); }, "",
       ERROR_ACCESS_DENIED, kRelayPassPhraseNeeded,
       "The 'Onboarding' management policy requires that you enter a pass phrase in order to continue."},
      {"wrong pass phrase", [](ManagementPolicy& p, const TokenId&) { p.passPhrase = Secret(kPassPhrase); },
       "river", ERROR_ACCESS_DENIED, kRelayPassPhraseNeeded,
       "The 'Onboarding' management policy requires that you enter a pass phrase in order to continue."},
  };
  // Each case is stored under its own policy id, so none can be served the policy of an earlier
  // one.
  uint8_t serial = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManagementPolicy policy = Registering();
    c.change(policy, masterId_);
    const ItemId id = Store(policy, serial++);
    auto asked = AskForPolicy(id, c.passPhrase);
    ManagementPolicy applied;
    // Also tells the refusals apart: 2 for the expired policy, 31 for the wrong role, access
    // denied for the phrase.
    EXPECT_EQ(WaitForToken(applied), c.masterResult);
    EXPECT_FALSE(applied.opened) << "a refused policy is not left ready to program";
    const Asked a = asked.get();
    // Success here means that the exchange worked; the refusal itself is in the state below.
    EXPECT_EQ(a.result, ERROR_SUCCESS);
    EXPECT_EQ(a.state, c.state);
    EXPECT_EQ(a.text, c.text);
  }
  // No case got as far as the second call, so the card saw no programming command.
  EXPECT_TRUE(RelayedCommands().empty());
  EXPECT_NE(RecordOwner(ConfigOn(target_.sim.token()).keyRecord3), masterId_) << "nothing was programmed";
}

// Covers the ways ReceiveManagementChanges ends without success: nothing waiting, a refusal at the
// second step, and a run that breaks off after commands have been relayed.
TEST_F(RemoteManagement, TheTokenSidesEndings) {
  // Nothing waits: 2 after one request.
  const size_t before = sim_.Received().size();
  EXPECT_EQ(tokenSide_.ReceiveManagementChanges(target_.token), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(sim_.Received().size(), before + 2) << "hello and one exchange";

  // Leaves a change waiting for the target. Unlike Store it appends the policy id itself, in the
  // layout ApplyManagementPolicy splits again. ASSERT_EQ is possible in the lambda because it
  // returns void.
  const auto pend = [&](const ManagementPolicy& policy) {
    std::vector<uint8_t> sealed;
    ASSERT_EQ(SealManagementPolicy(master_.token, policy, sealed), ERROR_SUCCESS);
    sealed.insert(sealed.end(), {kItemIdPolicy, 0, 0, 0, 0, 9});
    std::lock_guard lock(sim_.Relay().mutex);
    sim_.Relay().pendingChanges[Sim(targetId_)] = sealed;
  };

  // Pending changes only for a Master that accepts them; refused at the
  // second step: 18.
  ManagementPolicy expired = Registering();
  // A time of 1000 seconds after the start of 1970 has long passed, so the Master refuses as soon
  // as it has opened the policy.
  expired.usableUntil = 1000;
  pend(expired);
  auto refused = std::async(std::launch::async, [&] { return tokenSide_.ReceiveManagementChanges(target_.token); });
  ManagementPolicy first;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  uint32_t r = ERROR_NO_MORE_FILES;
  bool sawSealedOnlyRefused = false;
  // Works in two phases: a sealed-only call has to be answered with 18 first, then the loop goes
  // on with calls that accept pending changes. The deadline keeps a missing token from hanging the
  // test.
  while (r == ERROR_NO_MORE_FILES && std::chrono::steady_clock::now() < until) {
    if (!sawSealedOnlyRefused) {
      sawSealedOnlyRefused = masterSide_.ApplyManagementPolicy(master_.token, first, true) == ERROR_NO_MORE_FILES;
      continue;
    }
    r = masterSide_.ApplyManagementPolicy(master_.token, first, false);
    if (r == ERROR_NO_MORE_FILES) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(sawSealedOnlyRefused);
  // The Master's code for an expired policy. The token's side sees the same refusal as an ended
  // exchange at its second step, hence the different code below.
  EXPECT_EQ(r, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(refused.get(), ERROR_NO_MORE_FILES);

  // Another token answers the relay than the one expected: -2 before any
  // command after the SELECT, and the token side ends with 31.
  pend(Registering());
  auto failed = std::async(std::launch::async, [&] { return tokenSide_.ReceiveManagementChanges(target_.token); });
  ManagementPolicy wrong;
  r = ERROR_NO_MORE_FILES;
  while (r == ERROR_NO_MORE_FILES) {
    r = masterSide_.ApplyManagementPolicy(master_.token, wrong, false);
    if (r == ERROR_NO_MORE_FILES) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(r, ERROR_SUCCESS);
  // The policy is open and checked; changing the target now makes the programming run expect
  // another token than the one that answers.
  wrong.targetId = masterId_;
  // The run fails with kTokenPcscFailure, which ApplyManagementPolicy turns into "not connected".
  EXPECT_EQ(masterSide_.ApplyManagementPolicy(master_.token, wrong, false), ERROR_NOT_CONNECTED);
  EXPECT_TRUE(wrong.opened) << "kept for another try";
  // The Master's failure text carries kRelayRefused. That state arrives in the middle of the
  // token's command loop and becomes 31 there.
  EXPECT_EQ(failed.get(), ERROR_GEN_FAILURE);
  const auto commands = RelayedCommands();
  ASSERT_FALSE(commands.empty());
  // Byte 1 of an APDU is its instruction; A4 is SELECT, and C0 below is GET RESPONSE.
  EXPECT_EQ(commands[0][1], 0xA4);
  for (const auto& command : commands)
    EXPECT_TRUE(command[1] == 0xA4 || command[1] == 0xC0) << "only the SELECT and its reply: " << ToHex(command);
  {
    std::lock_guard lock(sim_.Relay().mutex);
    ASSERT_FALSE(sim_.Relay().messages.empty());
    EXPECT_EQ(sim_.Relay().messages.back().second, kRelayRefused);
    // It says "this Master" because the wording follows the target id, which was set to the
    // Master's above.
    EXPECT_EQ(sim_.Relay().messages.back().first,
              "There was an error while applying the 'Onboarding' management policy to this Master. Please try "
              "again later.");
  }
}

// Plays a server that sends commands of its own choosing: the test takes the place of the
// programming run and relays them by hand while the token's side waits in its loop.
TEST_F(RemoteManagement, ARelayedCommandOutsideTheListNeverReachesTheCard) {
  ManagementPolicy policy = Registering();
  const ItemId id = Store(policy);
  auto asked = AskForPolicy(id, "");
  ManagementPolicy applied;
  ASSERT_EQ(WaitForToken(applied), ERROR_SUCCESS);
  // Empties the card's log, so the checks below see just what arrives from here on.
  target_.sim.token().ClearLog();
  // RelayTokenMessage leaves locking to its caller. The lock is taken after WaitForToken, whose
  // calls take it themselves.
  BusyLockGuard hold(*masterSide_.sessionLock);
  const std::vector<std::vector<uint8_t>> refused = {
      FromHex("00DB3FFF0A5C035FC5025303414243"),  // PUT DATA
      FromHex("002400800431323334"),              // CHANGE REFERENCE DATA
      FromHex("002000800831323334FFFFFFFF"),      // VERIFY with a PIN
      FromHex("00870B9B047C028100"),              // GENERAL AUTHENTICATE
      // The session channel's record (keyed with the bootstrap key every
      // install holds), and a relayed channel's record with the second
      // record: either would let the server wrap commands of its own. (The
      // token side reads its own session record too, so the card's log
      // cannot tell; the list's 6982 does.)
      FromHex("00E602010962078005000000000700"),
      FromHex("00E602010B620980050000000005820000"),
      FromHex("00E602010B620980050000000006820000"),
  };
  for (const auto& command : refused) {
    uint8_t reply[16];
    // Capacity on the way in, number of copied bytes on the way out; it therefore has to be set
    // again for each command.
    uint32_t length = sizeof reply;
    // A refusal by the list is not a relay failure: the result is kTokenOk and the two status
    // bytes carry the refusal.
    EXPECT_EQ(RelayTokenMessage(masterSide_, command.data(), static_cast<uint32_t>(command.size()), reply, &length),
              kTokenOk);
    EXPECT_EQ(std::vector<uint8_t>(reply, reply + length), (std::vector<uint8_t>{0x69, 0x82})) << ToHex(command);
  }
  // The status alone could have come from the card, so its log is searched as well. A VERIFY
  // counts only with the relayed PIN block, because the instruction alone does not show where it
  // came from.
  for (const TokenSim::CommandRecord& r : target_.sim.token().CommandLog()) {
    EXPECT_TRUE(r.command.ins != 0xDB && r.command.ins != 0x24 && r.command.ins != 0x87) << int(r.command.ins);
    EXPECT_FALSE(r.command.ins == 0x20 && r.command.data == FromHex("31323334FFFFFFFF")) << "the relayed VERIFY";
  }
  // A reply buffer shorter than the answer gets only what fits.
  uint8_t one[1];
  // The SELECT is on the list and answered with more than one byte; the single byte of room must
  // be respected and the length report what was copied.
  uint32_t length = sizeof one;
  const auto select = FromHex("00A4040007A0000001510000");
  EXPECT_EQ(RelayTokenMessage(masterSide_, select.data(), static_cast<uint32_t>(select.size()), one, &length),
            kTokenOk);
  EXPECT_EQ(length, 1u);
  // Without a connection nothing is sent.
  const size_t before = sim_.Received().size();
  // The command has 12 bytes: a header of four, the length byte 07 and seven bytes of data.
  EXPECT_EQ(RelayTokenApdusCallback(nullptr, select.data(), 12, one, &length), kTokenPcscFailure);
  EXPECT_EQ(sim_.Received().size(), before);
  RelayReply ignored;
  // Ends the run. Without a closing message the token's side would go on waiting for commands, and
  // get() below would wait with it.
  ASSERT_EQ(masterSide_.RelayTokenApdus({.text = "Cancelled.", .code = kRelayRefused}, ignored), ERROR_SUCCESS);
  EXPECT_EQ(asked.get().state, kRelayRefused);
}

// Three runs on the same card that build on one another: the modify needs the registration, and
// the clear removes it.
TEST_F(RemoteManagement, ModifyAndClearRunsPassTheTokensList) {
  ASSERT_EQ(RunThroughTheRelay(Registering(), 1), kExchangeApplied);
  ASSERT_EQ(RecordOwner(ConfigOn(target_.sim.token()).keyRecord3), masterId_);

  // A modify policy for user tokens: the registered target takes the new type.
  ManagementPolicy modify = Registering();
  modify.request.operation = kProgramModify;
  // A modify keeps the target sealed in the policy, so it has to be named here; a registration
  // takes the waiting token instead.
  modify.targetId = targetId_;
  // Differs from the registration's "Remote", so finding it on the card shows that the second run
  // wrote something.
  modify.request.typeName = "Changed";
  EXPECT_EQ(RunThroughTheRelay(modify, 2), kExchangeApplied);
  EXPECT_EQ(ConfigOn(target_.sim.token()).typeName, "Changed");

  // Clearing drops the registration.
  ManagementPolicy clear;
  // The policy asks for nothing but the operation; the name is there because the messages quote
  // it.
  clear.name = "Onboarding";
  clear.request.operation = kProgramClear;
  EXPECT_EQ(RunThroughTheRelay(clear, 3), kExchangeApplied);
  const TokenConfig config = ConfigOn(target_.sim.token());
  EXPECT_TRUE(IsNullTokenId(RecordOwner(config.keyRecord3)));
  for (const auto& command : RelayedCommands()) EXPECT_TRUE(RelayCommandAllowed(command)) << ToHex(command);
}

// The same runs on a token that the registration personalised (a PIN and a
// description): its registering Master modifies and clears it.
TEST_F(RemoteManagement, APersonalisedTokenIsModifiedAndClearedThroughTheRelay) {
  // Builds a new policy at each call, so the changes made for the modify do not affect the
  // registration.
  auto personalised = [] {
    ManagementPolicy p = Registering();
    p.request.applyPersonalization = true;
    p.request.description = "Holder";
    // The length is given explicitly: four digits, without the terminating zero.
    p.request.pin.Assign("2468", 4);
    return p;
  };
  ASSERT_EQ(RunThroughTheRelay(personalised(), 1), kExchangeApplied);
  ASSERT_EQ(RecordOwner(ConfigOn(target_.sim.token()).keyRecord3), masterId_);

  // Keeps the personalization fields of the registration, so the run is a modify that sets a PIN
  // and a description as well as the type.
  ManagementPolicy modify = personalised();
  modify.request.operation = kProgramModify;
  modify.targetId = targetId_;
  modify.request.typeName = "Changed";
  EXPECT_EQ(RunThroughTheRelay(modify, 2), kExchangeApplied);
  EXPECT_EQ(ConfigOn(target_.sim.token()).typeName, "Changed");

  ManagementPolicy clear;
  clear.name = "Onboarding";
  clear.request.operation = kProgramClear;
  EXPECT_EQ(RunThroughTheRelay(clear, 3), kExchangeApplied);
  // The null owner shows that the registration is gone, although the token had a PIN and a
  // description of its own.
  EXPECT_TRUE(IsNullTokenId(RecordOwner(ConfigOn(target_.sim.token()).keyRecord3)));
  for (const auto& command : RelayedCommands()) EXPECT_TRUE(RelayCommandAllowed(command)) << ToHex(command);
}

// Programming succeeds and the save afterwards is refused. The run must still count as applied on
// both sides, with the failed save shown to the Master's user.
TEST_F(RemoteManagement, AUseCountThatCannotBeSavedIsReportedNotHidden) {
  std::vector<std::string> shown;
  // The callback is a plain function pointer and cannot capture, so the address of the vector
  // travels in the sink's user data.
  MessageSink sink{reinterpret_cast<uintptr_t>(&shown), [](uintptr_t data, std::string_view text, uint32_t) {
                     reinterpret_cast<std::vector<std::string>*>(data)->emplace_back(text);
                   }};
  masterSide_.messageSink = &sink;
  // Every save of a policy is answered with "access denied"; the relay messages are handled as
  // usual.
  sim_.SetHandler(MSG_SAVE_POLICY, [](testing::SimContext&, std::span<const uint8_t>, testing::SimReply& reply) {
    reply.status = ERROR_ACCESS_DENIED;
  });
  ManagementPolicy policy = Registering();
  // With three uses the count goes to 2, so the policy is sealed again successfully and it is the
  // save that fails.
  policy.maximumUses = 3;
  EXPECT_EQ(RunThroughTheRelay(policy, 1), kExchangeApplied) << "the token has been programmed";
  // One message for the run: a registration has just the one save, and a modify would report its
  // two together.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], "The 'Onboarding' management policy was applied, but its record on the server could not be "
                      "updated.");
  // The sink lives in this function while the connection belongs to the fixture and outlives it,
  // so the pointer is taken back.
  masterSide_.messageSink = nullptr;
}

// A user token must be turned away before anything is sent.
TEST_F(RemoteManagement, OnlyAMasterProgramsRemotely) {
  int relayed = 0;
  ProgramTokenRequest request;
  request.operation = kProgramRegister;
  EXPECT_EQ(target_.token.ProgramRemoteToken(request, TokenId{0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                                             [&](const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
                                               // The callback returns the same code the call is
                                               // expected to give, so the code alone would not show
                                               // who refused; the count of 0 does.
                                               ++relayed;
                                               return kTokenPcscFailure;
                                             }),
            kTokenPcscFailure);
  EXPECT_EQ(relayed, 0);
}

}  // namespace
}  // namespace Norvane
