// The console layouts: their controls and initial states, every connected
// event reaching a subclass's override in the order of connection, the
// stock buttons ending the dialogs without one, and the logic-class
// members built here (item sheet OK and Apply, the policy's change flag,
// the remote dialogs' worker stops).
#include <gtest/gtest.h>
#include <wx/datectrl.h>
#include <wx/dateevt.h>
#include <wx/spinctrl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/token/codec/text.h"
#include "testing/dialog-script/dialog_script.h"
#include "ui/console_layouts/change_soft_token.h"
#include "ui/console_layouts/item_properties.h"
#include "ui/console_layouts/log_layouts.h"
#include "ui/console_layouts/policy_properties.h"
#include "ui/console_layouts/remote_dialogs.h"
#include "ui/console_layouts/remote_layouts.h"
#include "ui/console_layouts/soft_token_layouts.h"
#include "ui/console_layouts/vault_properties.h"
#include "ui/controller/norvane_gui.h"
#include "ui/frame/message_box.h"

namespace Norvane {
namespace {

using testing::DialogScript;
using Calls = std::vector<std::string>;

// One connected event, sent to the control as wx would send it.
void Fire(wxWindow* control, wxEventType type) {
  // The event's class has to match its type, because wx hands the object to the handler as the
  // class that belongs to the type. A plain command event sent as a date or list event would be
  // read as something it is not.
  std::unique_ptr<wxEvent> event;
  if (type == wxEVT_SPINCTRL) {
    event = std::make_unique<wxSpinEvent>(type, control->GetId());
  } else if (type == wxEVT_DATE_CHANGED) {
    // A date event takes the control itself where the others take an id, and it needs a valid
    // date.
    event = std::make_unique<wxDateEvent>(control, wxDateTime::Today(), type);
  } else if (type == wxEVT_LEFT_DOWN) {
    event = std::make_unique<wxMouseEvent>(type);
  } else if (type == wxEVT_CHAR) {
    // The key code is a member of wxKeyEvent, so it is set through the typed pointer before
    // ownership moves to the base pointer.
    auto key = std::make_unique<wxKeyEvent>(type);
    key->m_keyCode = 'a';
    event = std::move(key);
  } else if (type == wxEVT_LIST_ITEM_ACTIVATED || type == wxEVT_LIST_COL_CLICK) {
    event = std::make_unique<wxListEvent>(type, control->GetId());
  } else {
    // The remaining types used here, such as button, text, choice, check box and check list
    // events, are all plain command events.
    event = std::make_unique<wxCommandEvent>(type, control->GetId());
  }
  event->SetEventObject(control);
  // The event is processed before this call returns, so a recorder's list can be read straight
  // afterwards. Command events climb from the control to its parents. Mouse and key events do not,
  // so those reach an override only if the layout connected them on the control itself.
  control->GetEventHandler()->ProcessEvent(*event);
}

// Takes the control and not an id, so it also works for buttons that have no stock id to press by.
void Click(wxWindow* button) { Fire(button, wxEVT_BUTTON); }

// One row of an expectation: the control, the event to send it, and the exact text the recorder's
// override stores when it is reached.
struct Connection {
  wxWindow* control;
  wxEventType type;
  const char* handler;
};

// Every connection fired in order reaches the override of its handler.
void ExpectEachReachesItsOverride(const std::vector<Connection>& connections, const Calls& calls) {
  Calls expected;
  // `calls` refers to the recorder's own list and grows while the events are sent. Comparing once
  // at the end catches a missing call, a wrong handler and a handler that runs twice, because each
  // of them shifts or lengthens the list.
  for (const Connection& c : connections) {
    Fire(c.control, c.type);
    expected.push_back(c.handler);
  }
  EXPECT_EQ(calls, expected);
}

bool Password(wxTextCtrl* field) { return field->HasFlag(wxTE_PASSWORD); }

// The field takes `limit` characters and refuses one more.
bool TakesAtMost(wxTextCtrl* field, size_t limit) {
  // The limit is tested from both sides. For a limit of 8, eight characters must all be kept,
  // which rules out a smaller limit; then one more is appended and the length must still be 8,
  // which rules out a larger one.
  field->ChangeValue(wxString('7', limit));
  const bool full = field->GetValue().length() == limit;
  field->AppendText("8");
  const bool refused = field->GetValue().length() == limit;
  // The field is left empty, so any check of its initial text has to come before this call.
  field->ChangeValue(wxEmptyString);
  return full && refused;
}

// The dialog's style, without the tab traversal wx adds to every dialog.
long Style(const wxDialog& d) { return d.GetWindowStyleFlag() & ~wxTAB_TRAVERSAL; }

bool NoColumns(wxListCtrl* list, long style) {
  // Only the report and single-selection bits are compared, so other style bits do not matter.
  // Passing wxLC_REPORT alone therefore demands a list with multiple selection.
  return list->GetColumnCount() == 0 && (list->GetWindowStyleFlag() & (wxLC_REPORT | wxLC_SINGLE_SEL)) == style;
}

std::vector<std::string> PageNames(wxNotebook* notebook) {
  std::vector<std::string> names;
  // The names keep the notebook's order, so comparing the vector checks the position of the pages
  // as well as their titles.
  for (size_t i = 0; i < notebook->GetPageCount(); ++i) names.push_back(notebook->GetPageText(i).utf8_string());
  return names;
}

// Shows the dialog, presses `press` in its loop and returns the end code;
// kStillOpen when the press left it open.
constexpr int kStillOpen = -77;
// The script must exist before ShowModal blocks and has to live until it returns, so both are kept
// in this function. A dialog that has ended once is not shown again; the tests build a new one for
// each press.
int EndOf(wxDialog& dialog, std::function<void(wxDialog&)> press) {
  DialogScript script;
  script.Step([press](wxDialog& d) {
    press(d);
    // If the press ended the dialog, IsModal is already false and its own code stands. Otherwise
    // the dialog is closed with kStillOpen, so ShowModal returns instead of waiting for ever. The
    // value is negative and so cannot be mistaken for wxID_OK or wxID_CANCEL.
    if (d.IsModal()) d.EndModal(kStillOpen);
  });
  return dialog.ShowModal();
}

// Gives each test an empty registry directory of its own process and puts the environment back
// afterwards. The controllers are locals of the test bodies, so they are created after SetUp and
// destroyed before TearDown removes the directory.
class ConsoleLayouts : public ::testing::Test {
 protected:
  // The wording applies to the whole process and is set once, before the first test of the suite
  // builds a dialog. Several tests compare titles that contain it.
  static void SetUpTestSuite() { ASSERT_TRUE(SetTokenWording("Norvane", "Norvane Token")); }
  // The controllers the logic classes hold keep their registry here.
  void SetUp() override {
    // The old value is copied into a string at once, because the pointer from getenv may no longer
    // be valid after the setenv below.
    if (const char* old = std::getenv("NORVANE_REGISTRY_ROOT")) saved_ = old;
    // The process id in the name keeps test processes that run side by side out of each other's
    // registry.
    root_ = std::filesystem::temp_directory_path() / ("norvane-console-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    ::setenv("NORVANE_REGISTRY_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw, so a directory that cannot be removed does
    // not fail the test or skip the restoring below.
    std::filesystem::remove_all(root_, ignored);
    // A variable that was set gets its old text back, even if that was empty; one that was not set
    // is removed again.
    if (saved_) ::setenv("NORVANE_REGISTRY_ROOT", saved_->c_str(), 1);
    else ::unsetenv("NORVANE_REGISTRY_ROOT");
  }
  std::filesystem::path root_;
  std::optional<std::string> saved_;
};

// ---- soft token and personalisation lock

struct SoftTokenProbe : ChangeSoftToken {
  // The using declarations in each probe make the layout's protected controls public, so tests can
  // reach them without changing the layout. Nothing is overridden, so a probe behaves as the bare
  // layout does.
  SoftTokenProbe() : ChangeSoftToken(nullptr, "Change Norvane PIN") {}
  using ChangeSoftToken::cancelButton_, ChangeSoftToken::newPinText_, ChangeSoftToken::okButton_,
      ChangeSoftToken::oldPinText_, ChangeSoftToken::userNameText_, ChangeSoftToken::verifyText_;
};
// A recorder adds overrides to a probe that only note their name. They do not skip the event, so
// wx's default handling does not follow and pressing OK here does not try to end a dialog that was
// never shown.
struct SoftTokenRecorder : SoftTokenProbe {
  Calls calls;
  void OnOK(wxCommandEvent&) override { calls.push_back("OnOK"); }
};

TEST_F(ConsoleLayouts, ChangeSoftTokenFieldsAndButtons) {
  // The controls are checked on a probe and the events on a separate recorder below. The text
  // changes made by TakesAtMost therefore cannot add calls to the recorded list.
  SoftTokenProbe d;
  EXPECT_EQ(Style(d), wxDEFAULT_DIALOG_STYLE);
  EXPECT_EQ(d.okButton_->GetId(), wxID_OK);
  EXPECT_EQ(d.cancelButton_->GetId(), wxID_CANCEL);
  EXPECT_FALSE(Password(d.userNameText_));
  EXPECT_TRUE(TakesAtMost(d.userNameText_, 128));
  // The three PIN fields must agree in masking and length; a shorter verify field could never
  // match a long new PIN.
  for (wxTextCtrl* pin : {d.oldPinText_, d.newPinText_, d.verifyText_}) {
    EXPECT_TRUE(Password(pin));
    EXPECT_TRUE(TakesAtMost(pin, 256));
  }
  SoftTokenRecorder r;
  ExpectEachReachesItsOverride({{r.okButton_, wxEVT_BUTTON, "OnOK"}}, r.calls);
}

struct LockProbe : LockPersonalize {
  LockProbe() : LockPersonalize(nullptr, "Lock Personalization") {}
  using LockPersonalize::descriptionText_, LockPersonalize::newPinText_, LockPersonalize::okButton_,
      LockPersonalize::verifyText_;
};
struct LockRecorder : LockProbe {
  // Filled by the override below, in the order in which events arrive, and compared as a whole.
  Calls calls;
  void OnOK(wxCommandEvent&) override { calls.push_back("OnOK"); }
};

TEST_F(ConsoleLayouts, LockPersonalizeFieldsAndButtons) {
  LockProbe d;
  EXPECT_FALSE(Password(d.descriptionText_));
  EXPECT_TRUE(TakesAtMost(d.descriptionText_, 64));
  // This dialog's PIN fields stop at 8 characters, against 256 in the soft-token dialog, while the
  // description is readable text of up to 64.
  for (wxTextCtrl* pin : {d.newPinText_, d.verifyText_}) {
    EXPECT_TRUE(Password(pin));
    EXPECT_TRUE(TakesAtMost(pin, 8));
  }
  LockRecorder r;
  ExpectEachReachesItsOverride({{r.okButton_, wxEVT_BUTTON, "OnOK"}}, r.calls);
}

TEST_F(ConsoleLayouts, SoftTokenAndLockEndByStockIdsAndTheCloseBox) {
  // 0 stands for the soft-token layout and 1 for the lock; the trace puts the number into a
  // failure message.
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    // Every call makes a new dialog. The temporary lives until the whole comparison has been
    // evaluated, so it is still there throughout ShowModal.
    auto make = [which]() -> std::unique_ptr<wxDialog> {
      if (which == 0) return std::make_unique<SoftTokenProbe>();
      return std::make_unique<LockProbe>();
    };
    EXPECT_EQ(EndOf(*make(), [](wxDialog& d) { DialogScript::Press(&d, wxID_OK); }), wxID_OK);
    EXPECT_EQ(EndOf(*make(), [](wxDialog& d) { DialogScript::Press(&d, wxID_CANCEL); }), wxID_CANCEL);
    // Closing the window must give the same code as the Cancel button, so callers need only one
    // test for a dialog that was given up.
    EXPECT_EQ(EndOf(*make(), [](wxDialog& d) { d.Close(); }), wxID_CANCEL);
  }
}

TEST_F(ConsoleLayouts, SoftTokenDialogTitle) {
  NorvaneGui gui;
  // The logic class takes no title, unlike the probes, so the text compared here is the one it
  // sets for itself.
  wxChangeSoftToken d(nullptr, gui);
  EXPECT_EQ(d.GetTitle(), "Change Norvane PIN");
}

// ---- remote-management layouts

struct RequestProbe : PolicyRequestClient {
  RequestProbe() : PolicyRequestClient(nullptr, "Requesting Management Policy") {}
  using PolicyRequestClient::cancelButton_, PolicyRequestClient::continueButton_, PolicyRequestClient::passwordText_,
      PolicyRequestClient::picture_, PolicyRequestClient::statusText_;
};
// The Continue button is expected to arrive at OnOK although it does not carry wxID_OK, so only an
// explicit connection can bring it there.
struct RequestRecorder : RequestProbe {
  Calls calls;
  void OnOK(wxCommandEvent&) override { calls.push_back("OnOK"); }
  void OnCancel(wxCommandEvent&) override { calls.push_back("OnCancel"); }
};

struct ManagerProbe : RemoteMgr {
  ManagerProbe() : RemoteMgr(nullptr, "Remote Norvane Management") {}
  using RemoteMgr::approvalChoice_, RemoteMgr::closeButton_, RemoteMgr::newPolicyButton_, RemoteMgr::picture_,
      RemoteMgr::statusText_;
};
struct ManagerRecorder : ManagerProbe {
  Calls calls;
  void OnNewPolicy(wxCommandEvent&) override { calls.push_back("OnNewPolicy"); }
  void OnCancel(wxCommandEvent&) override { calls.push_back("OnCancel"); }
};

struct SelectorProbe : DuplicateSelector {
  SelectorProbe() : DuplicateSelector(nullptr, "Select Duplicate Norvanes") {}
  using DuplicateSelector::cancelButton_, DuplicateSelector::okButton_, DuplicateSelector::tokenList_;
};
// There is no OnOK here: the selector's OK button is left to the stock handling, which a later
// test checks.
struct SelectorRecorder : SelectorProbe {
  Calls calls;
  void OnTokenListClick(wxMouseEvent&) override { calls.push_back("OnTokenListClick"); }
  void OnCancel(wxCommandEvent&) override { calls.push_back("OnCancel"); }
};

TEST_F(ConsoleLayouts, RemoteLayoutsHaveACaptionAndNoCloseBox) {
  RequestProbe request;
  ManagerProbe manager;
  SelectorProbe selector;
  // The list type is spelled out because the three pointers have different types, from which no
  // common one could be deduced.
  for (wxDialog* d : std::initializer_list<wxDialog*>{&request, &manager, &selector}) {
    SCOPED_TRACE(d->GetTitle().utf8_string());
    // The comparison is exact, so a resize border or any other extra style fails it too. These
    // dialogs can be left only through their own buttons.
    EXPECT_EQ(Style(*d), wxCAPTION);
    EXPECT_FALSE(d->HasFlag(wxCLOSE_BOX) || d->HasFlag(wxSYSTEM_MENU));
  }
}

TEST_F(ConsoleLayouts, PolicyRequestControls) {
  RequestProbe d;
  EXPECT_EQ(d.statusText_->GetLabel(), "Connecting to server...");
  // The expected size is scaled from 48 by 48 with FromDIP, so the check also holds on displays
  // with a higher scale.
  EXPECT_EQ(d.picture_->GetBitmap().GetSize(), d.FromDIP(wxSize(48, 48)));
  EXPECT_TRUE(Password(d.passwordText_));
  // wx gives negative ids to controls created with wxID_ANY. Without a stock id, a press has no
  // built-in effect, and the dialog stays open unless a handler ends it.
  EXPECT_LT(d.continueButton_->GetId(), 0) << "no stock id";
  EXPECT_EQ(d.cancelButton_->GetId(), wxID_CANCEL);
  // The default item is what Enter presses, so a password can be confirmed from the keyboard.
  EXPECT_EQ(d.GetDefaultItem(), d.continueButton_);
  RequestRecorder r;
  ExpectEachReachesItsOverride({{r.continueButton_, wxEVT_BUTTON, "OnOK"}, {r.cancelButton_, wxEVT_BUTTON, "OnCancel"}},
                               r.calls);
}

TEST_F(ConsoleLayouts, RemoteManagerControls) {
  ManagerProbe d;
  ASSERT_EQ(d.approvalChoice_->GetCount(), 3u);
  // The leading space belongs to each choice text and is part of the comparison.
  EXPECT_EQ(d.approvalChoice_->GetString(0), " Manually approve all management operations");
  EXPECT_EQ(d.approvalChoice_->GetString(1), " Manually approve use of management policies");
  EXPECT_EQ(d.approvalChoice_->GetString(2), " Automatically process all management requests");
  // The initial choice is compared through the layout's own constant, which ties that constant to
  // the index the control starts with.
  EXPECT_EQ(d.approvalChoice_->GetSelection(), RemoteMgr::kApprovePolicies);
  EXPECT_EQ(d.newPolicyButton_->GetToolTipText(), "Create a new management policy");
  // The button is called Close in the code but carries the Cancel id, so it ends the dialog with
  // wxID_CANCEL.
  EXPECT_EQ(d.closeButton_->GetId(), wxID_CANCEL);
  ManagerRecorder r;
  ExpectEachReachesItsOverride(
      {{r.newPolicyButton_, wxEVT_BUTTON, "OnNewPolicy"}, {r.closeButton_, wxEVT_BUTTON, "OnCancel"}}, r.calls);
}

TEST_F(ConsoleLayouts, DuplicateSelectorControls) {
  SelectorProbe d;
  // The bare layout's list is empty; the entries are put in by the logic class, which is given the
  // ids.
  EXPECT_EQ(d.tokenList_->GetCount(), 0u);
  EXPECT_TRUE(d.tokenList_->HasFlag(wxLB_ALWAYS_SB));
  EXPECT_EQ(d.okButton_->GetId(), wxID_OK);
  EXPECT_EQ(d.cancelButton_->GetId(), wxID_CANCEL);
  SelectorRecorder r;
  // The click is sent as a left-button press on the list. It does not climb to the dialog, so this
  // also shows that the handler is connected to the list itself.
  ExpectEachReachesItsOverride(
      {{r.tokenList_, wxEVT_LEFT_DOWN, "OnTokenListClick"}, {r.cancelButton_, wxEVT_BUTTON, "OnCancel"}}, r.calls);
}

TEST_F(ConsoleLayouts, RemoteLayoutsEndByTheirStockButtons) {
  {
    // Each dialog is confined to its own block, so it is destroyed before the next one is shown.
    RequestProbe d;
    EXPECT_EQ(EndOf(d, [](wxDialog& x) { DialogScript::Press(&x, wxID_CANCEL); }), wxID_CANCEL);
  }
  {
    ManagerProbe d;
    EXPECT_EQ(EndOf(d, [](wxDialog& x) { DialogScript::Press(&x, wxID_CANCEL); }), wxID_CANCEL);
  }
  {
    SelectorProbe d;
    EXPECT_EQ(EndOf(d, [](wxDialog& x) { DialogScript::Press(&x, wxID_OK); }), wxID_OK);
  }
  {
    SelectorProbe d;
    EXPECT_EQ(EndOf(d, [](wxDialog& x) { DialogScript::Press(&x, wxID_CANCEL); }), wxID_CANCEL);
  }
  RequestProbe d;
  // The layout's own OnOK must do nothing that ends the dialog. Continuing is decided in a
  // subclass, so the press is expected to leave the loop running.
  EXPECT_EQ(EndOf(d, [&d](wxDialog&) { Click(d.continueButton_); }), kStillOpen) << "Continue has no stock id";
}

// ---- policy properties

struct PolicyProbe : PolicyProperties {
  PolicyProbe() : PolicyProperties(nullptr, "Remote Management Policy") {}
  using PolicyProperties::cancelButton_, PolicyProperties::copyButton_, PolicyProperties::duplicateIdText_,
      PolicyProperties::emailButton_, PolicyProperties::expiryDate_, PolicyProperties::groupList_,
      PolicyProperties::okButton_, PolicyProperties::passPhraseText_, PolicyProperties::personalizationChoice_,
      PolicyProperties::policyNameText_, PolicyProperties::purposeChoice_, PolicyProperties::settingsButton_,
      PolicyProperties::usesSpin_;
};
// The three OnFieldChanged overloads store different texts. A connection to the wrong overload
// would otherwise look the same in the list.
struct PolicyRecorder : PolicyProbe {
  Calls calls;
  void OnFieldChanged(wxCommandEvent&) override { calls.push_back("OnFieldChanged(text)"); }
  void OnPurposeChoice(wxCommandEvent&) override { calls.push_back("OnPurposeChoice"); }
  void OnPersonalizationChoice(wxCommandEvent&) override { calls.push_back("OnPersonalizationChoice"); }
  void OnLockPersonalize(wxCommandEvent&) override { calls.push_back("OnLockPersonalize"); }
  void OnFieldChanged(wxSpinEvent&) override { calls.push_back("OnFieldChanged(spin)"); }
  void OnFieldChanged(wxDateEvent&) override { calls.push_back("OnFieldChanged(date)"); }
  void OnGroupToggled(wxCommandEvent&) override { calls.push_back("OnGroupToggled"); }
  void OnGroupListClick(wxMouseEvent&) override { calls.push_back("OnGroupListClick"); }
  void OnEmailLink(wxCommandEvent&) override { calls.push_back("OnEmailLink"); }
  void OnCopyLink(wxCommandEvent&) override { calls.push_back("OnCopyLink"); }
  void OnOK(wxCommandEvent&) override { calls.push_back("OnOK"); }
  void OnClose(wxCommandEvent&) override { calls.push_back("OnClose"); }
};

TEST_F(ConsoleLayouts, PolicyPropertiesControls) {
  PolicyProbe d;
  EXPECT_TRUE(TakesAtMost(d.policyNameText_, 200));
  // The initial text is read before TakesAtMost below clears the field.
  EXPECT_EQ(d.duplicateIdText_->GetValue(), "00-00-00-00-00");
  // An id is five pairs of hex digits joined by four dashes, 5 x 2 + 4 = 14 characters, so the
  // field holds exactly one id.
  EXPECT_TRUE(TakesAtMost(d.duplicateIdText_, 14));
  EXPECT_TRUE(Password(d.passPhraseText_));
  EXPECT_TRUE(TakesAtMost(d.passPhraseText_, 200));
  EXPECT_FALSE(Password(d.policyNameText_) || Password(d.duplicateIdText_));
  // Both choices start without entries, so code that uses the bare layout must fill them before
  // selecting one.
  EXPECT_EQ(d.purposeChoice_->GetCount(), 0u);
  EXPECT_EQ(d.personalizationChoice_->GetCount(), 0u);
  EXPECT_EQ(d.usesSpin_->GetMin(), 1);
  // The upper end stays below 2147483647, the largest 32-bit signed value, so the number of uses
  // fits in an int.
  EXPECT_EQ(d.usesSpin_->GetMax(), 2000000000);
  EXPECT_EQ(d.usesSpin_->GetValue(), 1);
  EXPECT_EQ(d.groupList_->GetCount(), 0u);
  EXPECT_TRUE(d.groupList_->HasFlag(wxLB_ALWAYS_SB));
  for (wxButton* b : {d.settingsButton_, d.emailButton_, d.copyButton_, d.okButton_, d.cancelButton_}) {
    // None of the five may carry a stock id. With wxID_OK or wxID_CANCEL, wx could end the dialog
    // by itself, past the checks a subclass makes first.
    EXPECT_LT(b->GetId(), 0) << b->GetLabel().utf8_string() << " has no stock id";
  }
  EXPECT_EQ(d.GetDefaultItem(), d.okButton_);

  PolicyRecorder r;
  // The spin control appears twice because its arrows and typing in its field send different
  // events, and both must count as a change. The three text fields share one handler, so for them
  // the order of the calls is what matches call to control.
  ExpectEachReachesItsOverride({{r.policyNameText_, wxEVT_TEXT, "OnFieldChanged(text)"},
                                {r.purposeChoice_, wxEVT_CHOICE, "OnPurposeChoice"},
                                {r.personalizationChoice_, wxEVT_CHOICE, "OnPersonalizationChoice"},
                                {r.settingsButton_, wxEVT_BUTTON, "OnLockPersonalize"},
                                {r.duplicateIdText_, wxEVT_TEXT, "OnFieldChanged(text)"},
                                {r.passPhraseText_, wxEVT_TEXT, "OnFieldChanged(text)"},
                                {r.usesSpin_, wxEVT_SPINCTRL, "OnFieldChanged(spin)"},
                                {r.usesSpin_, wxEVT_TEXT, "OnFieldChanged(text)"},
                                {r.expiryDate_, wxEVT_DATE_CHANGED, "OnFieldChanged(date)"},
                                {r.groupList_, wxEVT_CHECKLISTBOX, "OnGroupToggled"},
                                {r.groupList_, wxEVT_LEFT_DOWN, "OnGroupListClick"},
                                {r.emailButton_, wxEVT_BUTTON, "OnEmailLink"},
                                {r.copyButton_, wxEVT_BUTTON, "OnCopyLink"},
                                {r.okButton_, wxEVT_BUTTON, "OnOK"},
                                {r.cancelButton_, wxEVT_BUTTON, "OnClose"}},
                               r.calls);
}

TEST_F(ConsoleLayouts, PolicyPropertiesOkAndCancelDoNotEndTheLayout) {
  PolicyProbe d;
  EXPECT_EQ(EndOf(d,
                  [&d](wxDialog&) {
                    // Both buttons are pressed in one run: if the first ended the dialog, EndOf
                    // would return its code instead of kStillOpen.
                    Click(d.okButton_);
                    Click(d.cancelButton_);
                    // SetValue sends a text event, where ChangeValue would not, so the layout's
                    // own change handler runs as well and must leave the dialog open.
                    d.policyNameText_->SetValue("Sales tokens");
                  }),
            kStillOpen);
}

struct PolicyDialog : wxPoProperties {
  using wxPoProperties::wxPoProperties;
  using wxPoProperties::duplicateIdText_, wxPoProperties::expiryDate_, wxPoProperties::policyModified_,
      wxPoProperties::policyNameText_, wxPoProperties::usesSpin_;
  using wxPoProperties::OnFieldChanged;
};

TEST_F(ConsoleLayouts, PolicyFieldChangesSetTheModifiedFlagAndPassOn) {
  NorvaneGui gui;
  // The arguments ask for a new policy with no group and a suggested name. The dialog is
  // constructed only and never shown.
  PolicyDialog d(nullptr, gui, "127.0.0.1", 8443, "", "Sales", false);
  EXPECT_EQ(d.GetTitle(), "Remote Management Policy");
  EXPECT_EQ(d.policyNameText_->GetValue(), "Sales");
  // With the flag set from the start, a new policy can be told from a stored one that was opened
  // and left alone.
  EXPECT_EQ(d.policyModified_, 1) << "a new policy counts as changed";

  // The static type of each event picks the overload that the lambdas below call, so each of the
  // three is run directly.
  wxCommandEvent text(wxEVT_TEXT);
  wxSpinEvent spin(wxEVT_SPINCTRL);
  wxDateEvent date(d.expiryDate_, wxDateTime::Today(), wxEVT_DATE_CHANGED);
  const std::pair<const char*, std::function<void()>> kinds[] = {
      {"text", [&] { d.OnFieldChanged(text); }},
      {"spin", [&] { d.OnFieldChanged(spin); }},
      {"date", [&] { d.OnFieldChanged(date); }},
  };
  for (auto& [kind, call] : kinds) {
    SCOPED_TRACE(kind);
    // The flag is cleared before every call, since the new policy starts with 1 and would hide a
    // handler that does nothing.
    d.policyModified_ = 0;
    call();
    EXPECT_EQ(d.policyModified_, 1);
  }
  // A handler that does not skip its event stops it there. All three must pass it on, so that the
  // control's own handling still takes place.
  EXPECT_TRUE(text.GetSkipped() && spin.GetSkipped() && date.GetSkipped());

  // Through the controls: the override is what the connections reach.
  for (auto [control, type] : std::initializer_list<std::pair<wxWindow*, wxEventType>>{
           {d.duplicateIdText_, wxEVT_TEXT}, {d.usesSpin_, wxEVT_SPINCTRL}, {d.expiryDate_, wxEVT_DATE_CHANGED}}) {
    // The flag is cleared again, this time to prove that the connections made by the layout reach
    // these overrides and not the base versions.
    d.policyModified_ = 0;
    Fire(control, type);
    EXPECT_EQ(d.policyModified_, 1);
  }
}

// ---- vault properties

struct VaultProbe : VaultProperties {
  VaultProbe() : VaultProperties(nullptr, "Encrypted Vault Properties") {}
  using VaultProperties::applyButton_, VaultProperties::cancelButton_, VaultProperties::descriptionText_,
      VaultProperties::groupList_, VaultProperties::historyList_, VaultProperties::identifierValue_,
      VaultProperties::nameText_, VaultProperties::notebook_, VaultProperties::okButton_,
      VaultProperties::ownershipCheck_;
};
// The name and the description field both arrive at OnNameText, so that text is expected twice in
// a row.
struct VaultRecorder : VaultProbe {
  Calls calls;
  void OnNameText(wxCommandEvent&) override { calls.push_back("OnNameText"); }
  void OnGroupListChar(wxKeyEvent&) override { calls.push_back("OnGroupListChar"); }
  void OnGroupActivated(wxListEvent&) override { calls.push_back("OnGroupActivated"); }
  void OnOwnershipCheck(wxCommandEvent&) override { calls.push_back("OnOwnershipCheck"); }
  void OnHistoryColumnClick(wxListEvent&) override { calls.push_back("OnHistoryColumnClick"); }
  void OnHistoryActivated(wxListEvent&) override { calls.push_back("OnHistoryActivated"); }
  void OnOK(wxCommandEvent&) override { calls.push_back("OnOK"); }
  void OnApply(wxCommandEvent&) override { calls.push_back("OnApply"); }
};

TEST_F(ConsoleLayouts, VaultPropertiesControls) {
  VaultProbe d;
  EXPECT_EQ(PageNames(d.notebook_), (std::vector<std::string>{"General", "Group Sharing", "Access History"}));
  // The bare layout opens on the first page; the logic class is the one that is told which page to
  // show.
  EXPECT_EQ(d.notebook_->GetSelection(), VaultProperties::kGeneralPage);
  EXPECT_TRUE(TakesAtMost(d.nameText_, 64));
  EXPECT_TRUE(TakesAtMost(d.descriptionText_, 255));
  EXPECT_EQ(d.identifierValue_->GetLabel(), "UNKNOWN");
  // The group list allows several rows to be selected at once, while the history list allows only
  // one.
  EXPECT_TRUE(NoColumns(d.groupList_, wxLC_REPORT));
  EXPECT_TRUE(NoColumns(d.historyList_, wxLC_REPORT | wxLC_SINGLE_SEL));
  EXPECT_FALSE(d.ownershipCheck_->GetValue());
  EXPECT_EQ(d.ownershipCheck_->GetLabel(), " Take vault ownership");
  EXPECT_EQ(d.okButton_->GetId(), wxID_OK);
  EXPECT_EQ(d.cancelButton_->GetId(), wxID_CANCEL);
  // Apply has no stock id, so it cannot end the sheet by itself, and it starts disabled because
  // nothing has changed yet.
  EXPECT_LT(d.applyButton_->GetId(), 0);
  EXPECT_FALSE(d.applyButton_->IsEnabled());

  VaultRecorder r;
  // The key event for the group list does not climb to the dialog, so its row passes only if the
  // handler sits on the list. Activating a row and clicking a column header are separate list
  // events, each with its own row.
  ExpectEachReachesItsOverride({{r.nameText_, wxEVT_TEXT, "OnNameText"},
                                {r.descriptionText_, wxEVT_TEXT, "OnNameText"},
                                {r.groupList_, wxEVT_CHAR, "OnGroupListChar"},
                                {r.groupList_, wxEVT_LIST_ITEM_ACTIVATED, "OnGroupActivated"},
                                {r.ownershipCheck_, wxEVT_CHECKBOX, "OnOwnershipCheck"},
                                {r.historyList_, wxEVT_LIST_COL_CLICK, "OnHistoryColumnClick"},
                                {r.historyList_, wxEVT_LIST_ITEM_ACTIVATED, "OnHistoryActivated"},
                                {r.okButton_, wxEVT_BUTTON, "OnOK"},
                                {r.applyButton_, wxEVT_BUTTON, "OnApply"}},
                               r.calls);
}

// ---- item properties

struct ItemProbe : ItemProperties {
  ItemProbe() : ItemProperties(nullptr, "Norvane Properties") {}
  using ItemProperties::applyButton_, ItemProperties::blockCheck_, ItemProperties::cancelButton_,
      ItemProperties::changeButton_, ItemProperties::descriptionText_, ItemProperties::duplicatesList_,
      ItemProperties::emailText_, ItemProperties::groupList_, ItemProperties::historyList_, ItemProperties::idValue_,
      ItemProperties::notebook_, ItemProperties::okButton_, ItemProperties::resetButton_,
      ItemProperties::telephoneText_;
};
// The block check box shares OnFieldChanged with the three text fields, whereas blocking a single
// duplicate comes from the list through OnBlockToggle.
struct ItemRecorder : ItemProbe {
  Calls calls;
  void OnFieldChanged(wxCommandEvent&) override { calls.push_back("OnFieldChanged"); }
  void OnClearPersonalizationLock(wxCommandEvent&) override { calls.push_back("OnClearPersonalizationLock"); }
  void OnLockPersonalize(wxCommandEvent&) override { calls.push_back("OnLockPersonalize"); }
  void OnGroupToggled(wxCommandEvent&) override { calls.push_back("OnGroupToggled"); }
  void OnGroupListClick(wxMouseEvent&) override { calls.push_back("OnGroupListClick"); }
  void OnDuplicateListChar(wxKeyEvent&) override { calls.push_back("OnDuplicateListChar"); }
  void OnBlockToggle(wxListEvent&) override { calls.push_back("OnBlockToggle"); }
  void OnHistoryColumnClick(wxListEvent&) override { calls.push_back("OnHistoryColumnClick"); }
  void OnHistoryActivated(wxListEvent&) override { calls.push_back("OnHistoryActivated"); }
  void OnOK(wxCommandEvent&) override { calls.push_back("OnOK"); }
  void OnApply(wxCommandEvent&) override { calls.push_back("OnApply"); }
};

TEST_F(ConsoleLayouts, ItemPropertiesControls) {
  ItemProbe d;
  EXPECT_EQ(PageNames(d.notebook_),
            (std::vector<std::string>{"General", "Management", "Duplicates", "Access History"}));
  // Unlike the vault layout, this one starts on its last page, so code that wants another page has
  // to select it.
  EXPECT_EQ(d.notebook_->GetSelection(), ItemProperties::kHistoryPage);
  // The three fields have the same limit and are all readable, as none of them holds a secret.
  for (wxTextCtrl* field : {d.descriptionText_, d.emailText_, d.telephoneText_}) {
    EXPECT_TRUE(TakesAtMost(field, 128));
    EXPECT_FALSE(Password(field));
  }
  EXPECT_EQ(d.idValue_->GetLabel(), "UNKNOWN");
  EXPECT_FALSE(d.blockCheck_->GetValue());
  EXPECT_EQ(d.groupList_->GetCount(), 0u);
  // Several duplicates can be selected at once, but only one history row.
  EXPECT_TRUE(NoColumns(d.duplicatesList_, wxLC_REPORT));
  EXPECT_TRUE(NoColumns(d.historyList_, wxLC_REPORT | wxLC_SINGLE_SEL));
  EXPECT_EQ(d.okButton_->GetId(), wxID_OK);
  EXPECT_EQ(d.cancelButton_->GetId(), wxID_CANCEL);
  EXPECT_FALSE(d.applyButton_->IsEnabled());

  ItemRecorder r;
  // The first four rows all expect OnFieldChanged. An extra event from one of those controls would
  // shift the later rows and fail the comparison.
  ExpectEachReachesItsOverride({{r.descriptionText_, wxEVT_TEXT, "OnFieldChanged"},
                                {r.emailText_, wxEVT_TEXT, "OnFieldChanged"},
                                {r.telephoneText_, wxEVT_TEXT, "OnFieldChanged"},
                                {r.blockCheck_, wxEVT_CHECKBOX, "OnFieldChanged"},
                                {r.resetButton_, wxEVT_BUTTON, "OnClearPersonalizationLock"},
                                {r.changeButton_, wxEVT_BUTTON, "OnLockPersonalize"},
                                {r.groupList_, wxEVT_CHECKLISTBOX, "OnGroupToggled"},
                                {r.groupList_, wxEVT_LEFT_DOWN, "OnGroupListClick"},
                                {r.duplicatesList_, wxEVT_CHAR, "OnDuplicateListChar"},
                                {r.duplicatesList_, wxEVT_LIST_ITEM_ACTIVATED, "OnBlockToggle"},
                                {r.historyList_, wxEVT_LIST_COL_CLICK, "OnHistoryColumnClick"},
                                {r.historyList_, wxEVT_LIST_ITEM_ACTIVATED, "OnHistoryActivated"},
                                {r.okButton_, wxEVT_BUTTON, "OnOK"},
                                {r.applyButton_, wxEVT_BUTTON, "OnApply"}},
                               r.calls);
}

TEST_F(ConsoleLayouts, SheetsEndByTheirStockButtonsWithoutHandlers) {
  // Each pair holds the button to press and the end code expected from it.
  const std::pair<int, int> presses[] = {{wxID_OK, wxID_OK}, {wxID_CANCEL, wxID_CANCEL}};
  for (auto [id, code] : presses) {
    SCOPED_TRACE(id);
    {
      VaultProbe d;
      // The edit is made before the sheet is shown and goes through the layout's own handler. It
      // must not keep OK or Cancel from ending the bare layout, which knows nothing of saving.
      d.nameText_->SetValue("Changed, not applied");
      EXPECT_EQ(EndOf(d, [id](wxDialog& x) { DialogScript::Press(&x, id); }), code);
    }
    ItemProbe d;
    d.descriptionText_->SetValue("Changed, not applied");
    EXPECT_EQ(EndOf(d, [id](wxDialog& x) { DialogScript::Press(&x, id); }), code);
  }
}

// The item sheet with its server save filled in by the test.
class ItemSheet : public wxItProperties {
 public:
  // There are no children, and the item comes from a static method because the base class is
  // constructed before this object exists.
  ItemSheet(NorvaneGui& gui, int32_t page) : wxItProperties(nullptr, Item(), gui, page, nullptr, 1) {}
  static VaultItem Item() {
    VaultItem item;
    item.kind = kItemToken;
    item.name = "Front desk";
    return item;
  }

