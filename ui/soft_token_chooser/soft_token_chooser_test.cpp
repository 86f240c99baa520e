/*
 * Runs the chooser's real modal loop against a portal fake and a server simulator, and checks what
 * the window shows, what reaches the portal and which files stay on disk. A test stores soft
 * tokens through the fixture's world, builds the dialog with a starting choice and, before calling
 * Run, queues its step and the answers to message boxes on a DialogScript. Run then blocks until
 * the step or the chooser itself ends the dialog. The choice, the handed PIN and the recorded
 * boxes are mostly read after that, while checks on live controls sit inside the step.
 */
#include "ui/soft_token_chooser/soft_token_chooser.h"

#include <gtest/gtest.h>
#include <wx/listctrl.h>

#include <chrono>
#include <filesystem>

#include "testing/dialog-script/dialog_script.h"
#include "ui/soft_token_chooser/soft_token_chooser_test_support.h"

namespace Norvane {
namespace {

using Dlg = CChooseSoftTokenDlg;
using testing::DialogScript;
using testing::PortalFakeReply;

constexpr char kCommunicationError[] =
    "There was an error while communicating with the server. Please check your Internet connectivity and try again "
    "later.";

// FindWindow gives null for a control that does not exist, so this may be called only while the
// chooser's window is up, that is from inside a script step.
wxListCtrl& List(wxDialog& d) { return *static_cast<wxListCtrl*>(d.FindWindow(Dlg::kList)); }
// Clears each row first, so one row at most ends up selected whatever selection mode the list has.
// A negative row leaves none selected.
void Select(wxDialog& d, long row) {
  for (long i = 0; i < List(d).GetItemCount(); ++i) List(d).SetItemState(i, 0, wxLIST_STATE_SELECTED);
  if (row >= 0) List(d).SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
}
// Searching from -1 includes row 0. The result is -1 when nothing is selected, so check it before
// using it as an index.
long Selected(wxDialog& d) { return List(d).GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); }
// The index counts the links within the one text control. The tests use 0 for adding, 1 for
// deleting and 2 for changing the PIN.
void ClickLink(wxDialog& d, int index) {
  static_cast<TextControl*>(d.FindWindow(Dlg::kLinks))->ActivateLink(index, false);
}
// Hands the activation event straight to the list without mouse input. No row is set on the event,
// so what gets chosen depends on the list's selection.
void DoubleClick(wxDialog& d) {
  wxListEvent event(wxEVT_LIST_ITEM_ACTIVATED, Dlg::kList);
  event.SetEventObject(&List(d));
  List(d).ProcessWindowEvent(event);
}
// Writes five bytes as two upper-case hex digits each, joined by dashes: 02 09 09 09 09 becomes
// 02-09-09-09-09. That is 14 characters plus the terminator, which fits the 16 of the buffer.
std::string IdText(const TokenId& id) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X", id[0], id[1], id[2], id[3], id[4]);
  return text;
}
// Looks at the disk and not at the dialog's list, so a test can tell a removed row from a removed
// file.
bool Stored(const TokenId& id) { return std::filesystem::exists(SoftTokenPath(id)); }

// gtest builds a new fixture for each test, so stored tokens, queued replies and recorded requests
// do not carry over.
class SoftTokenChooserTest : public ::testing::Test {
 protected:
  // Sets only the id and the server's address. The account is left unset, so an account name found
  // later in Choice() came from the store and not from this argument.
  SoftTokenSummary Current(const TokenId& id, const std::string& host = "127.0.0.1") {
    SoftTokenSummary s;
    s.tokenId = id;
    s.serverHost = host;
    s.serverPort = world_.Port();
    return s;
  }
  test::ChooserWorld world_;
};

