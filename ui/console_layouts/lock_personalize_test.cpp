// The personalisation lock's checks and what it writes into the policy;
// the duplicate chooser's ticks and clicks.
#include "ui/console_layouts/lock_personalize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/token/codec/text.h"
#include "testing/dialog-script/dialog_script.h"

namespace Norvane {
namespace {

using testing::DialogScript;

// The using declarations make the layout's protected controls public, so a test can fill the
// fields and read them back directly. With a null parent the dialog stands without a frame.
struct LockDialog : wxLockPersonalize {
  explicit LockDialog(ManagementPolicy& policy) : wxLockPersonalize(nullptr, policy) {}
  using LockPersonalize::descriptionText_, LockPersonalize::newPinText_, LockPersonalize::noteText_,
      LockPersonalize::verifyText_;
};

struct Selector : wxDuplicateSelect {
  explicit Selector(const std::vector<TokenId>& tokens) : wxDuplicateSelect(nullptr, tokens) {}
  using DuplicateSelector::tokenList_;
};

class ConsoleChoosers : public ::testing::Test {
 protected:
  // Runs once before the tests of the suite. The wording has to be in place before a dialog is
  // built, as the tests compare worded titles such as "Lock Norvane Personalization".
  static void SetUpTestSuite() { ASSERT_TRUE(SetTokenWording("Norvane", "Norvane Token")); }
};

TEST_F(ConsoleChoosers, LockChecksInOrderThenTheLockIsWritten) {
  struct Case {
    const char* description;
    const char* pin;
    const char* verify;
    const char* caption;
    const char* text;
  };
  // Each row breaks one rule and passes those tested before it, which pins the order of the
  // checks. The fourth row has an empty PIN but a filled verify field: that counts as too short,
  // not as missing. The last has two PINs of five characters, so only the comparison can refuse
  // it.
  const std::vector<Case> cases = {
      {"", "1234", "1234", "Invalid Description", "A description must be specified to continue."},
      {"Front desk", "", "", "Invalid PIN", "A PIN must be specified to continue."},
      {"Front desk", "123", "123", "Invalid PIN", "The PIN must be at least four characters long."},
      {"Front desk", "", "1234", "Invalid PIN", "The PIN must be at least four characters long."},
      {"Front desk", "12345", "12346", "Invalid PIN", "The PINs do not match."},
  };
  ManagementPolicy policy;
  LockDialog dialog(policy);
  EXPECT_EQ(dialog.GetTitle(), "Lock Norvane Personalization");
  EXPECT_TRUE(dialog.noteText_->GetLabel().StartsWith("Personalizing this Norvane here will lock"));
  DialogScript script;
  // The step is queued before ShowModal, because that call does not return until the dialog ends.
  script.Step([&](wxDialog& d) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      dialog.descriptionText_->ChangeValue(c.description);
      dialog.newPinText_->ChangeValue(c.pin);
      dialog.verifyText_->ChangeValue(c.verify);
      // The answer is prepared before the press, since the warning comes up while the press is
      // still being handled.
      script.AnswerBox();
      DialogScript::Press(&d, wxID_OK);
      // A refused OK must leave the dialog open, otherwise the next row would press a button on an
      // ended dialog.
      ASSERT_TRUE(d.IsModal());
      EXPECT_EQ(script.Boxes().back().caption, c.caption);
      EXPECT_EQ(script.Boxes().back().text, c.text);
    }
    // Five refusals must not have touched the policy. The description field still holds "Front
    // desk" from the last row, so two matching PINs are enough for the next OK.
    EXPECT_FALSE(policy.request.applyPersonalization);
    dialog.newPinText_->ChangeValue("12345678");
    dialog.verifyText_->ChangeValue("12345678");
    DialogScript::Press(&d, wxID_OK);
  });
  EXPECT_EQ(dialog.ShowModal(), wxID_OK);
  // One box per refused row and none for the accepted press.
  EXPECT_EQ(script.Boxes().size(), cases.size());
  EXPECT_TRUE(policy.request.applyPersonalization);
  EXPECT_EQ(policy.request.description, "Front desk");
  EXPECT_EQ(policy.request.pin.view(), "12345678");

  // Opened again on that policy: the lock is shown, PIN included.
  LockDialog again(policy);
  EXPECT_EQ(again.descriptionText_->GetValue(), "Front desk");
  EXPECT_EQ(again.newPinText_->GetValue(), "12345678");
  EXPECT_EQ(again.verifyText_->GetValue(), "12345678");
}

TEST_F(ConsoleChoosers, DuplicatesListedTickedAndToggledByTheirNames) {
  const std::vector<TokenId> tokens = {{0x01, 0x00, 0x00, 0x10, 0x01}, {0x81, 0x0A, 0x0B, 0x0C, 0x0D}};
  Selector selector(tokens);
  EXPECT_EQ(selector.GetTitle(), "Select Duplicate Norvanes");
  ASSERT_EQ(selector.tokenList_->GetCount(), 2u);
  EXPECT_EQ(selector.tokenList_->GetString(1), "81-0A-0B-0C-0D");
  EXPECT_EQ(selector.Ticked(), tokens);

  DialogScript script;
  script.Step([&](wxDialog& d) {
    wxCheckListBox* list = selector.tokenList_;
    // Pending painting is done before the click is aimed at a pixel position.
    list->Update();
    // Eight units below the top edge lies within the first row, so the clicks concern index 0.
    const int rowY = list->FromDIP(8);
    auto click = [&](int x) {
      wxMouseEvent event(wxEVT_LEFT_DOWN);
      event.SetPosition({x, rowY});
      event.SetEventObject(list);
      list->GetEventHandler()->ProcessEvent(event);
    };
    click(list->FromDIP(60));  // on the name: toggled once
    EXPECT_FALSE(list->IsChecked(0));
    click(list->FromDIP(2));  // on the box: left to the list
    EXPECT_FALSE(list->IsChecked(0));
    DialogScript::Press(&d, wxID_OK);
  });
  EXPECT_EQ(selector.ShowModal(), wxID_OK);
  // Row 0 was unticked by the click on its name, so the second token alone is left.
  EXPECT_EQ(selector.Ticked(), std::vector<TokenId>{tokens[1]});
}

}  // namespace
}  // namespace Norvane