  // The result the next save reports: 0 is success, and anything else makes the sheet treat the
  // save as refused.
  int32_t saveResult = 0;
  // Counts every attempt, refused ones included, so a test can tell "not asked to save" from
  // "asked and failed".
  int saves = 0;

  // A change as the sheet's handlers make one.
  void Change(const char* description) {
    // ChangeValue sends no event, so the sheet learns of the change only through MarkChanged on
    // the next line and the test controls exactly one flag.
    descriptionText_->ChangeValue(description);
    MarkChanged(identificationChanged_);
  }
  void PressApply() { Click(applyButton_); }
  bool ApplyEnabled() const { return applyButton_->IsEnabled(); }
  int Page() const { return notebook_->GetSelection(); }

 protected:
  // The sheet calls this for both OK and Apply. Replacing it keeps the tests away from a server
  // while the sheet's own decisions about when to save still run.
  int32_t SavePendingChanges() override {
    ++saves;
    return saveResult;
  }
};

TEST_F(ConsoleLayouts, ItemSheetOkApplyAndCancel) {
  NorvaneGui gui;
  {
    ItemSheet d(gui, ItemProperties::kManagementPage);
    // The title is built with the wording "Norvane Token" that the fixture set, so it would change
    // along with that text.
    EXPECT_EQ(d.GetTitle(), "Norvane Token Properties");
    EXPECT_EQ(d.Page(), ItemProperties::kManagementPage);
    // OK on an untouched sheet returns wxID_CANCEL, so a caller that refreshes its list on wxID_OK
    // does no needless work.
    EXPECT_EQ(EndOf(d, [](wxDialog& x) { DialogScript::Press(&x, wxID_OK); }), wxID_CANCEL) << "OK, no change";
    EXPECT_EQ(d.saves, 0);
  }
  {
    ItemSheet d(gui, 0);
    EXPECT_EQ(EndOf(d,
                    [&d](wxDialog& x) {
                      d.Change("Reception");
                      // Marking a change has to enable Apply at once, before anything is pressed.
                      EXPECT_TRUE(d.ApplyEnabled());
                      DialogScript::Press(&x, wxID_OK);
                    }),
              wxID_OK);
    EXPECT_EQ(d.saves, 1);
  }
  {
    ItemSheet d(gui, 0);
    EXPECT_EQ(EndOf(d,
                    [&d](wxDialog& x) {
                      d.Change("Reception");
                      d.PressApply();
                      // A successful Apply saves but keeps the sheet open, and the button goes
                      // back to disabled because nothing is pending.
                      EXPECT_TRUE(x.IsModal());
                      EXPECT_FALSE(d.ApplyEnabled());
                      // There is nothing pending now, yet the result must be wxID_OK: the sheet
                      // remembers that it has saved something. The count of 1 below shows that OK
                      // did not save a second time.
                      DialogScript::Press(&x, wxID_OK);
                    }),
              wxID_OK)
        << "OK after an Apply: the modified flag stays";
    EXPECT_EQ(d.saves, 1) << "nothing left to save";
  }
  // Once Apply saved something, Cancel and the close box tell the caller.
  for (bool closeBox : {false, true}) {
    SCOPED_TRACE(closeBox);
    ItemSheet d(gui, 0);
    EXPECT_EQ(EndOf(d,
                    [&d, closeBox](wxDialog& x) {
                      d.Change("Reception");
                      d.PressApply();
                      // Both ways of giving up must return wxID_OK here. The applied change is
                      // already stored, and the caller has to know about it.
                      if (closeBox) x.Close();
                      else DialogScript::Press(&x, wxID_CANCEL);
                    }),
              wxID_OK);
  }
  {
    ItemSheet d(gui, 0);
    EXPECT_EQ(EndOf(d,
                    [&d](wxDialog& x) {
                      d.Change("Reception");
                      // Without an Apply the change is simply dropped: no save is attempted and
                      // the caller gets wxID_CANCEL.
                      DialogScript::Press(&x, wxID_CANCEL);
                    }),
              wxID_CANCEL)
        << "a change not applied";
    EXPECT_EQ(d.saves, 0);
  }
}

TEST_F(ConsoleLayouts, ARefusedApplyKeepsTheItemSheetOpen) {
  NorvaneGui gui;
  {
    ItemSheet d(gui, 0);
    // Any value other than 0 would do here; the sheet is expected to stay open whatever the code
    // is.
    d.saveResult = 0x2746;
    EXPECT_EQ(EndOf(d,
                    [&d](wxDialog& x) {
                      d.Change("Reception");
                      DialogScript::Press(&x, wxID_OK);
                      // After the refused save the sheet stays and the change is still pending, so
                      // the user can try again.
                      EXPECT_TRUE(x.IsModal()) << "OK";
                      d.PressApply();
                      EXPECT_TRUE(x.IsModal()) << "Apply";
                      // Apply stays enabled for the same reason: a refused save must not clear the
                      // mark of the change.
                      EXPECT_TRUE(d.ApplyEnabled());
                    }),
              kStillOpen);
    // One attempt came from OK and one from Apply. A count of 1 would mean that the first refusal
    // had wrongly cleared the change.
    EXPECT_EQ(d.saves, 2);
  }
  ItemSheet d(gui, 0);
  DialogScript script;
  // This case spells out what EndOf does, because it also has to answer a message box through the
  // same script.
  script.Step([&d](wxDialog& x) {
    d.Change("");
    DialogScript::Press(&x, wxID_OK);
    if (x.IsModal()) x.EndModal(kStillOpen);
  });
  // The answer is queued after the step, since the box opens while that step is still pressing OK.
  script.AnswerBox(wxID_OK);
  EXPECT_EQ(d.ShowModal(), kStillOpen) << "an empty description";
  // The empty name is caught before saving, so the server would never have been asked.
  EXPECT_EQ(d.saves, 0);
  // The size is asserted first, because the checks below read the first box.
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "Invalid Name");
  EXPECT_EQ(script.Boxes()[0].text, "Please provide a name for this item in order to continue.");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_WARNING);
}