TEST_F(SoftTokenChooserTest, ListsTheServersSoftTokensAndContinuesWithTheChoice) {
  const SoftTokenSummary a = world_.Store("ann@example.test");
  const SoftTokenSummary b = world_.Store("ben@example.test");
  // Uses the same simulator and port as the two above; only the host text differs. A filter that
  // looked at the port alone would list three rows instead of two.
  world_.Store("cleo@example.test", "localhost");  // another server's
  Dlg dialog(world_.connection(), Current(b.tokenId), {});
  DialogScript script;
  script.Step([&](wxDialog& d) {
    EXPECT_EQ(d.GetTitle(), "Choose a Norvane User");
    // A failed ASSERT returns from this lambda only, not from the test. Here it keeps the code
    // below from indexing rows that are not there.
    ASSERT_EQ(List(d).GetItemCount(), 2);
    EXPECT_EQ(List(d).GetColumnCount(), 2);
    wxListItem column;
    column.SetMask(wxLIST_MASK_TEXT);
    List(d).GetColumn(0, column);
    EXPECT_EQ(column.GetText(), "Account Email");
    List(d).GetColumn(1, column);
    EXPECT_EQ(column.GetText(), "Norvane ID");
    // No order of the store is assumed: each row is compared with the entry at the same index.
    const auto& entries = dialog.Entries();
    for (long row = 0; row < 2; ++row) {
      EXPECT_EQ(List(d).GetItemText(row, 0).utf8_string(), entries[static_cast<size_t>(row)].account);
      EXPECT_EQ(List(d).GetItemText(row, 1).utf8_string(), IdText(entries[static_cast<size_t>(row)].tokenId));
    }
    // Without a selection Selected gives -1, which the cast to size_t would turn into a huge
    // index.
    ASSERT_GE(Selected(d), 0);
    EXPECT_EQ(entries[static_cast<size_t>(Selected(d))].tokenId, b.tokenId) << "the given choice is selected";
    // Picks the row that was not preselected, whichever place it has, so the result proves that
    // Choice() follows the list.
    Select(d, entries[0].tokenId == a.tokenId ? 0 : 1);
    DialogScript::Press(&d, wxID_OK);
  });
  EXPECT_EQ(dialog.Run(nullptr), kResultOk);
  EXPECT_EQ(dialog.Choice().tokenId, a.tokenId);
  EXPECT_EQ(dialog.Choice().account, "ann@example.test");
  EXPECT_EQ(dialog.Choice().serverPort, world_.Port());
  EXPECT_TRUE(dialog.HandedPin().empty());
}

TEST_F(SoftTokenChooserTest, AnUnknownChoiceBecomesTheFirstAndNoSelectionKeepsIt) {
  world_.Store("ann@example.test");
  world_.Store("ben@example.test");
  Dlg dialog(world_.connection(), Current(TokenId{0x02, 9, 9, 9, 9}), {});
  DialogScript script;
  script.Step([&](wxDialog& d) {
    EXPECT_EQ(Selected(d), 0);
    // Selection and choice are separate. With no row selected the double click does nothing, yet
    // OK still returns the first entry, which replaced the unknown id when the dialog opened.
    Select(d, -1);
    DoubleClick(d);  // on empty space: nothing
    EXPECT_TRUE(d.IsModal());
    DialogScript::Press(&d, wxID_OK);
  });
  EXPECT_EQ(dialog.Run(nullptr), kResultOk);
  EXPECT_EQ(dialog.Choice().tokenId, dialog.Entries().front().tokenId);
}

TEST_F(SoftTokenChooserTest, DoubleClickChoosesAndEscapeCancels) {
  world_.Store("ann@example.test");
  const SoftTokenSummary b = world_.Store("ben@example.test");
  {
    // The inner block destroys the first dialog and its script before the second pair is made.
    Dlg dialog(world_.connection(), Current(b.tokenId), {});
    DialogScript script;
    script.Step([&](wxDialog& d) { DoubleClick(d); });
    EXPECT_EQ(dialog.Run(nullptr), kResultOk);
    EXPECT_EQ(dialog.Choice().tokenId, b.tokenId);
  }
  Dlg dialog(world_.connection(), Current(b.tokenId), {});
  DialogScript script;
  // Takes the cancel path by closing the window; no key event is sent.
  script.Step([&](wxDialog& d) { d.Close(); });
  EXPECT_EQ(dialog.Run(nullptr), kResultCancel);
}

