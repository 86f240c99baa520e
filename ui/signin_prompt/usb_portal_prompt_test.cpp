// The sign-in prompt with simulated tokens in the in-process readers and
// the server simulator, driven by the dialog script.
#include "ui/signin_prompt/usb_portal_prompt.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <thread>

#include "core/net/relay_test_support.h"
#include "core/net/remote_management.h"
#include "core/net/server_messages.h"
#include "core/token/programming/master_token_test_support.h"
#include "platform/busy_lock.h"
#include "platform/win32_errors.h"
#include "testing/dialog-script/dialog_controls.h"
#include "testing/server-sim/server_sim.h"
#include "testing/support/silent_server.h"
#include "ui/controller/controller_flows_test_support.h"
#include "ui/controller/norvane_gui.h"
#include "ui/messages/show_message.h"
#include "ui/signin_prompt/prompt_test_support.h"

namespace Norvane {
namespace {

using namespace test;
using testing::DialogScript;
using A = PromptTestAccess;

constexpr char kUserWord[] = "Norvane";  // a user token's type name

// Runs the prompt against simulated tokens. connection_ and token_ live in the fixture, so they
// outlive each prompt and can be examined once it is gone.
class SignInPrompt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(SetTokenWording("Norvane", "Norvane Token")); }

  // Runs the prompt with `step` inside its modal loop; its end code.
  int Run(uint8_t flags, int32_t filter, bool anyToken, std::function<void(wxDialog&)> step,
          DialogScript* script = nullptr, bool personalizeOffer = true, VaultUrl link = HardwareLink()) {
    // A test that needs to read the message boxes passes its own script; otherwise one lives here
    // until the prompt has ended.
    std::optional<DialogScript> own;
    if (!script) script = &own.emplace();
    // Queued before ShowModal, which does not return until the dialog ends.
    script->Step(std::move(step));
    wxUsbPortalPrompt prompt(nullptr, link, connection_, token_, flags, filter, anyToken);
    // Must come before ShowModal: the timer's first refresh reads the offer.
    prompt.SetPersonalizeOffer(personalizeOffer);
    // The prompt is destroyed on return, so its worker is joined and the connection's cancel check
    // restored before the caller goes on.
    return prompt.ShowModal();
  }
  static VaultUrl HardwareLink() {
    VaultUrl link;
    link.hardwareSession = true;
    return link;
  }

  NrvConnection connection_;
  NrUsbToken token_;
};

TEST_F(SignInPrompt, AWrongRoleCountsAsNoTokenUntilTheRightOneArrives) {
  // The user token sits in the first reader and stays there, so the Master has to be found past a
  // token of the wrong role.
  PromptToken user(0, {.role = 0x01, .serial = 0x4C500010});
  user.Insert();
  PromptToken master(1, {.role = 0x81, .serial = 0x4C500011});
  const int result = Run(0x01, kTokenTypeMasterOrGrandMaster, true, [&](wxDialog& d) {
    // If the status does not appear, EndModal leaves the loop, so the test fails instead of
    // hanging in ShowModal.
    if (!WaitForStatus(d, "Connect a Master or GrandMaster to continue.")) return d.EndModal(0);
    EXPECT_FALSE(A::Ok(d)->IsEnabled());
    TypePin(d, kPromptPin);
    EXPECT_FALSE(A::Ok(d)->IsEnabled()) << "no token: OK stays off";
    EXPECT_EQ(A::TokenLine(d), "") << "no token asked for by name";
    // The prompt is already open: the token change seen by the timer must restart the worker
    // without input from the user.
    master.Insert();
    if (!WaitForStatus(d, kPromptDescription)) return d.EndModal(0);
    EXPECT_TRUE(A::TokenLine(d).EndsWith(FormatTokenId(master.id))) << A::TokenLine(d);
    EXPECT_TRUE(A::Pin(d)->IsEnabled());
    TypePin(d, kPromptPin);
    ASSERT_TRUE(A::Ok(d)->IsEnabled());
    DialogScript::Press(&d, PortalPinPrompt::kOkId);
  });
  EXPECT_EQ(result, kPromptVerified);
  TokenInfo info;
  // The fixture's token must now be bound to the Master, not to the user token in the other
  // reader.
  EXPECT_EQ(token_.GetTokenInfo(info, 0).tokenId, master.id);
}

