// The Master operations flow: its loop over the menu and the dialogs with
// recording stand-ins in the dialogs' places, then each real dialog once.
#include "ui/admin_flows/master_flow.h"

#include <deque>
#include <utility>
#include <vector>

#include "ui/admin_flows/admin_flows_test_support.h"
#include "ui/admin_frame/admin_layout.h"
#include "ui/master_dialogs/clear_token.h"
#include "ui/master_dialogs/create_groups.h"
#include "ui/master_dialogs/duplicate_token.h"
#include "ui/master_dialogs/modify_certificates.h"
#include "ui/master_dialogs/modify_token.h"
#include "ui/master_dialogs/register_token.h"
#include "ui/signin_prompt/portal_pin_prompt.h"

namespace Norvane {
namespace {

using testing::DialogScript;

constexpr char kPin[] = "1357";
constexpr char kAnswer[] = "Rexx";
constexpr uint32_t kMasterSerial = 0x4D460001;

// One call of the credential step. The defaulted comparison lets a test compare whole call lists
// at once.
struct Ensured {
  uint8_t flags;
  int32_t filter;
  bool anyToken;
  bool operator==(const Ensured&) const = default;
};

// Stand-ins that record what the flow asks and answer from a queue.
struct Recorder {
  std::vector<Ensured> ensured;
  std::vector<int> opened;  // actions, in order
  std::deque<int> ends;     // the dialogs' end codes
  // Used only when the real step is not run; a nonzero value ends the flow before a dialog opens.
  int ensureResult = 0;
  NrUsbToken* session = nullptr;