TEST_F(SoftTokenChooserTest, WithoutSoftTokensEndsAtOnceWithNoChoice) {
  world_.Store("cleo@example.test", "localhost");  // not this server's
  Dlg dialog(world_.connection(), Current(TokenId{0x02, 1, 2, 3, 4}), {});
  DialogScript script;  // no window may show
  EXPECT_EQ(dialog.Run(nullptr), kResultOk);
  // Ok together with an empty id means that no soft token is left to choose. The result code alone
  // does not tell this from a real choice, so a caller has to look at the id too.
  EXPECT_EQ(dialog.Choice().tokenId, TokenId{});
}

TEST_F(SoftTokenChooserTest, DeleteRemovesOnThePortalThenTheFile) {
  const SoftTokenSummary a = world_.Store("ann@example.test");
  const SoftTokenSummary b = world_.Store("ben@example.test");
  Dlg dialog(world_.connection(), Current(a.tokenId), {});
  DialogScript script;
  script.Step([&](wxDialog& d) {
    ClickLink(d, 1);  // No
    EXPECT_FALSE(dialog.Busy());
    EXPECT_TRUE(Stored(a.tokenId));
    ClickLink(d, 1);  // Yes: the chosen one goes, the other becomes the choice
    // The removal finishes away from this call, so the events have to keep running until Busy()
    // drops. A plain blocking wait here would hold up the window thread that has to take in the
    // result.
    DialogScript::PumpUntil([&] { return !dialog.Busy(); });
    EXPECT_FALSE(Stored(a.tokenId));
    ASSERT_EQ(List(d).GetItemCount(), 1);
    EXPECT_EQ(Selected(d), 0);
    EXPECT_EQ(dialog.Choice().tokenId, b.tokenId);
    // Not waited for here: the step returns, the modal loop goes on, and the chooser ends itself
    // once this removal is done.
    ClickLink(d, 1);  // the last one: the chooser ends with no choice
  });
  // Answers are used up in the order the boxes open: the first click is refused, the next two are
  // confirmed.
  script.AnswerBox(wxID_NO).AnswerBox(wxID_YES).AnswerBox(wxID_YES);
  EXPECT_EQ(dialog.Run(nullptr), kResultOk);
  EXPECT_EQ(dialog.Choice().tokenId, TokenId{});
  EXPECT_FALSE(Stored(b.tokenId));
  ASSERT_EQ(script.Boxes().size(), 3u);
  EXPECT_EQ(script.Boxes()[0].text, "Are you sure you want to delete the Norvane for ann@example.test?");
  EXPECT_EQ(script.Boxes()[0].caption, "Ambrel Security");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_QUESTION);
  const auto removals = world_.Requests("remove-soft-token.php");
  // Three clicks but two requests: the refused one must not reach the portal.
  ASSERT_EQ(removals.size(), 2u);
  // The portal gets the id without dashes: five bytes make ten hex digits, plus the terminator
  // makes 11.
  char plain[11];
  std::snprintf(plain, sizeof plain, "%02X%02X%02X%02X%02X", a.tokenId[0], a.tokenId[1], a.tokenId[2], a.tokenId[3],
                a.tokenId[4]);
  EXPECT_EQ(removals[0].Field("softtoken"), plain);
  EXPECT_EQ(removals[0].Field("email"), "ann@example.test");
  EXPECT_EQ(removals[1].Field("email"), "ben@example.test");
}

TEST_F(SoftTokenChooserTest, AFailedPortalRemovalKeepsTheFile) {
  const SoftTokenSummary a = world_.Store("ann@example.test");
  // The queued reply replaces the fake's normal answer for this endpoint, so the removal fails
  // after the user has confirmed it.
  world_.portal().QueueReply("remove-soft-token.php", {.kind = PortalFakeReply::Kind::kDrop});
  Dlg dialog(world_.connection(), Current(a.tokenId), {});
  DialogScript script;
  script.Step([&](wxDialog& d) {
    ClickLink(d, 1);
    DialogScript::PumpUntil([&] { return !dialog.Busy(); });
    // The file goes only after the portal has agreed. A failure therefore leaves both the file and
    // its row, and the user can try again.
    EXPECT_TRUE(Stored(a.tokenId));
    EXPECT_EQ(List(d).GetItemCount(), 1);
    DialogScript::Press(&d, wxID_OK);
  });
  // Yes confirms the deletion; the second answer closes the warning about the failed exchange.
  script.AnswerBox(wxID_YES).AnswerBox();
  EXPECT_EQ(dialog.Run(nullptr), kResultOk);
  EXPECT_EQ(dialog.Choice().tokenId, a.tokenId);
  ASSERT_EQ(script.Boxes().size(), 2u);
  EXPECT_EQ(script.Boxes()[1].text, kCommunicationError);
  EXPECT_EQ(script.Boxes()[1].icon, wxICON_WARNING);
}