TEST_F(SignInPrompt, RoleMessagesNameWhatToConnect) {
  struct Case {
    int32_t filter;
    const char* status;
  } cases[] = {
      {kTokenTypeGrandMaster, "Please connect a GrandMaster to continue."},
      {kTokenTypeMaster, "Please connect a Master to continue."},
      {kTokenTypeUser, "Please connect a user Norvane to continue."},
      {kTokenTypeAny, "Please connect a Norvane Token to continue."},
  };
  // No token is inserted, so each filter leads to the waiting state and its own request.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(Run(0x01, c.filter, true, [&](wxDialog& d) {
                if (WaitForStatus(d, c.status)) {
                  EXPECT_FALSE(A::Ok(d)->IsEnabled());
                }
                DialogScript::Press(&d, PortalPinPrompt::kCancelId);
              }),
              kPromptCancelled);
  }
}

TEST_F(SignInPrompt, AnotherTokenOfTheTypeIsNotTheExpectedOne) {
  TokenId expected{};
  {
    PromptToken first(0, {.serial = 0x4C500020});
    first.Insert();
    // With anyToken false the prompt's constructor takes the expected id from this binding, so it
    // has to exist before Run.
    ASSERT_EQ(token_.SelectToken(first.id), kTokenOk);
    // Copied out because first goes at the end of the block, which is what removes the token.
    expected = first.id;
  }  // removed
  PromptToken second(1, {.serial = 0x4C500021});
  second.Insert();
  EXPECT_EQ(Run(0x01, kTokenTypeAny, false, [&](wxDialog& d) {
              if (WaitForStatus(d, "Reconnect the expected Norvane in order to continue.")) {
                EXPECT_FALSE(A::Ok(d)->IsEnabled());
                // The prompt names the token it waits for.
                EXPECT_TRUE(A::TokenLine(d).EndsWith(FormatTokenId(expected))) << A::TokenLine(d);
              }
              d.Close();  // the close box presses Cancel
            }),
            kPromptCancelled);
}

TEST_F(SignInPrompt, SecurityQuestionsAreListedAndTheRightAnswerVerifies) {
  PromptToken t(0, {.questions = {"First pet?", "", "Home town?"}, .answers = {"Rex", "", "Aarhus"}});
  t.Insert();
  EXPECT_EQ(Run(0x05, kTokenTypeAny, true, [&](wxDialog& d) {
              if (!WaitForStatus(d, kPromptDescription)) return d.EndModal(0);
              wxChoice* questions = A::Questions(d);
              // Three entries with a blank in the middle give two rows.
              ASSERT_EQ(questions->GetCount(), 2u);
              EXPECT_EQ(questions->GetString(0), "First pet?");
              EXPECT_EQ(questions->GetString(1), "Home town?");
              EXPECT_TRUE(A::Answer(d)->IsShown());
              TypePin(d, kPromptPin);
              // The PIN alone is not enough while the answer field is shown and empty.
              EXPECT_FALSE(A::Ok(d)->IsEnabled()) << "the answer is asked too";
              // Row 1 stands for question 3. Sending the row number or the next one up would check
              // a different question, and the answer would fail.
              questions->SetSelection(1);
              // Comes after the selection because SetSelection sends no event, while SetValue does
              // and so brings the OK button up to date.
              A::Answer(d)->SetValue("Aarhus");
              ASSERT_TRUE(A::Ok(d)->IsEnabled());
              DialogScript::Press(&d, PortalPinPrompt::kOkId);
            }),
            kPromptVerified);
}

