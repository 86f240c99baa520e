/*
 * Checks the rules behind the explorer's lists without opening a panel: menus, search matching,
 * drop effects, history, row sorting and the lookup of the URL handler. Menu, search, drop and
 * find cases come from a data table whose first field names the kind and whose last field is the
 * expected answer. The sorting tests hand rows and direction to shared sort state, which the
 * comparators read because they receive only row numbers. The history tests run short sequences of
 * pushes and moves on fresh objects.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "explorer/context_menu.h"
#include "explorer/explorer_history.h"
#include "explorer/explorer_search.h"
#include "explorer/explorer_sort.h"
#include "explorer/explorer_views.h"
#include "explorer/list_drop.h"
#include "platform/url_protocol.h"
#include "testing/support/private_desktop.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

// Flattens a menu to one line, with a separator as "-" and a run of link entries in brackets. The
// end of a run shows only at the next entry, when the comma is already added, so "]" is inserted
// before that comma: Open, then link entries A and B, then Z give "Open,[A,B],Z".
std::string MenuText(const std::vector<ContextMenuEntry>& menu) {
  std::string text;
  bool inLink = false;
  for (const ContextMenuEntry& e : menu) {
    if (!text.empty()) text += ",";
    if (e.inLinkMenu && !inLink) text += "[";
    if (!e.inLinkMenu && inLink) text.insert(text.size() - 1, "]");
    inLink = e.inLinkMenu;
    text += e.id == kMenuSeparator ? "-" : e.label;
  }
  return text;
}

TEST(ExplorerLists, MenusAndSearchesFromTheTable) {
  for (const auto& line : test::ReadDataFile("explorer_lists.txt")) {
    SCOPED_TRACE("explorer_lists.txt:" + std::to_string(line.number));
    const auto& f = line.fields;
    if (f[0] == "menu") {
      // A wrong field count ends the whole test before an index past the end is read, while a
      // wrong answer is only recorded and the next line still runs.
      ASSERT_EQ(f.size(), 8u);
      ContextMenuState s;
      s.selected = std::stoi(f[1]);
      s.vaultView = f[2] == "vault";
      s.itemKind = static_cast<uint32_t>(std::stoul(f[3]));
      s.itemBlocked = f[4] == "1";
      s.pastable = f[5] == "1";
      s.masterToken = f[6] == "1";
      EXPECT_EQ(MenuText(ContextMenuEntries(s)), f[7]);
    } else if (f[0] == "search") {
      ASSERT_EQ(f.size(), 4u);
      // The table gives the pattern before the name, the reverse of the order in which
      // SearchMatches takes them.
      EXPECT_EQ(SearchMatches(f[2], SearchPieces(f[1])), f[3] == "1");
    } else if (f[0] == "drop") {
      ASSERT_EQ(f.size(), 9u);
      // Filled by position: the columns follow the order of DragState's members, so moving a
      // member changes what a column means.
      DragState s{f[1] == "1", f[2] == "1", f[3] == "1", f[4] == "1", f[5] == "1", f[6] == "1", f[7] == "1"};
      const DropEffect effect = ChooseDropEffect(s);
      EXPECT_EQ(effect == DropEffect::None ? "none" : effect == DropEffect::Copy ? "copy" : "move", f[8]);
    } else if (f[0] == "find") {
      ASSERT_EQ(f.size(), 3u);
      EXPECT_EQ(SearchTextAllowed(f[1]), f[2] == "1");
    } else {
      // A misspelt kind fails here instead of being skipped unnoticed.
      ADD_FAILURE() << "unknown kind " << f[0];
    }
  }
}

TEST(ExplorerLists, SearchPiecesDropEmptyOnes) {
  EXPECT_EQ(SearchPieces("*.TXT"), std::vector<std::string>{".txt"});
  // The gap between the two asterisks and the end after the last one would be empty pieces; only a
  // and the lower-cased b remain.
  EXPECT_EQ(SearchPieces("a**B*"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(SearchPieces("").empty());
}

std::string Loc(int i) { return "nrv://h/V/f" + std::to_string(i) + "/"; }

TEST(ExplorerHistory, KeepsTheLastTenAndDropsForwardEntries) {
  ExplorerHistory h;
  for (int i = 0; i < 11; ++i) h.Push(Loc(i));
  // Eleven pushes meet a limit of ten, so Loc(0) falls off the front and Loc(1) becomes the
  // oldest.
  ASSERT_EQ(h.Entries().size(), 10u);
  EXPECT_EQ(h.Entries().front(), Loc(1));
  int backs = 0;
  while (h.Back()) ++backs;
  // Ten entries allow nine steps back; the tenth call returns none and leaves the index on the
  // oldest entry.
  EXPECT_EQ(backs, 9);
  EXPECT_EQ(h.Entries()[h.Index()], Loc(1));
  EXPECT_EQ(h.Forward(), Loc(2));
  EXPECT_EQ(h.Forward(), Loc(3));
  // The shown entry again (a refresh) adds nothing.
  h.Push(Loc(3));
  // The index stands at 2, on Loc(3). A push treated as new would cut the seven entries after it
  // and leave four, so a size of ten shows that they survived.
  EXPECT_EQ(h.Entries().size(), 10u);
  // Back twice, then somewhere new: the two forward entries go.
  h.Clear();
  for (int i = 0; i < 4; ++i) h.Push(Loc(i));
  (void)h.Back();
  (void)h.Back();
  // The index went from 3 back to 1, so Loc(2) and Loc(3) lie ahead of it and are dropped.
  h.Push("nrv://h/new/");
  EXPECT_EQ(h.Entries(), (std::vector<std::string>{Loc(0), Loc(1), "nrv://h/new/"}));
  EXPECT_FALSE(h.Forward());
  EXPECT_FALSE(ExplorerHistory().Back());
}

TEST(ExplorerHistory, UpFollowsSearchesParentsAndTheTrail) {
  ExplorerHistory h;
  // With a search suffix Up only leaves the hits and stays in the searched folder; without one it
  // goes to the parent.
  EXPECT_EQ(h.Up("nrv://h/v/f/", "?search=x"), "nrv://h/v/f/");
  EXPECT_EQ(h.Up("nrv://h/v/f/", ""), "nrv://h/v/");
  // A vault opened from a group folder: Up at its top returns there.
  h.RememberLocation("nrv://h/GROUP");
  EXPECT_EQ(h.TrailFirst(), "nrv://h/GROUP");
  const std::string vaultTop = "nrv://h/1A0B0C0D0E0F/";
  EXPECT_EQ(h.Up(vaultTop, ""), "nrv://h/GROUP");
  // Up has used the trail and emptied it, which is why the same call below gives another answer.
  EXPECT_TRUE(h.TrailFirst().empty());
  // Without a trail Up at a vault's top goes to the server root.
  EXPECT_EQ(h.Up(vaultTop, ""), "nrv://h/");
  // The address box clears the trail; a server root does too.
  h.RememberLocation("nrv://h/GROUP");
  h.RememberLocation("");
  EXPECT_TRUE(h.TrailFirst().empty());
  h.RememberLocation("nrv://h/A");
  h.RememberLocation("nrv://h/B");
  EXPECT_EQ(h.TrailFirst(), "nrv://h/B");
  EXPECT_EQ(h.TrailSecond(), "nrv://h/A");
  h.RememberLocation("nrv://h/B");
  // B was already first, so remembering it again empties the second entry instead of moving B down
  // into it.
  EXPECT_TRUE(h.TrailSecond().empty());
  h.RememberLocation("nrv://h/");
  EXPECT_TRUE(h.TrailFirst().empty());
}

TEST(ExplorerHistory, BackPastTheTrailsFolderClearsIt) {
  ExplorerHistory h;
  h.Push("nrv://h/GROUP");
  h.RememberLocation("nrv://h/GROUP");
  h.Push("nrv://h/1A0B0C0D0E0F/");
  // Back lands on the folder the trail holds and empties it; if it stayed, a later Up from a
  // vault's top would lead here instead of to the server root.
  EXPECT_EQ(h.Back(), "nrv://h/GROUP");
  EXPECT_TRUE(h.TrailFirst().empty());
}

FileEntry File(std::string name, int64_t size, int64_t modified, bool folder = false) {
  FileEntry e;
  e.name = std::move(name);
  e.size = size;
  e.modified = modified;
  e.isFolder = folder ? 1 : 0;
  return e;
}

VaultItem Item(uint32_t kind, std::string id, std::string name, uint64_t value = 0) {
  VaultItem i;
  i.kind = kind;
  i.id = std::move(id);
  i.name = std::move(name);
  i.value = value;
  return i;
}

// The row names in the order a comparator sorts them.
template <typename Rows>
std::string Sorted(const Rows& rows, RowComparator compare, int direction) {
  // Direction and rows must both be set before the sort starts, since the comparators take them
  // from shared state.
  SetSortDirection(direction);
  SetSortData(&rows);
  std::vector<intptr_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<intptr_t>(i);
  // A comparator answers below, at or above zero, and the test for below zero makes that a strict
  // order. Rows that compare equal keep their input order.
  std::stable_sort(order.begin(), order.end(), [&](intptr_t a, intptr_t b) { return compare(a, b) < 0; });
  std::string text;
  for (intptr_t i : order) text += (text.empty() ? "" : ",") + rows[static_cast<size_t>(i)].name;
  // The direction outlives this call, so it goes back to ascending for whichever test runs next.
  SetSortDirection(1);
  return text;
}

TEST(ExplorerSort, TheNineComparators) {
  // Docs and archive tie on size, as do b.TXT and a.doc, and each pair is listed in the reverse of
  // its expected ascending order, so a stable sort without a tiebreak would fail. Expecting
  // archive before Docs also shows that case is ignored.
  const std::vector<FileEntry> files = {File("b.TXT", 30, 300), File("Docs", 0, 100, true), File("a.doc", 30, 200),
                                        File("c.bin", 10, 100), File("archive", 0, 400, true)};
  // Comparing whole names would put X/b/c.txt before x/z.txt, as b comes before z. The expected
  // order compares the folder part first, and x comes before X/b.
  const std::vector<FileEntry> hits = {File("x/z.txt", 1, 1), File("a.txt", 2, 2), File("X/b/c.txt", 3, 3),
                                       File("w/dir", 0, 4, true)};
  // The kind outranks the sorted column: the policy has value 1 and still comes last by size,
  // after the vaults with 20.
  const std::vector<VaultItem> items = {
      Item(kItemPolicy, "P1", "policy", 1),       Item(kItemToken, "T9", "token b", 5),
      Item(kItemServerGroup, "00-00-00-00-00", "Shared vaults"), Item(kItemVault, "0B", "vault b", 20),
      Item(kItemVault, "0A", "Vault a", 20),      Item(kItemToken, "T1", "Token A", 7)};
  struct Case {
    const char* what;
    std::function<std::string()> sorted;
    const char* expected;
  };
  const Case cases[] = {
      {"name", [&] { return Sorted(files, CompareFileName, 1); }, "archive,Docs,a.doc,b.TXT,c.bin"},
      {"name down", [&] { return Sorted(files, CompareFileName, -1); }, "c.bin,b.TXT,a.doc,Docs,archive"},
      {"size", [&] { return Sorted(files, CompareFileSize, 1); }, "archive,Docs,c.bin,a.doc,b.TXT"},
      {"size down: files first", [&] { return Sorted(files, CompareFileSize, -1); }, "b.TXT,a.doc,c.bin,Docs,archive"},
      {"type", [&] { return Sorted(files, CompareFileType, 1); }, "archive,Docs,c.bin,a.doc,b.TXT"},
      {"modified", [&] { return Sorted(files, CompareFileModified, 1); }, "Docs,archive,c.bin,a.doc,b.TXT"},
      {"path: no folders first", [&] { return Sorted(hits, CompareFilePath, 1); }, "a.txt,w/dir,x/z.txt,X/b/c.txt"},
      {"item name: shared group after vaults", [&] { return Sorted(items, CompareItemName, 1); },
       "Vault a,vault b,Shared vaults,Token A,token b,policy"},
      {"item name down", [&] { return Sorted(items, CompareItemName, -1); },
       "policy,token b,Token A,Shared vaults,vault b,Vault a"},
      {"item size", [&] { return Sorted(items, CompareItemSize, 1); },
       "Vault a,vault b,Shared vaults,token b,Token A,policy"},
      {"item id", [&] { return Sorted(items, CompareItemId, 1); },
       "Vault a,vault b,Shared vaults,Token A,token b,policy"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.sorted(), c.expected) << c.what;
}

TEST(ExplorerSort, MissingDataOrRowsCompareEqualAndColumnsPickComparators) {
  // The cast tells which row type is meant; a bare nullptr would not.
  SetSortData(static_cast<const std::vector<FileEntry>*>(nullptr));
  EXPECT_EQ(CompareFileName(0, 1), 0);
  const std::vector<FileEntry> one = {File("a", 1, 1)};
  SetSortData(&one);
  // Row 5 does not exist in a list of one, and the answer is equal rather than a read past the
  // end.
  EXPECT_EQ(CompareFileSize(0, 5), 0);
  EXPECT_EQ(CompareItemName(0, 0), 0);  // the items are not the sort data
  // The first argument is the list mode, the second the column: column 2 is the type in mode 1 but
  // the path in mode 2.
  EXPECT_EQ(ColumnComparator(1, 2), &CompareFileType);
  EXPECT_EQ(ColumnComparator(2, 2), &CompareFilePath);
  EXPECT_EQ(ColumnComparator(1, 3), &CompareFileModified);
  EXPECT_EQ(ColumnComparator(2, 0), &CompareFileName);
  EXPECT_EQ(ColumnComparator(0, 1), &CompareItemSize);
  EXPECT_EQ(ColumnComparator(0, 2), &CompareItemName);
  EXPECT_EQ(ColumnComparator(0, 3), &CompareItemId);
}

// The handler's program as the desktop names it; nothing when no handler is
// set or its program is missing.
TEST(ExplorerViews, ProtocolCommandIsTheHandlersProgram) {
  test::PrivateDesktop desktop("protocol-command");
  EXPECT_EQ(ReadUrlProtocolCommand(), "");
  const std::string entry(kNrvDesktopEntry);
  desktop.Entry(entry, "x-scheme-handler/nrv;");
  desktop.Default("x-scheme-handler/nrv", entry);
  const std::string program = ReadUrlProtocolCommand();
  // Only the file name and the absolute form are checked, because the directory that holds "true"
  // differs between systems.
  EXPECT_EQ(std::filesystem::path(program).filename(), "true");
  EXPECT_TRUE(std::filesystem::path(program).is_absolute());
}

}  // namespace
}  // namespace Norvane