// ---- logs and session history

struct LogsProbe : ManageLogs {
  LogsProbe() : ManageLogs(nullptr, "Remote Management History") {}
  using ManageLogs::logList_, ManageLogs::okButton_;
};
struct LogsRecorder : LogsProbe {
  Calls calls;
  void OnColumnClick(wxListEvent&) override { calls.push_back("OnColumnClick"); }
};
struct HistoryProbe : SessionHistory {
  HistoryProbe() : SessionHistory(nullptr, "Encrypted Vault Session History") {}
  using SessionHistory::actionList_, SessionHistory::closeButton_, SessionHistory::details_;
};
struct HistoryRecorder : HistoryProbe {
  Calls calls;
  void OnColumnClick(wxListEvent&) override { calls.push_back("OnColumnClick"); }
};

TEST_F(ConsoleLayouts, LogAndHistoryControls) {
  LogsProbe logs;
  EXPECT_TRUE(NoColumns(logs.logList_, wxLC_REPORT | wxLC_SINGLE_SEL));
  EXPECT_EQ(logs.okButton_->GetId(), wxID_OK);
  HistoryProbe history;
  EXPECT_TRUE(NoColumns(history.actionList_, wxLC_REPORT | wxLC_SINGLE_SEL));
  EXPECT_EQ(history.closeButton_->GetId(), wxID_CANCEL);
  // The token line starts as "Unknown" and the other values as "N/A", so the two defaults are
  // checked apart.
  EXPECT_EQ(history.details_[SessionHistory::kTokenValue]->GetLabel(), "Unknown");
  for (int value : {SessionHistory::kVaultValue, SessionHistory::kPrivilegeValue, SessionHistory::kTimeValue,
                    SessionHistory::kVersionValue, SessionHistory::kAddressValue, SessionHistory::kIdValue}) {
    EXPECT_EQ(history.details_[value]->GetLabel(), "N/A") << value;
  }
  EXPECT_EQ(history.details_[SessionHistory::kIdLabel]->GetLabel(), "Token ID:");

  LogsRecorder lr;
  // A recorder with a single connection still proves that the event arrives once only, as the
  // whole list is compared.
  ExpectEachReachesItsOverride({{lr.logList_, wxEVT_LIST_COL_CLICK, "OnColumnClick"}}, lr.calls);
  HistoryRecorder hr;
  ExpectEachReachesItsOverride({{hr.actionList_, wxEVT_LIST_COL_CLICK, "OnColumnClick"}}, hr.calls);
}