TEST_F(SignInPrompt, WithoutQuestionsOnlyThePinIsAskedUnlessPersonalisationIsLocked) {
  {
    SCOPED_TRACE("not personalised, offer off");
    PromptToken t(0, {.serial = 0x4C500030, .personalised = false});
    t.Insert();
    EXPECT_EQ(Run(0x05, kTokenTypeAny, true, [&](wxDialog& d) {
                // Waits for the placeholder row, which appears once the token has been read with
                // the answer flag set.
                if (!DialogScript::PumpUntil([&] { return A::Questions(d)->GetCount() == 1; })) return d.EndModal(0);
                EXPECT_EQ(A::Questions(d)->GetString(0), "No security questions are available.");
                // The answer bit was cleared from the mask for lack of questions, which hides the
                // field.
                EXPECT_FALSE(A::Answer(d)->IsShown());
                EXPECT_TRUE(A::Pin(d)->IsShown());
                EXPECT_FALSE(A::PersonalizeNow(d)->IsShown());
                TypePin(d, "");  // an empty PIN on a new token
                DialogScript::Press(&d, PortalPinPrompt::kCancelId);
              }, nullptr, false),
              kPromptCancelled);
  }
  {
    SCOPED_TRACE("personalised without questions: locked");
    // Differs from the case above in being personalized: the missing questions now count as a
    // lock, not as something still to be set up.
    PromptToken t(0, {.serial = 0x4C500031});
    t.Insert();
    EXPECT_EQ(Run(0x05, kTokenTypeAny, true, [&](wxDialog& d) {
                if (!WaitForStatus(d, kPromptDescription)) return d.EndModal(0);
                ASSERT_EQ(A::Questions(d)->GetCount(), 1u);
                EXPECT_EQ(A::Questions(d)->GetString(0), "Personalization is locked by the registered Master.");
                // Visible but disabled: the answer is still demanded and cannot be given.
                EXPECT_TRUE(A::Answer(d)->IsShown());
                EXPECT_FALSE(A::Answer(d)->IsEnabled());
                EXPECT_FALSE(A::Questions(d)->IsEnabled());
                TypePin(d, kPromptPin);
                // A correct PIN does not help, because the answer stays empty.
                EXPECT_FALSE(A::Ok(d)->IsEnabled());
                DialogScript::Press(&d, PortalPinPrompt::kCancelId);
              }),
              kPromptCancelled);
  }
}

TEST_F(SignInPrompt, AnUnpersonalisedTokenIsOfferedPersonalisation) {
  PromptToken t(0, {.personalised = false});
  t.Insert();
  EXPECT_EQ(Run(0x01, kTokenTypeAny, true, [&](wxDialog& d) {
              // Waits for the button, not the status text, since showing it is what marks the
              // offer.
              if (!DialogScript::PumpUntil([&] { return A::PersonalizeNow(d)->IsShown(); })) return d.EndModal(0);
              EXPECT_EQ(A::Status(d).utf8_string(), "This Norvane must be personalized in order to continue.");
              EXPECT_FALSE(A::Pin(d)->IsShown());
              // ShowInputs gives the button the focus, as there is no PIN field to type in.
              EXPECT_EQ(testing::dialog_controls::FocusedControl(d), A::PersonalizeNow(d));
              EXPECT_FALSE(A::Ok(d)->IsEnabled());
              DialogScript::Press(&d, PortalPinPrompt::kPersonalizeId);
            }),
            kPromptPersonalize);
}

TEST_F(SignInPrompt, AWrongPinReportsTheTriesLeftAndEmptiesTheFields) {
  // Three tries, of which the wrong PIN below uses one, so the box must report 2.
  PromptToken t(0, {.pinTries = 3});
  t.Insert();
  DialogScript script;
  EXPECT_EQ(Run(0x01, kTokenTypeAny, true, [&](wxDialog& d) {
              if (!WaitForStatus(d, kPromptDescription)) return d.EndModal(0);
              // Queued before OK is pressed: the box opens inside OnOK, and Press cannot go on
              // until it is answered.
              script.AnswerBox();
              TypePin(d, "1111");
              DialogScript::Press(&d, PortalPinPrompt::kOkId);
              ASSERT_EQ(script.Boxes().size(), 1u);
              EXPECT_EQ(script.Boxes()[0].caption, "Verification Failed");
              EXPECT_EQ(script.Boxes()[0].text, "The PIN you specified was incorrect. There are 2 tries remaining.");
              EXPECT_EQ(script.Boxes()[0].icon, wxICON_ERROR);
              // Both fields are emptied after an attempt, and with an empty PIN the OK button has
              // to go off too.
              EXPECT_TRUE(A::Pin(d)->IsEmpty());
              EXPECT_TRUE(A::Answer(d)->IsEmpty());
              EXPECT_FALSE(A::Ok(d)->IsEnabled());
              // A second attempt in the same prompt must work without the token being reinserted.
              TypePin(d, kPromptPin);
              DialogScript::Press(&d, PortalPinPrompt::kOkId);
            }, &script),
            kPromptVerified);
}

