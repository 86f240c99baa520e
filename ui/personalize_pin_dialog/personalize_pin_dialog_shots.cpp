// Pictures of every page of the PIN personalisation dialog.
#include <gtest/gtest.h>
#include <wx/gauge.h>
#include <wx/textctrl.h>

#include <cstdlib>
#include <filesystem>

#include "platform/registry.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/dialog-script/shots.h"
#include "ui/personalize_pin_dialog/personalize_pin_dialog.h"
#include "ui/policy/policy_values.h"

namespace Norvane {
namespace {

using Dlg = CPersonalizePinDlg;
using testing::DialogScript;

// One flag drives both personalized and noQuestions: false gives the blank token of the first-PIN
// page, true the token of the PIN-change page. The tokenId is fixed so that the pictures stay
// comparable between runs.
TokenInfo Info(bool personalized, const std::string& description) {
  TokenInfo info;
  info.valid = true;
  info.tokenId = {0x01, 0x00, 0x00, 0x31, 0x07};
  info.personalized = personalized;
  info.description = description;
  info.noQuestions = personalized;
  return info;
}

// id must name a text box of d. wxTextEntry is a separate base of the text control, so it takes a
// dynamic_cast to reach it from the window. ChangeValue sets the text without sending a text
// event.
void Type(wxDialog& d, int id, const char* text) {
  dynamic_cast<wxTextEntry*>(d.FindWindow(id))->ChangeValue(wxString::FromUTF8(text));
}

// prepare runs while the dialog is modal, so it can fill boxes or switch pages before the picture.
// RunModal returns only after the shot's callback has ended the dialog, which keeps the captured
// references alive.
void Shoot(Dlg& dialog, const std::string& name, std::function<void(wxDialog&)> prepare = {}) {
  DialogScript script;
  script.Step([&, name, prepare](wxDialog& d) {
    if (prepare) prepare(d);
    testing::ShootLater(&d, "personalize-pin", name, [&d] { d.EndModal(wxID_CANCEL); });
  });
  EXPECT_EQ(dialog.RunModal(nullptr), kResultCancel);
}

class PersonalizePinShots : public ::testing::Test {
 protected:
  // The process id in the path gives parallel runs separate registry roots. The former variable is
  // kept so that TearDown can put it back or unset it.
  void SetUp() override {
    if (const char* old = std::getenv("NORVANE_REGISTRY_ROOT")) saved_ = old;
    root_ = std::filesystem::temp_directory_path() / ("norvane-pin-shots-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    ::setenv("NORVANE_REGISTRY_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    if (saved_) ::setenv("NORVANE_REGISTRY_ROOT", saved_->c_str(), 1);
    else ::unsetenv("NORVANE_REGISTRY_ROOT");
  }
  // An empty text selects the number: Policy(name, u"", 12) stores the DWORD 12, while a text is
  // stored as a string and the number is ignored.
  void Policy(std::u16string_view name, std::u16string_view text, uint32_t number = 0) {
    registry::RegKey key;
    ASSERT_EQ(registry::RegKey::Create(registry::Hive::LocalMachine, kPolicyKey, registry::Access::Write, key), 0u);
    if (text.empty()) ASSERT_EQ(key.SetDword(name, number), 0u);
    else ASSERT_EQ(key.SetString(name, text), 0u);
  }
  std::filesystem::path root_;
  std::optional<std::string> saved_;
};

TEST_F(PersonalizePinShots, FirstPin) {
  Dlg dialog(Info(false, ""), nullptr, false);
  Shoot(dialog, "01-first-pin", [](wxDialog& d) { Type(d, Dlg::kNameBox, "Dana Reyes"); });
}

TEST_F(PersonalizePinShots, ChangePin) {
  Dlg dialog(Info(true, "Dana Reyes"), nullptr, false);
  Shoot(dialog, "02-change-pin", [](wxDialog& d) { Type(d, Dlg::kOldPinBox, "1357"); });
}

TEST_F(PersonalizePinShots, PinRules) {
  Policy(kPolicyPinComplexityMessage,
         u"Your PIN must be 6 to 8 characters long.\\nUse upper and lower case letters, digits and at least one "
         u"special character.");
  Policy(kPolicyPinMaxLength, u"", 12);
  Dlg dialog(Info(false, "Dana Reyes"), nullptr, false);
  Shoot(dialog, "03-pin-rules", [](wxDialog& d) {
    static_cast<TextControl*>(d.FindWindow(Dlg::kComplexityLink))->ActivateLink(0, false);
  });
}

TEST_F(PersonalizePinShots, Progress) {
  Dlg dialog(Info(false, "Dana Reyes"), nullptr, false);
  // No worker runs here. The page is switched by hand and the gauge set to a fixed 350, so the
  // picture doesn't depend on timing.
  Shoot(dialog, "04-progress", [&](wxDialog& d) {
    dialog.ShowProgressPage();
    static_cast<wxGauge*>(d.FindWindow(Dlg::kProgressBar))->SetValue(350);
  });
}

TEST_F(PersonalizePinShots, Account) {
  Dlg dialog(Info(false, "Dana Reyes"), nullptr, false);
  Shoot(dialog, "05-account", [&](wxDialog& d) {
    dialog.ShowAccountPage();
    Type(d, Dlg::kEmailBox, "dana.reyes@example.test");
    Type(d, Dlg::kCountryCodeBox, "+44");
  });
}

}  // namespace
}  // namespace Norvane
