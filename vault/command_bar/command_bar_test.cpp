// The view's command lists and the add-server dialog under the dialog script.
#include "vault/command_bar/command_bar.h"

#include <gtest/gtest.h>
#include <wx/textctrl.h>

#include "testing/dialog-script/dialog_script.h"
#include "testing/dialog-script/shots.h"
#include "vault/command_bar/add_server_dialog.h"

namespace Norvane {
namespace {

using testing::DialogScript;

// Keeps the order of the commands, so comparing the result checks their sequence as well as their
// presence.
std::vector<std::string> Titles(const std::vector<VaultCommand>& commands) {
  std::vector<std::string> titles;
  for (const VaultCommand& c : commands) titles.push_back(CommandTitle(c));
  return titles;
}

// Runs the four combinations of root and master. Being a master adds a command at the root alone:
// below it both kinds of user get just "Sign Out".
TEST(CommandBar, TheRootOffersChooseServerAndTokenManagementOnlyForAMaster) {
  struct Case {
    bool root, master;
    std::vector<std::string> titles;
  };
  for (const Case& c : {Case{true, false, {"Choose Server", "Sign Out"}},
                        Case{true, true, {"Choose Server", "Token Management", "Sign Out"}},
                        Case{false, true, {"Sign Out"}}, Case{false, false, {"Sign Out"}}}) {
    // The trace reads as two digits, root then master, so a failure under "10" is the root seen by
    // a user who is no master.
    SCOPED_TRACE(std::to_string(c.root) + std::to_string(c.master));
    EXPECT_EQ(Titles(FolderViewCommands(c.root, c.master)), c.titles);
  }
  // For a master at the root the order is Choose Server, Token Management, Sign Out. The indexes
  // 0, 1 and 2 below rest on that order.
  const std::vector<VaultCommand> root = FolderViewCommands(true, true);
  EXPECT_EQ(root[0].flags, kCommandHasSubCommands);
  EXPECT_EQ(root[0].icon, kChooseServerIcon);
  EXPECT_EQ(CommandBarString(root[0].tooltipId), "Connect to a Server from the List");
  EXPECT_EQ(CommandBarString(root[2].tooltipId), "Close all vaults and windows for the current session");
  EXPECT_EQ(root[1].flags, 0u);
  // Every command has a name of its own.
  EXPECT_NE(root[0].canonicalName, root[1].canonicalName);
  EXPECT_NE(root[1].canonicalName, root[2].canonicalName);
  // An id without a string gives empty text, so a caller can ask for it without a check
  // beforehand.
  EXPECT_TRUE(CommandBarString(999).empty());
}

// Each case gives the listed servers, the titles expected in order, and the one title that must
// carry the primary mark.
TEST(CommandBar, ServerEntriesListTheDefaultHostFirstThePrimaryMarkedAndAddServerLast) {
  const std::string def = "vault.example.test";
  // `marked` is a title, not an index, because PrimaryEntryText answers with text. When no listed
  // server has the flag "1" it is the default host.
  struct Case {
    const char* name;
    std::vector<VaultServerEntry> servers;
    std::vector<std::string> titles;
    std::string marked;
  };
  const std::vector<Case> cases{
      {"second listed is primary", {{"a.test", "0"}, {"b.test:8443", "1"}},
       {def, "a.test", "b.test:8443", "Add Server"}, "b.test:8443"},
      {"none primary: the default host", {{"a.test", "0"}}, {def, "a.test", "Add Server"}, def},
      {"empty list", {}, {def, "Add Server"}, def},
      {"exact duplicate of the default host not shown twice", {{def, "0"}, {"a.test", "1"}},
       {def, "a.test", "Add Server"}, "a.test"},
      {"other capitals are another entry", {{"Vault.Example.Test", "0"}},
       {def, "Vault.Example.Test", "Add Server"}, def},
      {"the default host listed as primary is marked on its own entry", {{"a.test", "0"}, {def, "1"}},
       {def, "a.test", "Add Server"}, def},
      {"only exactly 1 is primary", {{"a.test", "01"}, {"b.test", " 1"}}, {def, "a.test", "b.test", "Add Server"}, def},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<VaultCommand> entries = ServerEntryCommands(def, c.servers);
    EXPECT_EQ(Titles(entries), c.titles);
    EXPECT_EQ(PrimaryEntryText(entries), c.marked);
    // PrimaryEntryText gives one title and would not reveal a second mark, so the icons are
    // counted separately.
    int marked = 0;
    for (const VaultCommand& e : entries) {
      // The Add Server command sits in the same list but is no server: it has neither the mark nor
      // the entries' shared name and tooltip, and is left out of the count.
      if (e.kind == VaultCommandKind::kAddServer) {
        EXPECT_TRUE(e.icon.empty());
        EXPECT_FALSE(IsPresentPrimary(e));
        continue;
      }
      EXPECT_EQ(e.tooltipId, kTextServerEntryTip);
      EXPECT_EQ(e.canonicalName, entries.front().canonicalName) << "all entries share one name";
      if (!e.icon.empty()) {
        ++marked;
        EXPECT_EQ(e.icon, kPrimaryServerIcon);
        EXPECT_TRUE(IsPresentPrimary(e));
      }
    }
    // Exactly one mark holds for the empty list too, where the default host's entry carries it.
    EXPECT_EQ(marked, 1);
  }
}

// A port, an IPv6 address in brackets, hyphens, underscores and dots are accepted. Empty text,
// blanks, slashes, the at sign and wildcard characters are not.
TEST(CommandBar, ServerNamesRefuseEmptyAndTheReservedCharacters) {
  for (const char* name : {"vault.example.test", "vault.example.test:8443", "10.1.2.3", "[::1]:443", "a-b_c.d"})
    EXPECT_TRUE(IsValidServerName(name)) << name;
  for (const char* name : {"", " ", "a b", "a\\b", "a/b", "user@host", "a*", "a?", "a\"b", "a<b", "a>b", "a|b", "a\tb x"})
    EXPECT_FALSE(IsValidServerName(name)) << name;
}

// Types the name and presses OK inside the dialog's loop.
void TypeAndPress(wxDialog& d, const std::string& name, int button) {
  // The cast is unchecked and relies on this id belonging to a text control, which the first
  // dialog test asserts before it runs its script.
  static_cast<wxTextCtrl*>(d.FindWindow(kAddServerAddressId))->SetValue(wxString::FromUTF8(name));
  DialogScript::Press(&d, button);
}

// Drives one dialog through three refused names and then a good one, to show that a refusal
// neither closes it nor calls the callback.
TEST(AddServerDialog, RefusesInvalidNamesAndStaysOpenThenAcceptsHostAndPort) {
  std::vector<std::string> accepted;
  AddServerDialog dialog(nullptr, [&](std::string_view name) { accepted.emplace_back(name); });
  EXPECT_EQ(dialog.GetTitle(), "Add Vault Server");
  auto* address = static_cast<wxTextCtrl*>(dialog.FindWindow(kAddServerAddressId));
  ASSERT_NE(address, nullptr);
  ASSERT_NE(dialog.FindWindow(wxID_OK), nullptr);
  ASSERT_NE(dialog.FindWindow(wxID_CANCEL), nullptr);

  DialogScript script;
  const std::vector<std::string> refused{"vault example", "vault/example", ""};
  // The step only fills the field and asks for the picture. The presses wait in the callback, so
  // the picture shows the good address before any warning box appears.
  script.Step([&](wxDialog& d) {
    static_cast<wxTextCtrl*>(d.FindWindow(kAddServerAddressId))->SetValue("vault.example.test:8443");
    testing::ShootLater(&d, "add-server", "host-and-port", [&d, refused] {
      for (const std::string& name : refused) TypeAndPress(d, name, wxID_OK);
      TypeAndPress(d, "vault.example.test:8443", wxID_OK);
    });
  });
  // ShowModal blocks until the dialog closes, so the answers to the three warning boxes have to be
  // queued before it.
  for (size_t i = 0; i < refused.size(); ++i) script.AnswerBox(wxID_OK);
  EXPECT_EQ(dialog.ShowModal(), wxID_OK);
  // Three boxes for four presses of OK: the accepted name raised none.
  ASSERT_EQ(script.Boxes().size(), refused.size());
  for (const testing::ShownBox& box : script.Boxes()) {
    EXPECT_EQ(box.caption, "Invalid Server");
    EXPECT_EQ(box.text, "The server name is invalid.");
    EXPECT_EQ(box.icon, wxICON_WARNING);
  }
  EXPECT_EQ(accepted, std::vector<std::string>{"vault.example.test:8443"});
}

// Leaves by the Cancel button and then by the window's close box, with a new dialog and script for
// each way.
TEST(AddServerDialog, CancelAndTheCloseBoxHandNothingOn) {
  for (const bool closeBox : {false, true}) {
    std::vector<std::string> accepted;
    AddServerDialog dialog(nullptr, [&](std::string_view name) { accepted.emplace_back(name); });
    DialogScript script;
    script.Step([closeBox](wxDialog& d) {
      // The typed name is a valid one, so an empty `accepted` can be put down to the cancelling
      // and not to a refused name.
      static_cast<wxTextCtrl*>(d.FindWindow(kAddServerAddressId))->SetValue("vault.example.test");
      if (closeBox) d.Close();
      else DialogScript::Press(&d, wxID_CANCEL);
    });
    EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
    EXPECT_TRUE(accepted.empty());
  }
}

}  // namespace
}  // namespace Norvane