TEST_F(SignInPrompt, AnUnsupportedMethodDisablesEverything) {
  // Run requests 0x01, so the unsupported part comes from the token's own demand.
  PromptToken t(0, {.requiredFlags = 0x03});
  t.Insert();
  EXPECT_EQ(Run(0x01, kTokenTypeAny, true, [&](wxDialog& d) {
              if (!WaitForStatus(d, "The required user verification method is not supported by this software."))
                return d.EndModal(0);
              EXPECT_FALSE(A::Pin(d)->IsEnabled());
              EXPECT_FALSE(A::Ok(d)->IsEnabled());
              DialogScript::Press(&d, PortalPinPrompt::kCancelId);
            }),
            kPromptCancelled);
}

TEST_F(SignInPrompt, ApprovalOnOldFirmwareIsNotSupportedButAnOfflineUnlockIsCounted) {
  {
    SCOPED_TRACE("approval demanded");
    // Run requests nothing here: the PIN and the approval are demanded by the token alone.
    PromptToken t(0, {.serial = 0x4C500040, .firmware = kFirmwareWithoutApproval, .requiredFlags = 0x09});
    t.Insert();
    DialogScript script;
    // The firmware is below the approval minimum, so the worker records kApprovalNotPossible
    // without asking a server. The PIN verifies, yet OnOK still refuses because the approval is
    // missing.
    EXPECT_EQ(Run(0x00, kTokenTypeAny, true, [&](wxDialog& d) {
                if (!WaitForStatus(d, kPromptDescription)) return d.EndModal(0);
                script.AnswerBox();
                TypePin(d, kPromptPin);
                DialogScript::Press(&d, PortalPinPrompt::kOkId);
                ASSERT_EQ(script.Boxes().size(), 1u);
                EXPECT_EQ(script.Boxes()[0].text,
                          "There was an error while requesting remote approval from the server. The Norvane does not "
                          "appear to support this feature.");
                EXPECT_EQ(script.Boxes()[0].icon, wxICON_WARNING);
                DialogScript::Press(&d, PortalPinPrompt::kCancelId);
              }, &script),
              kPromptCancelled);
  }
  {
    SCOPED_TRACE("offline unlock");
    // The same firmware with an offline demand: UseOfflineAccess settles it on the token, so the
    // missing server result does not stop the sign-in.
    PromptToken t(0, {.serial = 0x4C500041, .firmware = kFirmwareWithoutApproval, .requiredFlags = 0x11,
                      .offlineUses = 2});
    t.Insert();
    EXPECT_EQ(Run(0x00, kTokenTypeAny, true, [&](wxDialog& d) {
                if (!WaitForStatus(d, kPromptDescription)) return d.EndModal(0);
                TypePin(d, kPromptPin);
                DialogScript::Press(&d, PortalPinPrompt::kOkId);
              }),
              kPromptVerified);
  }
}

// A port with nothing listening.
uint16_t ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the system pick a free one; getsockname then reads which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The socket is closed by now and was never listening, so a connection to the port is refused
  // unless another program takes it in the meantime.
  return ntohs(address.sin_port);
}