TEST_F(ConsoleLayouts, LogAndHistoryEndByStockIdsAndTheCloseBox) {
  {
    LogsProbe d;
    EXPECT_EQ(EndOf(d, [](wxDialog& x) { DialogScript::Press(&x, wxID_OK); }), wxID_OK);
  }
  {
    LogsProbe d;
    // The close box gives wxID_CANCEL even though this dialog's button gives wxID_OK.
    EXPECT_EQ(EndOf(d, [](wxDialog& x) { x.Close(); }), wxID_CANCEL);
  }
  {
    HistoryProbe d;
    EXPECT_EQ(EndOf(d, [](wxDialog& x) { DialogScript::Press(&x, wxID_CANCEL); }), wxID_CANCEL);
  }
  HistoryProbe d;
  EXPECT_EQ(EndOf(d, [](wxDialog& x) { x.Close(); }), wxID_CANCEL);
}

// ---- the remote dialogs' workers

template <class Dialog>
struct WorkerAccess : Dialog {
  using Dialog::Dialog;
  using Dialog::worker_;
};
using RequestDialog = WorkerAccess<wxPolicyRequest>;
using ManagerDialog = WorkerAccess<wxRemoteManager>;

// The three situations a destructor may meet: a routine that polls for the stop request, one
// parked in its pause, and one blocked on a message box that only the thread destroying the dialog
// can serve.
enum class Worker { Running, Paused, WaitingForABox };

