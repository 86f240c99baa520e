// The item commands against the server simulator, their questions answered
// by the dialog script.
#include "vault/commands/item_commands.h"

#include <wx/textctrl.h>

#include "testing/dialog-script/dialog_script.h"
#include "vault/open_files/vault_open_file.h"
#include "vault/state/vault_library_test_support.h"

namespace Norvane {
namespace {

// Runs the commands against the simulator with one vault, number 1, and a signed-in controller.
// The helpers lock the simulator's data because its server side may be using it.
class ItemCommands : public test::VaultLibrary {
 protected:
  void SetUp() override {
    ASSERT_NE(sim_.port(), 0);
    AddVaults({{1, false}});
    Start();
    SignInController();
  }
  // Returns a copy made under the lock, so the tests can compare it after the lock is gone.
  std::vector<testing::SimSave> Saves() {
    std::lock_guard lock(sim_.Items().mutex);
    return sim_.Items().saves;
  }
  testing::SimVaultFiles& Files() { return sim_.VaultFiles(); }
  void Put(const std::string& name, bool folder) {
    std::lock_guard lock(Files().mutex);
    // Indexing creates the entry if it is absent, so this both adds a file and sets its kind.
    Files().vaults[1].files[name].folder = folder;
  }
  // Counts instead of indexing, because indexing would create the very file that is being asked
  // about.
  bool Has(const std::string& name) {
    std::lock_guard lock(Files().mutex);
    return Files().vaults[1].files.count(name) != 0;
  }
  std::string ItemUrl(const VaultItem& item) { return Home() + "/" + item.id; }
};

// Each case must fail inside RenameVaultItem. Afterwards the simulator's list of saves is still
// empty, which shows that no refused name reached it.
TEST_F(ItemCommands, NamesAreCheckedBeforeTheServerIsAsked) {
  // Spelled out in full, so a change in the character order or the spacing of the list in the box
  // shows up here.
  const std::string bad = "The name for this item cannot contain any of the following characters:\n\t\\ / : * ? \" < > |";
  struct Case {
    VaultItem item;
    std::string name;
    uint32_t result;
    std::string box, caption;  // none when empty
  } cases[] = {
      {{.kind = 5, .id = "05-00-00-00-00-07"}, "", 87, "", ""},
      {{.kind = 5, .id = "05-00-00-00-00-07"}, "a|b", 87, bad, "Invalid Name"},
      {{.kind = 1, .subKind = 1, .id = "10000000001"}, std::string(65, 'v'), 87, "The vault name is too long.",
       "Invalid Vault Name"},
      {{.kind = 2, .id = "80-00-00-00-31"}, std::string(129, 't'), 87, "The item name is too long.", "Invalid Name"},
      {{.kind = 3, .id = "00-00-00-00-00"}, "Mine", 5, "", ""},
  };
  for (Case& c : cases) {
    // Eight characters are enough to tell the cases apart; two of the names are 65 and 129 bytes
    // long.
    SCOPED_TRACE(c.name.substr(0, 8));
    testing::DialogScript script;
    // An answer is queued only where a box is due. The empty name and the shared-vaults group are
    // refused silently.
    if (!c.box.empty()) script.AnswerBox(wxID_OK);
    EXPECT_EQ(c.result, RenameVaultItem(0, c.item, ItemUrl(c.item), c.name));
    ASSERT_EQ(c.box.empty() ? 0u : 1u, script.Boxes().size());
    if (!c.box.empty()) {
      EXPECT_EQ(c.box, script.Boxes()[0].text);
      EXPECT_EQ(c.caption, script.Boxes()[0].caption);
    }
  }
  EXPECT_TRUE(Saves().empty());

  // A policy name of 128 bytes is stored on the server.
  VaultItem policy{.kind = 5, .id = "05-00-00-00-00-07", .name = "Old"};
  // The longest accepted length, next to the 129 bytes refused above.
  EXPECT_EQ(0u, RenameVaultItem(0, policy, ItemUrl(policy), std::string(128, 'p')));
  ASSERT_EQ(1u, Saves().size());
  EXPECT_EQ(std::string(128, 'p'), Saves()[0].name.value_or(""));
}

// Covers a refusal, a removal, an association that is already gone, and items that have no removal
// at all.
TEST_F(ItemCommands, RemovingAsksFirstAndAClearedGroupIsNoFailure) {
  VaultItem token{.kind = 2, .id = "80-00-00-00-31", .name = "Desk"};
  {
    testing::DialogScript script;
    // No must end the command before the server call, which the empty list of saves below
    // confirms.
    script.AnswerBox(wxID_NO);
    EXPECT_EQ(kCancelledReportNothing, RemoveVaultItem(0, token, ItemUrl(token)));
    ASSERT_EQ(1u, script.Boxes().size());
    EXPECT_EQ("Deleting Association", script.Boxes()[0].caption);
  }
  EXPECT_TRUE(Saves().empty());
  {
    testing::DialogScript script;
    script.AnswerBox(wxID_YES);
    EXPECT_EQ(0u, RemoveVaultItem(0, token, ItemUrl(token)));
  }
  ASSERT_EQ(1u, Saves().size());
  // Removing a token arrives at the server as a save with an empty name. The "absent" fallback
  // keeps a save without a name from passing as one.
  EXPECT_EQ("", Saves()[0].name.value_or("absent"));

  VaultItem group{.kind = 4, .id = "81-00-00-00-44", .name = "Team"};
  {
    testing::DialogScript script;
    // Yes answers the question and OK the notice that follows. That notice appears when the server
    // answers that the association was not found, and the command still returns 0.
    script.AnswerBox(wxID_YES).AnswerBox(wxID_OK);
    EXPECT_EQ(0u, RemoveVaultItem(0, group, ItemUrl(group)));
    ASSERT_EQ(2u, script.Boxes().size());
    EXPECT_EQ("Association Cleared", script.Boxes()[1].caption);
  }
  // The shared-vaults group and unknown kinds have no such command.
  VaultItem shared{.kind = 3, .id = std::string(kSharedVaultsGroupId)};
  // No answer is queued for these two, as they must return before asking anything.
  EXPECT_EQ(kCancelledReportNothing, RemoveVaultItem(0, shared, ItemUrl(shared)));
  VaultItem odd{.kind = 9, .id = "x"};
  EXPECT_EQ(kCancelledReportNothing, RemoveVaultItem(0, odd, ItemUrl(odd)));
}

// Goes through a taken name, a changed extension refused and then accepted, a folder, and a name
// that is too long.
TEST_F(ItemCommands, RenamingAFileAsksOnlyWhenItsExtensionChanges) {
  Put("a.txt", false);
  Put("b.txt", false);
  Put("d.b", true);
  const VaultFileInfo file{.name = "a.txt"};
  {
    testing::DialogScript script;
    script.AnswerBox(wxID_OK);
    // 183 is ERROR_ALREADY_EXISTS. The extension stays the same, so the box for the taken name is
    // the one shown.
    EXPECT_EQ(183u, RenameVaultFile(file, VaultLink(1, "/a.txt"), "b.txt"));
    EXPECT_EQ("Error Renaming", script.Boxes().at(0).caption);
  }
  {
    testing::DialogScript script;
    script.AnswerBox(wxID_NO);
    EXPECT_EQ(kCancelledReportNothing, RenameVaultFile(file, VaultLink(1, "/a.txt"), "a.doc"));
    EXPECT_EQ("Rename", script.Boxes().at(0).caption);
  }
  // The No above must leave the file in place, and the next block needs it there to rename it.
  EXPECT_TRUE(Has("a.txt"));
  {
    testing::DialogScript script;
    script.AnswerBox(wxID_YES);
    EXPECT_EQ(0u, RenameVaultFile(file, VaultLink(1, "/a.txt"), "a.doc"));
  }
  EXPECT_TRUE(Has("a.doc"));
  EXPECT_FALSE(Has("a.txt"));
  {
    testing::DialogScript script;  // a folder's "extension" is no question
    // "d.b" to "d.c" would raise the question for a file; the folder flag alone prevents it, so no
    // answer is queued.
    EXPECT_EQ(0u, RenameVaultFile(VaultFileInfo{.isFolder = 1, .name = "d.b"}, VaultLink(1, "/d.b"), "d.c"));
    EXPECT_TRUE(script.Boxes().empty());
  }
  EXPECT_TRUE(Has("d.c"));
  {
    testing::DialogScript script;
    script.AnswerBox(wxID_OK);
    // 181 bytes is the shortest refused length. `file` still says "a.txt", which does not matter,
    // since the old name is taken from the URL.
    EXPECT_EQ(87u, RenameVaultFile(file, VaultLink(1, "/a.doc"), std::string(181, 'n')));
    EXPECT_EQ("The file or folder name is too long.", script.Boxes().at(0).text);
  }
}

// The first two names are taken, so the search passes numbers 0 and 1 and creates the folder with
// number 2.
TEST_F(ItemCommands, ANewFolderTakesTheFirstFreeNumber) {
  Put("New Folder", true);
  Put("New Folder (1)", true);
  std::string name;
  EXPECT_EQ(0u, CreateNewVaultFolder(VaultLink(1, ""), name));
  EXPECT_EQ("New Folder (2)", name);
  ASSERT_TRUE(Has("New Folder (2)"));
  // Has takes the same mutex, so the lock is acquired only after that call.
  std::lock_guard lock(Files().mutex);
  EXPECT_TRUE(Files().vaults[1].files["New Folder (2)"].folder);
}

// A text field of a window by its text.
wxTextCtrl* FindText(wxWindow* window, const std::string& value) {
  // Searches depth first and returns the first match, the window itself included. It compares the
  // current value, so a field must be found before its text is changed.
  if (auto* text = dynamic_cast<wxTextCtrl*>(window); text && text->GetValue().utf8_string() == value) return text;
  for (wxWindow* child : window->GetChildren())
    if (wxTextCtrl* found = FindText(child, value)) return found;
  return nullptr;
}

// The vault's dialog through the controller's session on the vault.
TEST_F(ItemCommands, PropertiesShowTheVaultsDialogAndOnlyOkRefreshesItsFolder) {
  {
    // The session on the vault is opened beforehand. The block ends the guard's life before
    // ShowVaultItemProperties takes the controller itself.
    ControllerGuard guard;
    ASSERT_EQ(AcquireController(guard, 0, nullptr), 0u);
    ASSERT_EQ(OpenOnSim(*guard.controller->gui, ParseVaultUrl(VaultLink(1, ""))), 0u);
  }
  {
    std::lock_guard lock(sim_.Vaults().mutex);
    // Gives the server's label a known text, by which FindText recognises the field in the dialog.
    sim_.Vaults().label = "Plans";
  }
  VaultItem vault{.kind = 1, .id = "10000000001", .name = "Plans"};
  const std::string url = ItemUrl(vault);
  // Cancelled, or OK with the label typed anew.
  for (const bool typed : {false, true}) {
    SCOPED_TRACE(typed);
    std::string title;
    testing::DialogScript script;
    // Fills in the title while the dialog is open, because it is gone once the command returns.
    script.Step([&](wxDialog& dialog) {
      title = dialog.GetTitle().utf8_string();
      if (typed) {
        wxTextCtrl* label = FindText(&dialog, "Plans");
        ASSERT_NE(label, nullptr);
        label->SetValue("Plans 2");
      }
      testing::DialogScript::Press(&dialog, typed ? wxID_OK : wxID_CANCEL);
    });
    // OK leads to the refresh and its 0, while Cancel comes back as the code for which nothing is
    // shown.
    EXPECT_EQ(typed ? 0u : kCancelledReportNothing, ShowVaultItemProperties(0, vault, url));
    EXPECT_EQ("File Share Properties", title);
  }
  // Links of other kinds have no properties here: nothing is shown.
  testing::DialogScript none;
  // A session link and a local path are turned away before any dialog; the script has no step or
  // answer ready for one.
  EXPECT_EQ(kCancelledReportNothing, ShowVaultItemProperties(0, vault, "nrv://127.0.0.1/?session=1"));
  EXPECT_EQ(kCancelledReportNothing, ShowVaultItemProperties(0, vault, "C:/x"));
}

// An item directly below the home server has the root as its parent, and one level further down
// the parent is a folder key. Both give 0. The file's parent lies inside a vault and gives 87.
TEST_F(ItemCommands, OnlyServerLevelFoldersAreRefreshed) {
  EXPECT_EQ(0u, RefreshVaultFolder(Home() + "/80-00-00-00-31"));
  EXPECT_EQ(0u, RefreshVaultFolder(Home() + "/80-00-00-00-31/10000000001"));
  EXPECT_EQ(87u, RefreshVaultFolder(VaultLink(1, "/d/f.txt")));
}

}  // namespace
}  // namespace Norvane