TEST_F(SignInPrompt, TheServerApprovesTheToken) {
  testing::ServerSim sim;
  ASSERT_NE(sim.port(), 0);
  // The link has no host, so the worker reaches this server through a temporary connection instead
  // of the fixture's.
  PromptToken t(0, {.requiredFlags = 0x09, .vaultServer = "127.0.0.1:" + std::to_string(sim.port())});
  t.Insert();
  EXPECT_EQ(Run(0x00, kTokenTypeAny, true, [&](wxDialog& d) {
              if (!WaitForStatus(d, kPromptDescription)) return d.EndModal(0);
              TypePin(d, kPromptPin);
              DialogScript::Press(&d, PortalPinPrompt::kOkId);
            }),
            kPromptVerified);
  size_t approvals = 0;
  for (const auto& r : sim.Received())
    if (!r.message.empty() && r.message[0] == MSG_TOKEN_AUTH) ++approvals;
  // Pressing OK uses the result the worker already has; it must not ask the server a second time.
  EXPECT_EQ(approvals, 1u);
}

TEST_F(SignInPrompt, ALostApprovalServerRestartsTheWorker) {
  // The address is well formed but refuses connections, which gives kApprovalUnreachable.
  PromptToken t(0, {.requiredFlags = 0x09, .vaultServer = "127.0.0.1:" + std::to_string(ClosedPort())});
  t.Insert();
  DialogScript script;
  EXPECT_EQ(Run(0x00, kTokenTypeAny, true, [&](wxDialog& d) {
              if (!WaitForStatus(d, kPromptDescription)) return d.EndModal(0);
              script.AnswerBox();
              TypePin(d, kPromptPin);
              DialogScript::Press(&d, PortalPinPrompt::kOkId);
              ASSERT_EQ(script.Boxes().size(), 1u);
              EXPECT_EQ(script.Boxes()[0].text,
                        "There was an error while requesting remote approval from the server. Please check your "
                        "Internet connectivity and try again.");
              EXPECT_EQ(script.Boxes()[0].caption, "Verification Failed");
              EXPECT_NE(dynamic_cast<wxUsbPortalPrompt&>(d).Step(), PromptStep::Idle) << "the worker runs again";
              // Waits for the second pass to show the token again. The result is not needed, since
              // Cancel ends the prompt from a busy worker as well.
              WaitForStatus(d, kPromptDescription);
              DialogScript::Press(&d, PortalPinPrompt::kCancelId);
            }, &script),
            kPromptCancelled);
}

TEST_F(SignInPrompt, TheServersRefusalsNeverVerify) {
  testing::ServerSim sim;
  ASSERT_NE(sim.port(), 0);
  PromptToken t(0, {.requiredFlags = 0x09, .vaultServer = "127.0.0.1:" + std::to_string(sim.port())});
  {
    SCOPED_TRACE("the server blocks the token");
    // Every time: a token change seen during the approval cuts it short and
    // asks again.
    sim.SetHandler(MSG_TOKEN_AUTH, [](testing::SimContext&, std::span<const uint8_t>, testing::SimReply& reply) {
      reply.status = 5;
    });
    t.Insert();
    EXPECT_EQ(Run(0x00, kTokenTypeAny, true, [&](wxDialog& d) {
                if (!WaitForStatus(d, std::string("This ") + kUserWord + " has been blocked and cannot be used."))
                  return d.EndModal(0);
                TypePin(d, kPromptPin);
                // Typing must not turn OK back on while the token is blocked.
                EXPECT_FALSE(A::Ok(d)->IsEnabled());
                EXPECT_FALSE(A::Pin(d)->IsEnabled());
                DialogScript::Press(&d, PortalPinPrompt::kCancelId);
              }),
              kPromptCancelled);
  }
  {
    SCOPED_TRACE("another refusal");
    // Replaces the handler for the same server and the same inserted token. The new prompt's
    // worker asks again and gets a refusal that does not mean blocked.
    sim.SetHandler(MSG_TOKEN_AUTH, [](testing::SimContext&, std::span<const uint8_t>, testing::SimReply& reply) {
      reply.status = 2;
    });
    DialogScript script;
    EXPECT_EQ(Run(0x00, kTokenTypeAny, true, [&](wxDialog& d) {
                // Unlike status 5, this refusal leaves the inputs usable; it comes to light when
                // OK is pressed.
                if (!WaitForStatus(d, kPromptDescription)) return d.EndModal(0);
                script.AnswerBox();
                TypePin(d, kPromptPin);
                DialogScript::Press(&d, PortalPinPrompt::kOkId);
                ASSERT_EQ(script.Boxes().size(), 1u);
                EXPECT_NE(script.Boxes()[0].text.find("Internet connectivity"), std::string::npos);
                // Just an unreachable server sets the step back to Start. This refusal came from a
                // server that answered, so the worker stays idle.
                EXPECT_EQ(dynamic_cast<wxUsbPortalPrompt&>(d).Step(), PromptStep::Idle) << "no new attempt";
                DialogScript::Press(&d, PortalPinPrompt::kCancelId);
              }, &script),
              kPromptCancelled);
  }
}

