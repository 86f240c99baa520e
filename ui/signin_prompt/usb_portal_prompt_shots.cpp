// Pictures of the sign-in prompt in each of its states.
#include <gtest/gtest.h>

#include "testing/dialog-script/shots.h"
#include "testing/support/silent_server.h"
#include "ui/signin_prompt/prompt_test_support.h"

namespace Norvane {
namespace {

using namespace test;
using testing::DialogScript;
using A = PromptTestAccess;

// The host stays empty, so the worker skips connecting, and hardwareSession suppresses the
// soft-token offer.
VaultUrl HardwareLink() {
  VaultUrl link;
  link.hardwareSession = true;
  return link;
}

// Shows the prompt, waits until `ready` holds, takes the picture and cancels.
void Shoot(const char* step, uint8_t flags, int32_t filter, std::function<bool(wxDialog&)> ready,
           bool personalizeOffer = true, VaultUrl link = HardwareLink()) {
  ASSERT_TRUE(SetTokenWording("Norvane", "Norvane Token"));
  NrvConnection connection;
  NrUsbToken token;
  DialogScript script;
  script.Step([&](wxDialog& d) {
    // The result is ignored: after 10 s the picture is taken of whatever is on screen.
    DialogScript::PumpUntil([&] { return ready(d); }, std::chrono::seconds(10));
    // Ends the loop directly instead of pressing Cancel, which also works in the closing state,
    // where that button is disabled.
    testing::ShootLater(&d, "signin-prompt", step, [&d] { d.EndModal(kPromptCancelled); });
  });
  wxUsbPortalPrompt prompt(nullptr, link, connection, token, flags, filter, true);
  // Safe after construction although the worker already runs, because the offer is read on the
  // window thread.
  prompt.SetPersonalizeOffer(personalizeOffer);
  prompt.ShowModal();
}

bool StatusIs(wxDialog& d, const char* text) { return A::Status(d).utf8_string() == text; }

TEST(SignInPromptShots, NoToken) {
  Shoot("no-token", 0x01, kTokenTypeMasterOrGrandMaster,
        [](wxDialog& d) { return StatusIs(d, "Connect a Master or GrandMaster to continue."); });
}

TEST(SignInPromptShots, Pin) {
  PromptToken t(0, {});
  t.Insert();
  Shoot("pin", 0x01, kTokenTypeAny, [](wxDialog& d) {
    // PumpUntil stops at the first true, so the PIN is typed once.
    if (!StatusIs(d, kPromptDescription)) return false;
    TypePin(d, kPromptPin);
    return true;
  });
}

TEST(SignInPromptShots, PinAndQuestion) {
  // The blank second question is left out of the list, which then shows two rows.
  PromptToken t(0, {.questions = {"What was the name of your first pet?", "", "In which town were you born?"},
                    .answers = {"Rex", "", "Aarhus"}});
  t.Insert();
  Shoot("pin-and-question", 0x05, kTokenTypeAny, [](wxDialog& d) { return StatusIs(d, kPromptDescription); });
}

TEST(SignInPromptShots, PersonalisationLocked) {
  // Personalized but without questions, so the answer controls are visible and disabled.
  PromptToken t(0, {});
  t.Insert();
  Shoot("locked", 0x05, kTokenTypeAny, [](wxDialog& d) { return StatusIs(d, kPromptDescription); });
}

TEST(SignInPromptShots, PersonalizeNow) {
  PromptToken t(0, {.personalised = false});
  t.Insert();
  Shoot("personalize-now", 0x01, kTokenTypeAny, [](wxDialog& d) { return A::PersonalizeNow(d)->IsShown(); });
}

TEST(SignInPromptShots, Unsupported) {
  // The token adds 0x03 to the requested 0x01, and it is the combined 0x03 that is unsupported.
  PromptToken t(0, {.requiredFlags = 0x03});
  t.Insert();
  Shoot("unsupported", 0x01, kTokenTypeAny, [](wxDialog& d) {
    return StatusIs(d, "The required user verification method is not supported by this software.");
  });
}

// Cancel while the link's server keeps the connection waiting: the prompt
// stays until the attempt gives up.
TEST(SignInPromptShots, Closing) {
  const test::SilentServer silent;
  VaultUrl link = HardwareLink();
  link.host = "127.0.0.1";
  link.port = silent.port;
  PromptToken t(0, {});
  t.Insert();
  // The condition is polled repeatedly; this flag keeps Cancel from being pressed more than once.
  bool pressed = false;
  Shoot("closing", 0x01, kTokenTypeAny, [&](wxDialog& d) {
    if (!pressed && StatusIs(d, "Connecting to server 127.0.0.1 ...")) {
      DialogScript::Press(&d, PortalPinPrompt::kCancelId);
      pressed = true;
    }
    // OnCancel sets this text at once, while the worker is still busy with the connection.
    return StatusIs(d, "Closing, please wait ...");
  }, true, link);
}

}  // namespace
}  // namespace Norvane