// The portal's removal runs off the window thread: the chooser stays live
// and shows that it is busy until the answer comes.
TEST_F(SoftTokenChooserTest, TheWindowStaysLiveWhileThePortalRemoves) {
  const SoftTokenSummary a = world_.Store("ann@example.test");
  const SoftTokenSummary b = world_.Store("ben@example.test");
  // The delay of 1500 ms lies above the 1000 ms limit checked after the click. A click that waited
  // for the reply would take at least 1500 ms and fail the check.
  world_.portal().QueueReply("remove-soft-token.php", {.body = "Status=Success", .delayMs = 1500});
  Dlg dialog(world_.connection(), Current(a.tokenId), {});
  DialogScript script;
  script.Step([&](wxDialog& d) {
    const auto clicked = std::chrono::steady_clock::now();
    ClickLink(d, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - clicked, std::chrono::milliseconds(1000)) << "the click returned";
    EXPECT_TRUE(dialog.Busy());
    // With the list and OK disabled, the user can neither pick another row nor confirm the choice
    // while its removal is under way.
    EXPECT_FALSE(List(d).IsEnabled());
    EXPECT_FALSE(d.FindWindow(wxID_OK)->IsEnabled());
    EXPECT_TRUE(Stored(a.tokenId)) << "the file waits for the portal";
    DialogScript::PumpUntil([&] { return !dialog.Busy(); });
    EXPECT_FALSE(Stored(a.tokenId));
    EXPECT_TRUE(List(d).IsEnabled());
    EXPECT_TRUE(d.FindWindow(wxID_OK)->IsEnabled());
    DialogScript::Press(&d, wxID_OK);
  });
  script.AnswerBox(wxID_YES);
  EXPECT_EQ(dialog.Run(nullptr), kResultOk);
  EXPECT_EQ(dialog.Choice().tokenId, b.tokenId);
}

// Closing the window ends the portal's removal at once (its waits take the
// window's cancel check) and keeps the file: the portal never took it.
TEST_F(SoftTokenChooserTest, ClosingTheWindowCancelsThePortalsRemoval) {
  const SoftTokenSummary a = world_.Store("ann@example.test");
  world_.Store("ben@example.test");
  // The reply would take 20 s while the check below allows 3 s, so the test passes only if closing
  // cuts the wait short.
  world_.portal().QueueReply("remove-soft-token.php", {.body = "Status=Success", .delayMs = 20000});
  // Declared outside the block so that the measured time covers the dialog's destructor as well as
  // the return from Run.
  std::chrono::steady_clock::time_point closed;
  {
    Dlg dialog(world_.connection(), Current(a.tokenId), {});
    DialogScript script;
    script.Step([&](wxDialog& d) {
      ClickLink(d, 1);
      EXPECT_TRUE(dialog.Busy());
      // Let the post reach the portal and wait there.
      DialogScript::PumpUntil([&] { return world_.Requests("remove-soft-token.php").size() == 1; });
      closed = std::chrono::steady_clock::now();
      d.Close();
    });
    script.AnswerBox(wxID_YES);
    EXPECT_EQ(dialog.Run(nullptr), kResultCancel);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(3));
  EXPECT_TRUE(Stored(a.tokenId));
}

