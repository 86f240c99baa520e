// The panel's file commands, transfers, file cache, folder synchronisation
// and desktop links against the server simulator, with the questions
// answered by the dialog script and the desktop's folders private to the
// test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/listctrl.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "explorer/explorer_commands.h"
#include "explorer/explorer_navigation_test_support.h"
#include "explorer/file_cache.h"
#include "explorer/transfer.h"
#include "platform/registry.h"
#include "platform/url_protocol.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/support/private_desktop.h"
#include "core/token/codec/text.h"
#include "ui/controller/configured_servers.h"

namespace Norvane {
namespace {

namespace fs = std::filesystem;
using testing::DialogScript;

// An environment variable set for the object's life.
class ScopedVariable {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object; the fixture passes
  // string literals. The old value is copied before setenv, which may invalidate what getenv
  // returned.
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    // An empty optional means the variable did not exist before, so it is removed again rather
    // than left set to an empty string. Nested objects for one variable must therefore go in
    // reverse order of construction.
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }
  // A copy would restore the variable a second time, at a moment when something else may have set
  // it.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// A file that is missing or cannot be opened reads as an empty string, so a comparison with
// non-empty text also proves that the file exists.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Permission bits including setuid, setgid and sticky, without the file type. A link is not
// followed, and a missing path gives 0, so an expected 0400 or 0700 fails for a missing file too.
mode_t Mode(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Signs in to a vault whose /Docs holds the folder Sub and the files README, plan.odt and a.txt,
// and shows /Docs/ in the panel. The environment is redirected by members, so it is in place
// before SetUp runs and is restored after TearDown. Tests script the dialogs first, send a
// command, wait for background transfers and then look at the vault or the disk.
class FileCommands : public test::SignedInVault {
 protected:
  FileCommands()
      : home_(fs::temp_directory_path() / ("norvane-explorer-files-" + std::to_string(::getpid())) / "xdg"),
        runtime_("XDG_RUNTIME_DIR", (home_ / "run").string()),
        registry_("NORVANE_REGISTRY_ROOT", (home_ / "registry").string()) {}

  void SetUp() override {
    fs::create_directories(home_ / "run");
    // The runtime folder is private to its owner, whatever the umask gave it when it was created.
    fs::permissions(home_ / "run", fs::perms::owner_all);
    // This record is shared by the whole process, so a stop request left there by an earlier test
    // would carry over into this one.
    BackgroundOperations().stopAll = 0;
    SetTransferEngine(VaultTransferEngine());
    SignedInVault::SetUp();
    // Parents come before their children: /Docs must exist before /Docs/Sub and the files can be
    // made in it.
    for (const char* folder : {"/Docs", "/Docs/Sub"}) Make(folder, true);
    for (const char* file : {"/Docs/README", "/Docs/plan.odt", "/Docs/a.txt"}) Make(file, false);
    // Navigation comes after the entries are made, so the first listing already holds all four
    // rows.
    ASSERT_TRUE(Panel().NavigateTo(Url("/Docs/"), kAnyVaultKind));
  }
  // The base class is torn down while the transfer engine is still set. The files go last, and by
  // the parent of home_, which also takes the Desktop folder made by the link test; errors of the
  // removal do not fail the test.
  void TearDown() override {
    SignedInVault::TearDown();
    SetTransferEngine(nullptr);
    std::error_code ignored;
    fs::remove_all(home_.parent_path(), ignored);
  }

  NrvExplorerPanel& Panel() { return frame_->Panel(); }
  // The event is handled before this returns, including any modal dialog, so the DialogScript with
  // the answers must exist before the call. Transfers carry on in the background and need
  // WaitForOperations as well.
  void Command(int id) {
    wxCommandEvent event(wxEVT_MENU, id);
    Panel().ProcessWindowEvent(event);
  }
  // Selects only the rows of these names.
  void Select(const std::vector<std::string>& names) {
    wxListCtrl* list = Panel().List();
    for (long i = 0; i < list->GetItemCount(); ++i) {
      const bool chosen = std::find(names.begin(), names.end(), list->GetItemText(i).utf8_string()) != names.end();
      // Rows that are not named are deselected explicitly, so nothing stays selected from an
      // earlier call and an empty list clears the selection. A name without a row is passed over
      // silently.
      list->SetItemState(i, chosen ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
    }
  }
  // Every failure of Stat counts as absent, not only a missing entry.
  bool VaultHas(const std::string& path) { return Panel().Gui().Stat(Url(path), nullptr) == ERROR_SUCCESS; }
  // Returns the file's content, or a marker in angle brackets which tells a missing file from one
  // that cannot be opened.
  std::string VaultText(const std::string& path) {
    NorvaneGui& gui = Panel().Gui();
    VaultFileInfo info;
    if (gui.Stat(Url(path), &info) != ERROR_SUCCESS) return "<missing>";
    int32_t h = 0;
    if (gui.Open(h, Url(path), 0, kVaultAccessRead, 0) != ERROR_SUCCESS) return "<unreadable>";
    // Sized from Stat and filled with zero bytes: a read that fails or falls short leaves zeros
    // behind, which do not compare equal to the text a test expects.
    std::string text(static_cast<size_t>(info.size), '\0');
    (void)gui.Read(h, text.data(), static_cast<uint32_t>(text.size()), 0, nullptr);
    (void)gui.Close(h);
    return text;
  }
  // The end of a label edit on the row of `name`, as the list sends it.
  bool EndEdit(const std::string& name, const std::string& label) {
    wxListCtrl* list = Panel().List();
    const long row = list->FindItem(-1, wxString::FromUTF8(name));
    EXPECT_NE(row, wxNOT_FOUND) << name;
    wxListEvent event(wxEVT_LIST_END_LABEL_EDIT, list->GetId());
    event.SetEventObject(list);
    // The row index, the item's data and the new label are set by hand, because no real edit
    // control is opened. The data is the list's own, so the handler can find the entry behind the
    // row.
    event.m_itemIndex = row;
    event.m_item.SetId(row);
    event.m_item.SetData(list->GetItemData(row));
    event.m_item.SetText(wxString::FromUTF8(label));
    // Handled synchronously, so a veto by the panel is already visible in IsAllowed below.
    list->GetEventHandler()->ProcessEvent(event);
    // The list takes the label as the user left it.
    if (event.IsAllowed()) list->SetItemText(row, wxString::FromUTF8(label).Trim().Trim(false));
    return event.IsAllowed();
  }
  // Adds the simulator to the configured servers as a key named host:port. The port belongs to the
  // running simulator, so the name is built anew each time; the key lands under the registry root
  // that registry_ points to.
  void RegisterSimServer() {
    registry::RegKey key;
    const std::string name = "127.0.0.1:" + std::to_string(sim_.port());
    ASSERT_EQ(registry::RegKey::Create(registry::Hive::CurrentUser, std::u16string(kVaultServersKey) + Utf8ToWide(name),
                                       registry::Access::Write, key),
              0u);
  }

  // The members below depend on their order: home_ is built first because both variables after it
  // are made from it.
  fs::path home_;
  ScopedVariable runtime_;
  ScopedVariable registry_;
  // Read before desktop_ is constructed, so it holds the value from outside the test; systemData_
  // then puts that value back in force after desktop_ is set up. Moving either declaration would
  // change which value wins. The fallback is the default of the XDG base directory specification.
  std::string dataDirs_ = std::getenv("XDG_DATA_DIRS") ? std::getenv("XDG_DATA_DIRS") : "/usr/local/share:/usr/share";
  test::PrivateDesktop desktop_{"explorer-files"};
  // The toolkit finds its pictures and types in the system's data folders.
  ScopedVariable systemData_{"XDG_DATA_DIRS", dataDirs_};
};

// Delete, cut and paste act on the focused address box's text, not on the
// rows.
TEST_F(FileCommands, TheAddressBoxEditsItsOwnText) {
  wxTextCtrl* address = Panel().AddressBox();
  address->SetFocus();
  wxYield();
  // Without the focus the same commands would act on the rows, so the test cannot say anything and
  // is skipped.
  if (wxWindow::FindFocus() != address) GTEST_SKIP() << "the display gives no focus";
  struct Case {
    long from, to;
    int command;
    const char* after;
  };
  // Each case starts from "abc". The cut comes last because the paste after the loop needs "ab" on
  // the clipboard and "c" in the box.
  const Case cases[] = {
      {1, 1, kCmdDelete, "ac"},  // the character at the caret
      {1, 3, kCmdDelete, "a"},   // the selection
      {0, 2, kCmdCut, "c"},
  };
  for (const Case& c : cases) {
    // ChangeValue, unlike SetValue, sends no text event, so the panel does not react to the
    // preparation.
    address->ChangeValue("abc");
    address->SetSelection(c.from, c.to);
    Command(c.command);
    EXPECT_EQ(address->GetValue(), c.after) << c.command;
  }
  // With the caret after "c", pasting "ab" gives "cab".
  address->SetInsertionPointEnd();
  Command(kCmdPaste);
  EXPECT_EQ(address->GetValue(), "cab");
  EXPECT_TRUE(VaultHas("/Docs/README")) << "the rows are untouched";
  // Sub, README, plan.odt and a.txt.
  EXPECT_EQ(Panel().List()->GetItemCount(), 4);
}

TEST_F(FileCommands, DeleteAsksAndRefreshes) {
  Panel().List()->SetFocus();
  Select({"README"});
  {
    // The block ends this script before the next one is made, so each script counts only its own
    // boxes.
    DialogScript script;
    script.AnswerBox(wxID_NO);
    Command(kCmdDelete);
    ASSERT_EQ(script.Boxes().size(), 1u);
    EXPECT_EQ(script.Boxes()[0].caption, "Deleting File or Folder");
    EXPECT_EQ(script.Boxes()[0].text, "Are you sure you would like to permanently delete 'README'?");
  }
  EXPECT_TRUE(VaultHas("/Docs/README"));
  // For a single row the question names the entry; from two on it gives their number.
  Select({"README", "plan.odt"});
  DialogScript script;
  script.AnswerBox(wxID_YES);
  Command(kCmdDelete);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].text, "Are you sure you would like to permanently delete the 2 selected files/folders?");
  EXPECT_FALSE(VaultHas("/Docs/README"));
  EXPECT_FALSE(VaultHas("/Docs/plan.odt"));
  // The test does not refresh the list itself, so the missing row shows that the command did.
  EXPECT_EQ(Panel().List()->FindItem(-1, "README"), wxNOT_FOUND);
}

TEST_F(FileCommands, NewFolderTakesTheNextFreeName) {
  // The plain name and number 2 are taken, so the search for a free name has to reach 3.
  Make("/Docs/New folder", true);
  Make("/Docs/New folder (2)", true);
  // The folders were made behind the panel's back, and the list does not show them until it is
  // read again.
  Panel().RefreshList();
  Command(kCmdNewFolder);
  EXPECT_TRUE(VaultHas("/Docs/New folder (3)"));
  const long row = Panel().List()->FindItem(-1, "New folder (3)");
  ASSERT_NE(row, wxNOT_FOUND);
  EXPECT_EQ(Panel().List()->GetItemState(row, wxLIST_STATE_SELECTED), wxLIST_STATE_SELECTED);
  // True cancels: an edit open on the new row is dropped without renaming anything.
  Panel().List()->EndEditLabel(true);
}

TEST_F(FileCommands, RenameChecksTheNewName) {
  // A null renamedTo means that the vault is not checked after that case.
  struct Case {
    const char* row;
    std::string label;
    int answer;           // to a question, 0 for none
    const char* caption;  // of the box shown, "" for none
    const char* renamedTo;
  };
  // The order matters, since later cases use the names left by earlier ones. The first four leave
  // a.txt as it is, the fifth renames it, and b.odt exists only after plan.odt was renamed. 177 +
  // 4 characters make 181, one too many, while 176 + 4 make 180 and pass. "readme" collides with
  // README, so case does not tell names apart. Blanks around a name are trimmed, and a changed
  // extension needs a Yes.
  const Case cases[] = {
      {"a.txt", "a.doc", wxID_NO, "Rename", nullptr},
      {"a.txt", "a:b.txt", 0, "Invalid File or Folder Name", nullptr},
      {"a.txt", std::string(177, 'x') + ".txt", 0, "Invalid File or Folder Name", nullptr},
      {"a.txt", "readme", 0, "Error Renaming File or Folder", nullptr},
      {"a.txt", std::string(176, 'y') + ".txt", 0, "", nullptr},
      {"plan.odt", "  b.odt  ", 0, "", "/Docs/b.odt"},
      {"b.odt", "b.txt", wxID_YES, "Rename", "/Docs/b.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DialogScript script;
    // An answer is queued only when a box is expected; a plain message is closed with OK.
    if (std::string(c.caption) != "") script.AnswerBox(c.answer == 0 ? wxID_OK : c.answer);
    (void)EndEdit(c.row, c.label);
    if (std::string(c.caption) != "") {
      ASSERT_EQ(script.Boxes().size(), 1u);
      EXPECT_EQ(script.Boxes()[0].caption, c.caption);
    }
    if (c.renamedTo != nullptr) {
      EXPECT_TRUE(VaultHas(c.renamedTo));
      EXPECT_FALSE(VaultHas(std::string("/Docs/") + c.row));
    }
    // Lets events queued by the rename run before the next case looks up its row by name.
    wxYield();
  }
  EXPECT_TRUE(VaultHas("/Docs/" + std::string(176, 'y') + ".txt")) << "180 characters are taken";
}

TEST_F(FileCommands, ImportAndExportGoThroughThePickers) {
  fs::create_directories(home_ / "in");
  std::ofstream(home_ / "in" / "new.txt") << "imported";
  {
    DialogScript script;
    script.AnswerFile((home_ / "in" / "new.txt").string());
    Command(kCmdImport);
    // The copy runs in the background, so the vault may be read only after this.
    ASSERT_TRUE(WaitForOperations());
    EXPECT_EQ(script.FilePickers(), std::vector<std::string>{"Files to Import"});
  }
  EXPECT_EQ(VaultText("/Docs/new.txt"), "imported");
  // Again: the overwrite question; Cancel starts nothing, Overwrite does.
  std::ofstream(home_ / "in" / "new.txt") << "second";
  // wxID_NO is the answer that overwrites; StartTransfer reads wxID_YES as merging. The Cancel
  // round comes first, while the vault still holds "imported".
  for (int answer : {wxID_CANCEL, wxID_NO}) {
    DialogScript script;
    script.AnswerFile((home_ / "in" / "new.txt").string()).Step([answer](wxDialog& d) {
      EXPECT_EQ(d.GetTitle(), "File or Folder Already Exists");
      d.EndModal(answer);
    });
    Command(kCmdImport);
    ASSERT_TRUE(WaitForOperations());
    EXPECT_EQ(VaultText("/Docs/new.txt"), answer == wxID_CANCEL ? "imported" : "second");
  }
  // Out to a folder of the disk.
  fs::create_directories(home_ / "out");
  Panel().RefreshList();
  Select({"README", "Sub"});
  DialogScript script;
  // The folder picker gets its answer in advance, as the file picker did above.
  script.AnswerFolder((home_ / "out").string());
  Command(kCmdExport);
  ASSERT_TRUE(WaitForOperations());
  EXPECT_EQ(ReadText(home_ / "out" / "README"), "hello");
  // Sub is empty, so this shows that a folder is created even when there is nothing to copy into
  // it.
  EXPECT_TRUE(fs::is_directory(home_ / "out" / "Sub"));
  // Nothing selected: told so.
  Select({});
  DialogScript none;
  none.AnswerBox();
  Command(kCmdExport);
  ASSERT_EQ(none.Boxes().size(), 1u);
  EXPECT_EQ(none.Boxes()[0].caption, "No Files Selected");
}

// An opened file is a read-only copy in a folder only the user can enter,
// gone once the cache is cleared and once the window closes.
TEST_F(FileCommands, OpenedFilesLandInThePrivateCache) {
  // Gives text files a default viewer from the private desktop, so opening one does not depend on
  // the programs installed on the machine.
  desktop_.Entry("viewer.desktop", "text/plain;");
  desktop_.Default("text/plain", "viewer.desktop");
  const fs::path cache = home_ / "run" / kFileCacheName;
  // Navigating to a file instead of a folder downloads and opens it.
  ASSERT_TRUE(Panel().NavigateTo(Url("/Docs/README"), kAnyVaultKind));
  ASSERT_TRUE(WaitForOperations());
  EXPECT_EQ(ReadText(cache / "README"), "hello");
  EXPECT_EQ(Mode(cache), 0700u);
  EXPECT_EQ(Mode(cache / "README"), 0400u);
  // Opened again: brought up to date in place.
  ASSERT_TRUE(Panel().NavigateTo(Url("/Docs/README"), kAnyVaultKind));
  ASSERT_TRUE(WaitForOperations());
  // The copy has to be made writable for the update; this checks that it is sealed again
  // afterwards.
  EXPECT_EQ(Mode(cache / "README"), 0400u);

  Panel().ClearFileCache();
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_EQ(frame_->GetStatusBar()->GetStatusText(0), "Clearing file cache...");

  // Opening after a clear must create the cache folder anew.
  ASSERT_TRUE(Panel().NavigateTo(Url("/Docs/a.txt"), kAnyVaultKind));
  ASSERT_TRUE(WaitForOperations());
  EXPECT_TRUE(fs::exists(cache / "a.txt"));
  // The pointer is cleared because the frame may not be used after Destroy. No event loop turn
  // follows, so the cache has to be gone by the time Destroy returns.
  frame_->Destroy();
  frame_ = nullptr;
  EXPECT_FALSE(fs::exists(cache));
}

TEST_F(FileCommands, SyncLinksAskForKnownServersOnly) {
  // The trailing separator marks a folder path; StartFolderSync refuses a path without one.
  const std::string local = (home_ / "sync").string() + "/";
  fs::create_directories(local);
  {
    // A server that is not in the list: refused, nothing asked.
    DialogScript script;
    script.AnswerBox();
    // The choice -1 asks for the direction, yet the only box here is the refusal: the server is
    // checked before the question is put.
    EXPECT_FALSE(Panel().StartFolderSync(Url("/Docs/"), local, -1));
    ASSERT_EQ(script.Boxes().size(), 1u);
    EXPECT_NE(script.Boxes()[0].text.find("not one of the servers configured"), std::string::npos);
  }
  RegisterSimServer();
  // The first folder exists but lies outside the home folder, the second would lie inside but does
  // not exist. Both end in the same message.
  for (const std::string& outside : {std::string("/tmp/"), (home_ / "missing").string() + "/"}) {
    DialogScript script;
    script.AnswerBox();
    // A direction given in advance skips the question, but not the check of the folder.
    EXPECT_FALSE(Panel().StartFolderSync(Url("/Docs/"), outside, 5103)) << outside;
    ASSERT_EQ(script.Boxes().size(), 1u);
    EXPECT_NE(script.Boxes()[0].text.find("is not inside your home folder"), std::string::npos);
  }
  {
    DialogScript script;
    script.AnswerBox();
    EXPECT_FALSE(Panel().StartFolderSync(Url("/Docs/"), local.substr(0, local.size() - 1), -1));
    EXPECT_EQ(script.Boxes().size(), 1u) << "a folder path ends with a separator";
  }
  DialogScript script;
  const std::string host = "127.0.0.1:" + std::to_string(sim_.port());
  script.Step([&](wxDialog& d) {
    EXPECT_EQ(d.GetTitle(), "Synchronize Files in Folders");
    wxString texts;
    for (wxWindow* child : d.GetChildren()) texts += child->GetLabel() + " ";
    // The dialog may break its text into lines, so breaks become blanks before the sentence is
    // searched for.
    texts.Replace("\n", " ");
    EXPECT_NE(texts.find("'Docs' on the server " + host + " with '" + local + "'"), wxNOT_FOUND) << texts;
    // Yes takes the changes from the vault, so the files are expected on the disk.
    d.EndModal(wxID_YES);
  });
  ASSERT_TRUE(Panel().StartFolderSync(Url("/Docs/"), local, -1));
  ASSERT_TRUE(WaitForOperations());
  EXPECT_EQ(ReadText(fs::path(local) / "README"), "hello");
  EXPECT_TRUE(fs::is_directory(fs::path(local) / "Sub"));
  EXPECT_FALSE(fs::exists(fs::path(local) / "Docs")) << "the folders' contents are the pair";
}

TEST_F(FileCommands, DesktopLinksAreLinkEntries) {
  Select({"README"});
  {
    DialogScript script;
    // No program is registered for the nrv scheme yet, so a link would have nothing to open it.
    script.AnswerBox();
    Command(kCmdLinkOnDesktop);
    ASSERT_EQ(script.Boxes().size(), 1u);
    EXPECT_EQ(script.Boxes()[0].caption, "Software Not Installed");
  }
  desktop_.Entry(std::string(kNrvDesktopEntry), "x-scheme-handler/nrv;");
  desktop_.Default("x-scheme-handler/nrv", std::string(kNrvDesktopEntry));
  const fs::path desktop = home_.parent_path() / "Desktop";
  // Created only now, since the refusal above needs no desktop folder.
  fs::create_directories(desktop);
  Command(kCmdLinkOnDesktop);
  const fs::path link = desktop / "Shortcut to README.desktop";
  const std::string entry = ReadText(link);
  EXPECT_NE(entry.find("Type=Link\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("URL=" + Url("/Docs/README") + "\n"), std::string::npos) << entry;
  // A link entry carries an address and no command line.
  EXPECT_EQ(entry.find("Exec"), std::string::npos);
  // The validator is an optional tool; where it is not installed this check is left out.
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("desktop-file-validate '" + link.string() + "'").c_str()), 0);
  }
  // A second time: it exists, and stays as it was.
  DialogScript script;
  script.AnswerBox();
  Command(kCmdLinkOnDesktop);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(ReadText(link), entry);
}

}  // namespace
}  // namespace Norvane