TEST_F(SignInPrompt, PendingChangesReachTheTokenBeforeItIsShown) {
  using namespace std::chrono_literals;
  testing::ServerSim sim;
  ASSERT_NE(sim.port(), 0);
  constexpr char kMasterPin[] = "9753";
  // A second token in another reader plays the Master; it has its own binding, separate from the
  // token the prompt uses.
  TokenSim::SimulatedTokenOnReader master(1, MasterOfItsOwn(kRoleMaster, 0x00003109, kMasterPin, "Master One"));
  NrUsbToken masterToken;
  ASSERT_NO_FATAL_FAILURE(InsertAndBind(master, masterToken));
  // The Master's PIN is verified before the token is used to seal the registration.
  ASSERT_EQ(masterToken.VerifyPin(Secret(kMasterPin)), kTokenOk);
  const TokenId masterId = IdOf(master.token().Profile());

  // A registration the Master sealed, waiting at the server for a token
  // not yet personalised.
  PromptToken t(0, {.personalised = false});
  const std::vector<uint8_t> sealed = SealedRegistration(masterToken, 9);
  ASSERT_FALSE(sealed.empty());
  {
    // The relay data is shared with the simulator's threads, so it is changed under its lock. The
    // block ends before the connections are made.
    std::lock_guard lock(sim.Relay().mutex);
    sim.Relay().pendingChanges[{t.id[0], t.id[1], t.id[2], t.id[3], t.id[4]}] = sealed;
  }
  NrvConnection masterSide;
  {
    // The session lock is held around Connect, as the prompt's worker does.
    BusyLockGuard hold(*masterSide.sessionLock);
    ASSERT_EQ(masterSide.Connect("127.0.0.1", sim.port(), 5000), ERROR_SUCCESS);
  }
  // The Master waits for the token to connect, then applies the changes.
  auto applied = std::async(std::launch::async, [&] { return ApplyWhenAsked(masterSide, masterToken, false, 60s); });

  // Bound before Run because anyToken is false: the prompt then expects exactly this token.
  ASSERT_NO_FATAL_FAILURE(InsertAndBind(t.sim, token_));
  VaultUrl link;
  link.host = "127.0.0.1";
  link.port = sim.port();
  link.hardwareSession = true;
  EXPECT_EQ(Run(0x01, kTokenTypeAny, false, [&](wxDialog& d) {
              // The long limit covers a full exchange: the worker connects, the Master applies the
              // changes from its own thread, and the token is read again before it is shown.
              if (!WaitForStatus(d, std::string("This ") + kUserWord + " must be personalized in order to continue.", 60s))
                return d.EndModal(0);
              DialogScript::Press(&d, PortalPinPrompt::kCancelId);
            }, nullptr, true, link),
            kPromptCancelled);
  // Waits for the Master's thread, so the checks below see the finished result.
  EXPECT_EQ(applied.get(), ERROR_SUCCESS);
  EXPECT_EQ(RegisteredTo(t.sim.token()), masterId) << "the token shown is the one the Master registered";
  std::lock_guard lock(sim.Relay().mutex);
  EXPECT_TRUE(sim.Relay().pendingChanges.empty()) << "the changes were taken";

}