TEST_F(SoftTokenChooserTest, AnotherServersSoftTokenIsDeletedLocallyButNotAdded) {
  const SoftTokenSummary c = world_.Store("cleo@example.test", "localhost");
  bool addRan = false;
  SoftTokenChooserActions actions;
  // The comma expression sets the flag and then returns kResultOk, so a wrongly started add would
  // show in addRan.
  actions.addSoftToken = [&](wxWindow*, NrvConnection&, SecretBuffer&) { return addRan = true, kResultOk; };
  Dlg dialog(world_.connection(), Current(c.tokenId, "LOCALHOST"), actions);
  DialogScript script;
  script.Step([&](wxDialog& d) {
    ASSERT_EQ(List(d).GetItemCount(), 1) << "hosts compare without case";
    // The choice's host is not the default vault server, so the add link shows a warning and the
    // action does not run.
    ClickLink(d, 0);
    EXPECT_FALSE(addRan);
    ClickLink(d, 1);
  });
  // The first answer closes that warning, the second confirms the deletion.
  script.AnswerBox().AnswerBox(wxID_YES);
  EXPECT_EQ(dialog.Run(nullptr), kResultOk);
  EXPECT_EQ(dialog.Choice().tokenId, TokenId{});
  EXPECT_FALSE(Stored(c.tokenId));
  ASSERT_EQ(script.Boxes().size(), 2u);
  EXPECT_EQ(script.Boxes()[0].text, "This software does not support adding Norvanes for the current remote server.");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_WARNING);
  // Only the local file is removed for another server's soft token; the portal is not asked.
  EXPECT_TRUE(world_.Requests("remove-soft-token.php").empty());
}

TEST_F(SoftTokenChooserTest, AddEndsWithTheNewSoftTokenAndItsPin) {
  const SoftTokenSummary a = world_.Store("ann@example.test");
  int addRuns = 0;
  SoftTokenChooserActions actions;
  actions.addSoftToken = [&](wxWindow* owner, NrvConnection& connection, SecretBuffer& pin) {
    EXPECT_NE(owner, nullptr);
    EXPECT_EQ(&connection, &world_.connection());
    // The cancelled first run has to leave the chooser open with its one row, which the step
    // checks before it clicks again.
    if (++addRuns == 1) return kResultCancel;  // the holder gave up
    // Does what a real add would do to the store. The action hands back only a result and a PIN,
    // so the chooser has to find the new soft token in the store by itself.
    world_.Store("dana@example.test");
    pin.Assign("2468", 4);
    return kResultOk;
  };
  Dlg dialog(world_.connection(), Current(a.tokenId), actions);
  DialogScript script;
  script.Step([&](wxDialog& d) {
    ClickLink(d, 0);
    EXPECT_TRUE(d.IsModal());
    EXPECT_EQ(List(d).GetItemCount(), 1);
    ClickLink(d, 0);
  });
  EXPECT_EQ(dialog.Run(nullptr), kResultOk);
  EXPECT_EQ(addRuns, 2);
  const std::vector<SoftTokenSummary> all = world_.connection().ListSoftTokens("", kSoftTokenDefaultPort);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(dialog.Choice().tokenId, all.front().tokenId);
  // Built from pointer and length, because the four PIN bytes were assigned without a terminating
  // null.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(dialog.HandedPin().data()), dialog.HandedPin().size()), "2468");
}

TEST_F(SoftTokenChooserTest, ChangePinRunsForTheChoiceAndStays) {
  world_.Store("ann@example.test");
  const SoftTokenSummary b = world_.Store("ben@example.test");
  std::vector<TokenId> changed;
  SoftTokenChooserActions actions;
  actions.changePin = [&](wxWindow*, NrvConnection&, const SoftTokenSummary& token) {
    changed.push_back(token.tokenId);
    return kResultOk;
  };
  Dlg dialog(world_.connection(), Current(b.tokenId), actions);
  DialogScript script;
  script.Step([&](wxDialog& d) {
    ClickLink(d, 2);
    EXPECT_TRUE(d.IsModal());
    EXPECT_EQ(List(d).GetItemCount(), 2);
    // A PIN change does not end the chooser, so the step closes it. That is why Run gives Cancel
    // although the change itself succeeded.
    d.Close();
  });
  EXPECT_EQ(dialog.Run(nullptr), kResultCancel);
  // Exactly one call, made with the preselected token and not with the other stored one.
  EXPECT_EQ(changed, std::vector<TokenId>{b.tokenId});
}

}  // namespace
}  // namespace Norvane