// Destroys a dialog whose worker is in `state`; true when the routine had
// ended by the time the destructor returned.
template <class Dialog>
bool EndsWithTheDialog(std::unique_ptr<Dialog> dialog, Worker state, DialogScript& script) {
  // Both flags are shared with the routine and not owned by the dialog, so they can still be read
  // after the dialog and its worker are gone.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto asking = std::make_shared<std::atomic<bool>>(false);
  // The reference points into the dialog, and the routine keeps using it. It stays valid only
  // because the destructor has to wait for the routine before the worker is destroyed.
  ConsoleWorker& worker = dialog->worker_;
  EXPECT_TRUE(worker.Start([&worker, state, ended, asking] {
    if (state == Worker::WaitingForABox) {
      // The flag is raised just before the box is asked for, so the main thread knows that the
      // routine is about to block.
      asking->store(true);
      (void)ShowMessageBox(nullptr, "Apply the policy?", "Remote Management", BoxButtons::YesNo, BoxIcon::Question);
    }
    // The routine ends only when asked to stop. A destructor that merely waited for it, without
    // the request, would never return.
    while (!worker.StopRequested()) {
      // While paused, the routine sits in this call, so a stop request must also release the pause
      // or the loop condition is never read again.
      worker.WaitWhilePaused();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // This is the routine's last act, so true means that it ran to its end and was not left behind
    // half way.
    ended->store(true);
  }));
  if (state == Worker::Paused) {
    worker.Pause();
    // Pausing takes effect only when the routine reaches its wait, so the test pumps until the
    // worker reports it. Otherwise the destructor might meet a routine that is still running.
    EXPECT_TRUE(DialogScript::PumpUntil([&] { return worker.Paused(); }));
  }
  if (state == Worker::WaitingForABox) {
    // Not pumping: the box stays queued for the destructor to serve.
    while (!asking->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The flag is set slightly before the box is queued, and these 50 ms give the worker time to
    // get from one to the other.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // No box may have been served yet, or the destructor would not be the one that has to do it.
    EXPECT_TRUE(script.Boxes().empty());
  }
  // Everything is tested by this call: the destructor has to request the stop, lift a pause, serve
  // a waiting box and wait for the routine.
  dialog.reset();
  // The flag is read without any further waiting, so a destructor that returned too early gives
  // false.
  return ended->load();
}

TEST_F(ConsoleLayouts, WorkerDestructorsEndTheirWorkers) {
  NorvaneGui gui;
  VaultUrl link;
  link.type = VAULT_URL_MANAGEMENT;
  for (Worker state : {Worker::Running, Worker::Paused, Worker::WaitingForABox}) {
    SCOPED_TRACE(static_cast<int>(state));
    {
      DialogScript script;
      // An answer is queued only where a box is expected. The count of boxes afterwards shows that
      // it was used once, and that the other two states asked nothing.
      if (state == Worker::WaitingForABox) script.AnswerBox(wxID_NO);
      EXPECT_TRUE(EndsWithTheDialog(std::make_unique<RequestDialog>(nullptr, link, gui), state, script));
      EXPECT_EQ(script.Boxes().size(), state == Worker::WaitingForABox ? 1u : 0u);
    }
  }
  // The manager starts its own worker at once: destroyed while it runs.
  auto manager = std::make_unique<ManagerDialog>(nullptr, gui, "127.0.0.1", 8443);
  // Running is checked first, so that the reset below really does meet a live worker.
  EXPECT_TRUE(manager->worker_.Running());
  // This routine is the dialog's own and sets no flag for the test; the check is that the
  // destructor returns.
  manager.reset();
}

TEST_F(ConsoleLayouts, RemoteDialogTitles) {
  NorvaneGui gui;
  VaultUrl link;
  // The link is left at its defaults, because the dialog is only constructed and the title does
  // not depend on a shown dialog.
  wxPolicyRequest request(nullptr, link, gui);
  EXPECT_EQ(request.GetTitle(), "Requesting Management Policy");
  wxRemoteManager manager(nullptr, gui, "127.0.0.1", 8443);
  EXPECT_EQ(manager.GetTitle(), "Remote Norvane Management");
}

}  // namespace
}  // namespace Norvane