TEST_F(SignInPrompt, CancelWhileConnectingClosesOnceTheAttemptStops) {
  // Accepts the connection and stays quiet, so the worker remains in ConnectLink until the cancel
  // check stops it.
  const SilentServer silent;
  VaultUrl link;
  link.host = "127.0.0.1";
  link.port = silent.port;
  link.hardwareSession = true;
  PromptToken t(0, {});
  t.Insert();
  EXPECT_EQ(Run(0x01, kTokenTypeAny, true, [&](wxDialog& d) {
              if (!WaitForStatus(d, "Connecting to server 127.0.0.1 ...")) return d.EndModal(0);
              // Proves that the wait can be stopped. The fixture's connection had no check before,
              // which is why null is expected at the end.
              EXPECT_NE(connection_.cancelCheck, nullptr) << "the prompt's check while it exists";
              DialogScript::Press(&d, PortalPinPrompt::kCancelId);
              // Set inside OnCancel, so it can be checked right after the press. The dialog itself
              // ends later, from the timer.
              EXPECT_EQ(A::Status(d), "Closing, please wait ...");
              EXPECT_FALSE(A::Ok(d)->IsEnabled());
              EXPECT_FALSE(A::Cancel(d)->IsEnabled());
            }, nullptr, true, link),
            kPromptCancelled);
  // Run has destroyed the prompt, and its destructor put the previous value back.
  EXPECT_EQ(connection_.cancelCheck, nullptr) << "the previous check is back";
}

// A server text reaches the user through a box on the window thread while
// the worker waits for it: no wait of the window thread may then block.
class ServerTextDuringAWait : public SignInPrompt {
 protected:
  static constexpr char kServerText[] = "Your token is due for renewal.";

  void SetUp() override {
    ASSERT_NE(sim_.port(), 0);
    sim_.SetHandler(MSG_MANAGEMENT_EXCHANGE, [this](testing::SimContext&, std::span<const uint8_t>,
                                                    testing::SimReply& reply) {
      // Runs in the simulator while the prompt's worker waits for the reply, so the delay
      // stretches PendingChanges.
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
      reply.status = 5;
      reply.serverText = kServerText;
    });
    // Server texts that arrive on the connection now go to Show.
    connection_.messageSink = &sink_;
    link_.host = "127.0.0.1";
    link_.port = sim_.port();
    link_.hardwareSession = true;
  }
  // sink_ belongs to this derived fixture and is destroyed before the base's connection_, which
  // must not be left pointing at it.
  void TearDown() override { connection_.messageSink = nullptr; }

  static void Show(uintptr_t entered, std::string_view text, uint32_t code) {
    // Set before ShowMessage, which waits for the box to be answered; the test can thus tell that
    // the worker is about to wait.
    reinterpret_cast<std::atomic<bool>*>(entered)->store(true);
    ShowMessage(0, text, code);
  }

  testing::ServerSim sim_;
  VaultUrl link_;
  std::atomic<int> delayMs_{0};
  std::atomic<bool> sinkEntered_{false};
  MessageSink sink_{reinterpret_cast<uintptr_t>(&sinkEntered_), &Show};
};

TEST_F(ServerTextDuringAWait, OkPressedWhileTheWorkerWaitsForTheBox) {
  // With checks about 10 ms apart, OnOK lets the worker run for about 1 s before it cuts network
  // waits. A reply after 600 ms falls within that time.
  delayMs_ = 600;  // the reply comes while OK waits for the worker
  PromptToken t(0, {});
  t.Insert();
  DialogScript script;
  EXPECT_EQ(Run(0x01, kTokenTypeAny, true, [&](wxDialog& d) {
              auto& prompt = dynamic_cast<wxUsbPortalPrompt&>(d);
              // OK has to be pressed in the middle of the exchange, not before or after it.
              if (!DialogScript::PumpUntil([&] { return prompt.Step() == PromptStep::PendingChanges; }))
                return d.EndModal(0);
              // The box opens while OnOK is waiting, so its answer must be queued before the
              // press.
              script.AnswerBox();
              TypePin(d, kPromptPin);
              DialogScript::Press(&d, PortalPinPrompt::kOkId);
            }, &script, true, link_),
            kPromptVerified);
  // One box means just the server's text: the PIN then verified without a failure message.
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_NE(script.Boxes()[0].text.find(kServerText), std::string::npos) << script.Boxes()[0].text;
}