  // The callables keep a pointer to this recorder, so it must outlive the parts. With realEnsure
  // the call is recorded first and then passed on to the controller, which may show its own
  // prompt.
  MasterFlowParts Parts(bool realEnsure = false) {
    MasterFlowParts parts;
    for (int action = 0; action < kMasterActions; ++action)
      parts.dialogs[action] = [this, action](wxWindow*, NrUsbToken* token) {
        opened.push_back(action);
        session = token;
        // An unplanned extra dialog gets Cancel, so a flow that loops too often still ends and the
        // surplus shows up in opened. The cast gives both returns the type int, which the lambda's
        // deduced return type requires.
        if (ends.empty()) return static_cast<int>(kEndCancel);
        const int end = ends.front();
        ends.pop_front();
        return end;
      };
    parts.ensureTokenAndPin = [this, realEnsure](NorvaneGui& gui, uint8_t flags, int32_t filter, bool any) {
      ensured.push_back({flags, filter, any});
      return realEnsure ? gui.EnsureTokenAndPin(flags, filter, any) : ensureResult;
    };
    return parts;
  }
};

// Presses the menu's button of `action`.
void Choose(DialogScript& script, int action) {
  // The step runs later, when the menu is shown, so the action is captured by value. The cast to a
  // reference throws if another dialog appears in the menu's place.
  script.Step([action](wxDialog& d) {
    auto& menu = dynamic_cast<wxMasterMenu&>(d);
    DialogScript::Press(&menu, menu.actionButtons_[action]->GetId());
  });
}

class MasterFlow : public AdminFlowsFixture {
 protected:
  // The Master in reader 0, bound, its PIN and answer cached as after an
  // earlier sign-in.
  void MasterSignedIn() {
    // Table tests call this once per case, but the token is plugged in only the first time; later
    // calls just connect and verify again, since the flow before them logged out.
    if (tokens_.empty()) {
      TokenSim::TokenState s = test::MasterOfItsOwn(0x81, kMasterSerial, kPin, "Master One");
      test::SetObject(s, kTagQuestion1, test::Text("First pet?"));
      test::SetReference(s, AnswerReference(s.profile.firmware, 1), test::Secret(kAnswer));
      Plug(0, std::move(s));
    }
    ASSERT_EQ(gui_.Token().Connect(kTokenTypeMasterOrGrandMaster), kTokenOk);
    ASSERT_EQ(gui_.Token().VerifyPin(test::Secret(kPin)), kTokenOk);
    ASSERT_EQ(gui_.Token().VerifySecurityAnswer(test::Secret(kAnswer), 1), kTokenOk);
    // Proves that something is cached, so that a later LoggedOut() check says something about the
    // flow.
    ASSERT_FALSE(LoggedOut());
  }
};

// No token is plugged in and the real credential step runs, so the script's order, menu first and
// prompt second, is the order under test.
TEST_F(MasterFlow, WithoutATokenTheMenuComesFirstAndThePromptAfterAChoice) {
  Recorder r;
  DialogScript script;
  Choose(script, kActionDuplicate);
  script.Step([](wxDialog& d) {
    EXPECT_NE(dynamic_cast<PortalPinPrompt*>(&d), nullptr) << "the sign-in prompt";
    DialogScript::Press(&d, PortalPinPrompt::kCancelId);
  });
  RunMasterFlow(gui_, kActionNone, r.Parts(true));
  EXPECT_TRUE(script.Done());
  EXPECT_EQ(r.ensured, (std::vector<Ensured>{{kSessionPin, kTokenTypeMasterOrGrandMaster, true}}));
  EXPECT_TRUE(r.opened.empty()) << "no dialog after the prompt was left";
}

TEST_F(MasterFlow, CancellingTheMenuLogsOutWithoutAsking) {
  MasterSignedIn();
  Recorder r;
  DialogScript script;
  script.Step([](wxDialog& d) { d.Close(); });
  RunMasterFlow(gui_, kActionNone, r.Parts());
  // The menu was left before an action was known, so the credential step must not have been
  // reached.
  EXPECT_TRUE(r.ensured.empty());
  EXPECT_TRUE(LoggedOut());
}

// Each row gives the starting action and the queued end codes, then what must follow. In the row
// that goes back to the menu, action 2 opens and ends with kEndToMenu, the menu then yields Clear,
// and action 3 opens and is cancelled: opened is {2, 3} and the PIN was ensured twice.
TEST_F(MasterFlow, TheDialogsEndCodesLeadTheLoop) {
  const Ensured pin{kSessionPin, kTokenTypeMasterOrGrandMaster, true};
  const Ensured pinAndAnswers{kSessionPin | kSessionAnswer, kTokenTypeMasterOrGrandMaster, true};
  const struct {
    const char* name;
    int32_t action;
    std::vector<int> ends;
    std::vector<int> menuChoices;  // the menu shown once for each
    std::vector<int> opened;
    std::vector<Ensured> ensured;
  } cases[] = {
      {"register, OK", kActionRegister, {kEndOk}, {}, {0}, {pin}},
      {"group list asks PIN and answers, OK ends logged out", kActionCreateGroups, {kEndOk}, {}, {4}, {pinAndAnswers}},
      {"group list, Cancel", kActionCreateGroups, {kEndCancel}, {}, {4}, {pinAndAnswers}},
      {"reopen: a fresh instance after ensuring again", kActionDuplicate, {kEndReopen, kEndCancel}, {}, {1, 1},
       {pin, pin}},
      {"back to the menu even from a fixed action", kActionModify, {kEndToMenu, kEndCancel}, {kActionClear}, {2, 3},
       {pin, pin}},
      {"menu, then the group list's answers asked", kActionNone, {kEndOk}, {kActionCreateGroups}, {4},
       {pinAndAnswers}},
      {"certificates, another code ends", kActionCertificates, {1234}, {}, {5}, {pin}},
      {"action 6 asks and ends", 6, {}, {}, {}, {pin}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MasterSignedIn();
    Recorder r;
    r.ends.assign(c.ends.begin(), c.ends.end());
    DialogScript script;
    for (int choice : c.menuChoices) Choose(script, choice);
    RunMasterFlow(gui_, c.action, r.Parts());
    // Fails if the menu was shown fewer times than the row has menu choices.
    EXPECT_TRUE(script.Done());
    EXPECT_EQ(r.opened, c.opened);
    EXPECT_EQ(r.ensured, c.ensured);
    // The row for action 6 opens nothing, so its recorded session stays null and is not compared.
    if (!r.opened.empty()) {
      EXPECT_EQ(r.session, &gui_.Token()) << "the controller's session";
    }
    EXPECT_TRUE(LoggedOut());
  }
}

TEST_F(MasterFlow, AFailedSignInEndsLoggedOut) {
  MasterSignedIn();
  Recorder r;
  r.ensureResult = 16;
  RunMasterFlow(gui_, kActionClear, r.Parts());
  EXPECT_TRUE(r.opened.empty());
  EXPECT_TRUE(LoggedOut());
}

// Each of the system's dialogs opens on the Master's session; Cancel ends
// the flow.
TEST_F(MasterFlow, EachActionOpensItsDialog) {
  const struct {
    int32_t action;
    bool (*is)(wxDialog&);
  } cases[] = {
      {kActionRegister, [](wxDialog& d) { return dynamic_cast<wxRegisterToken*>(&d) != nullptr; }},
      {kActionDuplicate, [](wxDialog& d) { return dynamic_cast<wxDuplicateToken*>(&d) != nullptr; }},
      {kActionModify, [](wxDialog& d) { return dynamic_cast<wxModifyToken*>(&d) != nullptr; }},
      {kActionClear, [](wxDialog& d) { return dynamic_cast<wxClearToken*>(&d) != nullptr; }},
      {kActionCreateGroups, [](wxDialog& d) { return dynamic_cast<wxCreateGroups*>(&d) != nullptr; }},
      {kActionCertificates, [](wxDialog& d) { return dynamic_cast<wxModifyCertificates*>(&d) != nullptr; }},
  };
  // These parts include the controller's real credential step. The script has a step only for the
  // action's dialog, so the sign-in cached beforehand must satisfy that step without a prompt.
  const MasterFlowParts parts = ProductMasterFlowParts();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    MasterSignedIn();
    DialogScript script;
    // Starts as false, so a dialog that never appears fails the test as well as a wrong one.
    bool right = false;
    script.Step([&](wxDialog& d) {
      right = c.is(d);
      d.EndModal(kEndCancel);
    });
    RunMasterFlow(gui_, c.action, parts);
    EXPECT_TRUE(script.Done());
    EXPECT_TRUE(right);
    EXPECT_TRUE(LoggedOut());
  }
}

}  // namespace
}  // namespace Norvane