TEST_F(ServerTextDuringAWait, ThePromptGoesWhileTheWorkerWaitsForTheBox) {
  PromptToken t(0, {});
  t.Insert();
  DialogScript script;
  // Queued ahead because the box opens inside the prompt's destructor, where the test has no
  // chance to act.
  script.AnswerBox();
  {
    // Constructed but not shown: the worker starts in the constructor, so a modal loop is not
    // needed to reach the server text.
    wxUsbPortalPrompt prompt(nullptr, link_, connection_, token_, 0x01, kTokenTypeAny, true);
    // Not served: the worker's box stays pending until the prompt goes.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!sinkEntered_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // From here the end of the block runs the destructor. A plain join there would deadlock, with
    // the worker waiting for the box and this thread for the worker.
    ASSERT_TRUE(sinkEntered_);
  }
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_NE(script.Boxes()[0].text.find(kServerText), std::string::npos);
}

// --- the controller's token and PIN flow ---------------------------------

TEST_F(SignInPrompt, EnsureTokenAndPinMapsThePromptsEndings) {
  PromptToken t(0, {});
  t.Insert();
  // Has its own token, separate from the fixture's, and is kept through all four cases so that the
  // cached PIN carries over.
  NorvaneGui gui;
  {
    SCOPED_TRACE("verified in the prompt");
    DialogScript script;
    script.Step([](wxDialog& d) {
      if (!WaitForStatus(d, kPromptDescription)) return d.EndModal(0);
      TypePin(d, kPromptPin);
      DialogScript::Press(&d, PortalPinPrompt::kOkId);
    });
    EXPECT_EQ(gui.EnsureTokenAndPin(0, kTokenTypeAny, true), 0);
  }
  {
    SCOPED_TRACE("the cached PIN opens the session: no prompt");
    // No step is queued, because a prompt is not expected to open.
    DialogScript script;
    EXPECT_EQ(gui.EnsureTokenAndPin(0, kTokenTypeAny, true), 0);
  }
  // Drops the cached PIN; otherwise the next call would succeed without a prompt to cancel.
  gui.Token().Logout();
  {
    SCOPED_TRACE("cancelled");
    DialogScript script;
    // Pressed without waiting for a status. The worker may still be busy or already idle, and both
    // ways end in kPromptCancelled.
    script.Step([](wxDialog& d) { DialogScript::Press(&d, PortalPinPrompt::kCancelId); });
    EXPECT_EQ(gui.EnsureTokenAndPin(0, kTokenTypeAny, true), 16);
  }
  {
    SCOPED_TRACE("a Master is asked for");
    DialogScript script;
    script.Step([](wxDialog& d) {
      // The inserted token is a user token, so the prompt treats it as absent. Closing the window
      // counts as Cancel and gives 16 again.
      WaitForStatus(d, "Connect a Master or GrandMaster to continue.");
      d.Close();
    });
    EXPECT_EQ(gui.EnsureTokenAndPin(0, kTokenTypeMasterOrGrandMaster, true), 16);
  }
}

TEST_F(SignInPrompt, PersonalizeNowRunsThePersonalisationFlow) {
  PromptToken t(0, {.personalised = false});
  t.Insert();
  NorvaneGui gui;
  int flows = 0;
  ScopedControllerFlows installed(
      [&](ControllerFlows& f) { f.personalize = [&](NorvaneGui&) { return ++flows, 0; }; });
  DialogScript script;
  script.Step([](wxDialog& d) {
    if (!DialogScript::PumpUntil([&] { return A::PersonalizeNow(d)->IsShown(); })) return d.EndModal(0);
    DialogScript::Press(&d, PortalPinPrompt::kPersonalizeId);
  });
  // The flow asks for what it needs itself: no prompt before it.
  EXPECT_EQ(gui.EnsureTokenAndPin(0, kTokenTypeAny, true), 16);
  EXPECT_EQ(flows, 1);
}

}  // namespace
}  // namespace Norvane
