// The Master group list, its group editor and the name synchronisation on
// simulated Masters in the in-process readers: the operator in reader 0
// with its PIN and answer verified, a second Master beside it. What the
// save writes is read from the simulator's second group list.
#include <gtest/gtest.h>
#include <wx/button.h>

#include <string>
#include <utility>
#include <vector>

#include "core/token/card/data_objects.h"
#include "core/token/card/groups.h"
#include "core/token/card/key_references.h"
#include "core/token/programming/master_token_test_support.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/token-sim/rig.h"
#include "ui/master_dialogs/create_groups.h"
#include "ui/master_dialogs/edit_group.h"
#include "ui/master_dialogs/master_dialogs_test_support.h"
#include "ui/master_dialogs/sync_master_groups.h"

namespace Norvane {
namespace {

using testing::DialogScript;
using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenState;

constexpr char kPin[] = "1357";
constexpr char kAnswer[] = "Rex";
constexpr uint32_t kOperatorSerial = 0x00005801;
constexpr uint32_t kOtherSerial = 0x00007001;
// The PUT DATA instruction byte; OperatorWrites counts these commands in the log.
constexpr uint8_t kInsPutData = 0xDB;

struct Row {
  std::string name, id;
  bool operator==(const Row&) const = default;
  // GoogleTest finds this by argument-dependent lookup and prints name and id when a comparison
  // fails, not raw bytes.
  friend void PrintTo(const Row& r, std::ostream* os) { *os << r.name << " " << r.id; }
};

// Reads the displayed text from top to bottom, whereas GroupOf looks into the data behind it, so a
// test can check that both took a change.
std::vector<Row> Rows(wxCreateGroups& d) {
  std::vector<Row> rows;
  for (long i = 0; i < d.groupList_->GetItemCount(); ++i)
    rows.push_back({d.groupList_->GetItemText(i, 0).utf8_string(), d.groupList_->GetItemText(i, 1).utf8_string()});
  return rows;
}

// Searching on from -1 starts at the first row; the result is -1 when nothing is selected, so
// check it before using it as a row.
long Selected(wxCreateGroups& d) { return d.groupList_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); }
long RowNamed(wxCreateGroups& d, const char* name) { return d.groupList_->FindItem(-1, wxString::FromUTF8(name)); }

void SelectRow(wxCreateGroups& d, long row) {
  d.groupList_->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
}

// Activates the row (double click) and ends its editor with `text`, as
// Enter would; whether the row took the text.
bool RenameInPlace(wxCreateGroups& d, long row, const wxString& text) {
  wxListEvent activated(wxEVT_LIST_ITEM_ACTIVATED, d.groupList_->GetId());
  activated.SetEventObject(d.groupList_);
  activated.m_itemIndex = row;
  // ProcessEvent runs the dialog's handler before it returns, so the editor must be open on the
  // next line.
  d.groupList_->GetEventHandler()->ProcessEvent(activated);
  wxTextCtrl* editor = d.groupList_->GetEditControl();
  if (editor == nullptr) {
    ADD_FAILURE() << "no editor";
    return false;
  }
  editor->SetValue(text);
  // False means not cancelled. The dialog can still veto the end of the edit, which leaves the old
  // text in the row, so the row's text decides the result.
  d.groupList_->EndEditLabel(false);
  return d.groupList_->GetItemText(row, 0) == text;
}

// Points into the dialog's own list, so use the result at once: adding a group can move the
// entries. Null when no named group has the id; a free id counts as absent until it is taken.
const GroupEntry* GroupOf(wxCreateGroups& d, const TokenId& id) {
  for (const GroupEntry& g : d.Master().groups)
    if (g.id == id) return &g;
  return nullptr;
}

// A decoded snapshot of the token's second group list; call it again after a save to see the new
// content.
GroupList SecondList(SimulatedTokenOnReader& sim) {
  return sim.token().WithState([](TokenState& s) {
    const auto& v = s.values["do." + test::HexNumber(kTagGroupList2, 6)];
    return DecodeGroupList(v.data(), v.size());
  });
}

// Common course of these tests: Operator builds the token state, Start inserts and verifies it,
// then a DialogScript is filled before ShowModal blocks. Each Step serves one dialog in the order
// they open, so a click that opens a nested dialog runs the next step before it returns. Each
// AnswerBox answers one message box in the same way, and the Boxes count afterwards shows that no
// other box appeared.
class GroupDialogsTest : public MasterDialogsFixture {
 protected:
  TokenId Range(unsigned n) const { return MasterRangeId(test::IdOf(profile_), n); }

  // The operator: "Sales", "R&D" and "Everyone", the groups given, a
  // question with its answer, free ids for `freeIds` more groups (the
  // first with requirement 0).
  TokenState Operator(std::vector<GroupEntry> more = {}, unsigned freeIds = 2) {
    TokenState s = test::MasterOfItsOwn(profile_.role, profile_.serial, kPin, "Master One");
    // A free id is an entry without a name. By default these are Range(10) with requirement 0 and
    // Range(11) with 1, the order in which new groups take them.
    for (unsigned i = 0; i < freeIds; ++i) more.push_back({Range(10 + i), "", uint8_t(i == 0 ? 0 : 1)});
    s = WithOperatorGroups(std::move(s), more);
    // The question and its answer share number 1, which Start verifies.
    test::SetObject(s, kTagQuestion1, test::Text("First pet?"));
    test::SetReference(s, AnswerReference(profile_.firmware, 1), test::Secret(kAnswer));
    return s;
  }
  // Uses fatal assertions, which only leave this function, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE. The PIN goes first, then the answer.
  void Start(TokenState s) {
    ASSERT_NO_FATAL_FAILURE(InsertOperator(std::move(s), kPin));
    ASSERT_EQ(master_.VerifySecurityAnswer(test::Secret(kAnswer), 1), kTokenOk);
    // Commands sent by the set-up would otherwise be counted as the dialog's.
    operator_->token().ClearLog();
  }
  size_t OperatorWrites() { return TokenSim::Commands(*operator_, kInsPutData).size(); }

  // Range and Operator both use this profile, so the ids in the tests belong to the inserted
  // token's range.
  TokenSim::TokenProfile profile_{.role = kRoleMaster, .serial = kOperatorSerial, .firmware = 114};
};

TEST_F(GroupDialogsTest, ATokenThatIsNoMasterEndsTheListAtOnce) {
  // A user token bound as the session's token, then no token at all.
  SimulatedTokenOnReader& user = Plug(1, test::FactoryToken(0x01, 0x5810));
  ASSERT_EQ(master_.Connect(kTokenTypeUser), kTokenOk);
  // Round 0 has the user token in the reader; the Unplug at the end of the loop empties it for
  // round 1.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    DialogScript script;
    // The step presses nothing, since the dialog has to end by itself after its message.
    script.Step([](wxDialog& d) { AwaitEnd(d); }).AnswerBox();
    wxCreateGroups dialog(nullptr, &master_);
    EXPECT_EQ(dialog.ShowModal(), kEndCancel);
    ASSERT_EQ(script.Boxes().size(), 1u);
    EXPECT_EQ(script.Boxes()[0].caption, "Master Not Found");
    EXPECT_EQ(script.Boxes()[0].text,
              "No Master or GrandMaster was found to edit Norvane Groups on. Please connect a Master and try again.");
    EXPECT_EQ(script.Boxes()[0].icon, wxICON_WARNING);
    Unplug(user);
  }
}

TEST_F(GroupDialogsTest, NewGroupsTakeTheFreeIdsUntilNoneIsLeft) {
  // The extra group occupies the plain name New Group, so the first proposal has to be New Group
  // 1.
  ASSERT_NO_FATAL_FAILURE(Start(Operator({{Range(3), "New Group", 1}})));
  DialogScript script;
  script.Step([&](wxDialog& d) {
    auto& groups = dynamic_cast<wxCreateGroups&>(d);
    EXPECT_EQ(groups.status_->GetLabel(), "Master - Master One");
    ASSERT_EQ(Rows(groups).size(), 4u) << "the named groups, by name";
    EXPECT_EQ(Rows(groups)[0], (Row{"Everyone", "00-00-00-00-09"}));
    EXPECT_EQ(groups.NewGroupName(), "New Group 1");
    EXPECT_FALSE(groups.Modified());

    Click(groups.newGroupButton_);
    EXPECT_EQ(Rows(groups)[0], (Row{"New Group 1", FormatTokenId(Range(10))})) << "at the top";
    EXPECT_EQ(Selected(groups), 0);
    ASSERT_NE(groups.groupList_->GetEditControl(), nullptr) << "named at once";
    EXPECT_EQ(groups.groupList_->GetEditControl()->GetValue(), "New Group 1");
    EXPECT_EQ(GroupOf(groups, Range(10))->flag, 0) << "the free slot's requirement";
    EXPECT_TRUE(groups.Modified());
    EXPECT_EQ(groups.NewGroupName(), "New Group 2");

    // The open editor's text is applied to its row first.
    groups.groupList_->GetEditControl()->SetValue("Support");
    // Naming the first row Support releases New Group 1 before the next name is chosen, so it is
    // proposed again instead of New Group 2.
    Click(groups.newGroupButton_);
    EXPECT_EQ(Rows(groups)[0], (Row{"New Group 1", FormatTokenId(Range(11))})) << "the name is free again";
    EXPECT_EQ(Rows(groups)[1], (Row{"Support", FormatTokenId(Range(10))}));
    EXPECT_EQ(GroupOf(groups, Range(10))->name, "Support");
    EXPECT_EQ(groups.groupList_->GetEditControl()->GetValue(), "New Group 1") << "on the new row";

    // Range(10) and Range(11) are taken, so this click only brings the message: four rows at the
    // start plus two make six.
    Click(groups.newGroupButton_);
    EXPECT_EQ(Rows(groups).size(), 6u) << "nothing added";
    EXPECT_TRUE(groups.Master().unnamedGroups.empty());
    groups.groupList_->EndEditLabel(true);
    d.EndModal(kEndCancel);
  });
  script.AnswerBox();
  wxCreateGroups dialog(nullptr, &master_);
  dialog.ShowModal();
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "Out of Space");
  EXPECT_EQ(script.Boxes()[0].text,
            "The new group could not be created because this Master has already used up all of its new group IDs.");
  // Added groups live in the dialog's data until OK, so cancelling has sent no write.
  EXPECT_EQ(OperatorWrites(), 0u);
}

TEST_F(GroupDialogsTest, ADuplicateMasterAsksBeforeAddingAGroup) {
  TokenState s = Operator();
  // The role byte and serial 0x5842, unlike the token's own 0x5801; a stored Master id that
  // differs from the token's id marks it as a duplicate.
  const TokenId original = {kRoleMaster, 0, 0, 0x58, 0x42};
  test::SetObject(s, kTagMasterId, test::Bytes(original.begin(), original.end()));
  ASSERT_NO_FATAL_FAILURE(Start(std::move(s)));
  DialogScript script;
  script.Step([&](wxDialog& d) {
    auto& groups = dynamic_cast<wxCreateGroups&>(d);
    // The refusal leaves the three starting groups. The second click asks again, so an answer is
    // not remembered.
    Click(groups.newGroupButton_);  // No
    EXPECT_EQ(Rows(groups).size(), 3u);
    EXPECT_FALSE(groups.Modified());
    Click(groups.newGroupButton_);  // Yes
    EXPECT_EQ(Rows(groups).size(), 4u);
    groups.groupList_->EndEditLabel(true);
    d.EndModal(kEndCancel);
  });
  script.AnswerBox(wxID_NO).AnswerBox(wxID_YES);
  wxCreateGroups dialog(nullptr, &master_);
  dialog.ShowModal();
  ASSERT_EQ(script.Boxes().size(), 2u);
  EXPECT_EQ(script.Boxes()[0].caption, "Master Group Warning");
  EXPECT_EQ(script.Boxes()[0].text,
            "WARNING: This Master is a duplicate of another Master. Only one Master in a duplicate set should be "
            "used to add groups. Once groups have been created on one Master, they should be copied to the "
            "duplicates using the \"Sync Group Names\" button.\n\nWould you still like to proceed?");
}

TEST_F(GroupDialogsTest, RenamesFollowTheNameRules) {
  ASSERT_NO_FATAL_FAILURE(Start(Operator({{Range(3), "Open Door", 0}, {Range(4), "Vault", 5}})));
  const wxString name64(64, 'a');
  const wxString emoji = wxString::FromUTF8("\xF0\x9F\x98\x80");  // two UTF-16 units
  // The limit counts UTF-16 units: 62 letters and the emoji make 64 and pass, 63 and the emoji
  // make 65 and fail, although that is only 64 characters. Likewise 32 emoji make 64 units and 33
  // make 66.
  wxString units64 = wxString(62, 'b') + emoji, units65 = wxString(63, 'b') + emoji;
  wxString emoji32, emoji33;
  for (int i = 0; i < 32; ++i) emoji32 += emoji;
  emoji33 = emoji32 + emoji;
  const char* kLong = "The group name cannot exceed 64 characters.";
  const char* kUsed = "This group name is already used by another group.";
  struct Case {
    const char* what;
    wxString name;
    bool accepted;
    const char* message;  // null: none
  };
  // Only a refusal with a message expects a box; an empty name is refused silently.
  const Case cases[] = {
      {"empty", "", false, nullptr},
      {"65 units", wxString(65, 'a'), false, kLong},
      {"64 units", name64, true, nullptr},
      {"63 + one outside the BMP", units65, false, kLong},
      {"62 + one outside the BMP", units64, true, nullptr},
      {"another row's name in other case", "r&d", false, kUsed},
      {"its own name in other case", "SALES", true, nullptr},
  };
  DialogScript script;
  script.Step([&](wxDialog& d) {
    auto& groups = dynamic_cast<wxCreateGroups&>(d);
    size_t boxes = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // An accepted name is changed back to Sales at the end of its round, so each case starts
      // from the same group.
      const long row = RowNamed(groups, "Sales") >= 0 ? RowNamed(groups, "Sales") : RowNamed(groups, "SALES");
      ASSERT_GE(row, 0);
      const wxString before = groups.groupList_->GetItemText(row);
      EXPECT_EQ(groups.ApplyGroupRename(c.name, row, false), c.accepted);
      EXPECT_EQ(groups.groupList_->GetItemText(row), c.accepted ? c.name : before);
      if (c.message != nullptr) ++boxes;
      ASSERT_EQ(script.Boxes().size(), boxes);
      if (c.message != nullptr) {
        EXPECT_EQ(script.Boxes().back().text, c.message);
      }
      if (c.accepted) groups.ApplyGroupRename("Sales", row, false);
    }

    // In place: the editor's end is vetoed when refused.
    const long rd = RowNamed(groups, "R&D");
    EXPECT_FALSE(RenameInPlace(groups, rd, emoji33)) << "66 units";
    EXPECT_EQ(groups.groupList_->GetItemText(rd), "R&D");
    EXPECT_TRUE(RenameInPlace(groups, rd, emoji32)) << "64 units";
    // The data holds UTF-8, where these 64 units take 128 bytes, so the limit is not one of bytes.
    EXPECT_EQ(GroupOf(groups, Range(2))->name, emoji32.utf8_string());
    EXPECT_FALSE(RenameInPlace(groups, rd, "")) << "empty, no message";
    EXPECT_EQ(groups.groupList_->GetItemText(rd), emoji32);
    groups.groupList_->EditLabel(rd)->SetValue("Cancelled");
    groups.groupList_->EndEditLabel(true);
    EXPECT_EQ(groups.groupList_->GetItemText(rd), emoji32) << "a cancelled edit, no message";

    // A rename keeps the group's requirement.
    EXPECT_TRUE(RenameInPlace(groups, RowNamed(groups, "Open Door"), "Lobby"));
    EXPECT_TRUE(RenameInPlace(groups, RowNamed(groups, "Vault"), "Safe"));
    EXPECT_EQ(GroupOf(groups, Range(3))->flag, 0);
    EXPECT_EQ(GroupOf(groups, Range(4))->flag, 5);
    EXPECT_TRUE(groups.Modified());
    d.EndModal(kEndCancel);
  });
  // Three of these boxes belong to the case table, the two overlong names and r&d, and the fourth
  // to the 66 units in place.
  for (int i = 0; i < 4; ++i) script.AnswerBox();
  wxCreateGroups dialog(nullptr, &master_);
  dialog.ShowModal();
  ASSERT_EQ(script.Boxes().size(), 4u);
  EXPECT_EQ(script.Boxes()[3].text, kLong) << "in place";
}

TEST_F(GroupDialogsTest, TheEditorChangesOneGroupAndTheSameGroupStaysSelected) {
  ASSERT_NO_FATAL_FAILURE(Start(Operator({{Range(4), "Vault", 5}})));
  DialogScript script;
  // The function is copied into the step, which runs only once ShowModal is under way.
  auto editorStep = [&](std::function<void(wxEditGroup&)> fn) {
    script.Step([fn](wxDialog& d) { fn(dynamic_cast<wxEditGroup&>(d)); });
  };
  script.Step([&](wxDialog& d) {
    auto& groups = dynamic_cast<wxCreateGroups&>(d);
    // Only a message comes here, so the three editor steps below serve the later clicks.
    Click(groups.editGroupButton_);  // nothing selected
    Click(groups.newGroupButton_);
    // Applies the proposed name and closes the in-place editor before the group editor opens.
    groups.groupList_->EndEditLabel(false);
    const TokenId added = Range(10);
    ASSERT_EQ(Selected(groups), 0);
    // The editor ends with kEndCancel here; that must not clear a change made earlier.
    Click(groups.editGroupButton_);  // no change
    EXPECT_TRUE(groups.Modified()) << "kept from the new group";
    Click(groups.editGroupButton_);  // requirement only
    EXPECT_EQ(GroupOf(groups, added)->name, "New Group");
    EXPECT_EQ(GroupOf(groups, added)->flag, 1);
    ASSERT_GE(Selected(groups), 0);
    // After an edit the list follows the data's order, where the new group stands last, so it
    // moves from row 0 to row 4. The selection has to follow the id and not the row number.
    EXPECT_EQ(groups.groupList_->GetItemText(Selected(groups), 1), FormatTokenId(added))
        << "the same group, now at the end";
    EXPECT_EQ(Selected(groups), groups.groupList_->GetItemCount() - 1);

    SelectRow(groups, RowNamed(groups, "Vault"));
    Click(groups.editGroupButton_);  // 5 kept
    EXPECT_EQ(GroupOf(groups, Range(4))->name, "VAULT");
    EXPECT_EQ(GroupOf(groups, Range(4))->flag, 5);
    d.EndModal(kEndCancel);
  });
  script.AnswerBox();  // No Group Selected
  editorStep([](wxEditGroup& e) {
    EXPECT_EQ(e.GetTitle(), "Edit Norvane Group");
    EXPECT_EQ(e.idLabel_->GetLabel(), "Norvane Group ID:");
    EXPECT_EQ(e.name_->GetValue(), "New Group");
    EXPECT_EQ(e.verification_->GetCount(), 2u);
    EXPECT_EQ(e.verification_->GetSelection(), 0) << "its free slot's 0";
    Click(e.okButton_);
  });
  editorStep([](wxEditGroup& e) {
    Choose(e.verification_, 1);
    Click(e.okButton_);
  });
  editorStep([](wxEditGroup& e) {
    ASSERT_EQ(e.verification_->GetCount(), 3u);
    EXPECT_EQ(e.verification_->GetSelection(), 2);
    EXPECT_EQ(e.verification_->GetString(2), " Keep the current verification requirement");
    e.name_->SetValue("");
    // A refused OK leaves the editor open, so this one step can go through both messages and then
    // succeed.
    Click(e.okButton_);  // empty
    e.name_->SetValue("r&D");
    Click(e.okButton_);  // another group's name
    EXPECT_TRUE(e.IsModal());
    EXPECT_EQ(e.name_->GetValue(), "r&D") << "the user's text stays";
    e.name_->SetValue("VAULT");
    Click(e.okButton_);  // its own name in other case
  });
  script.AnswerBox().AnswerBox();
  wxCreateGroups dialog(nullptr, &master_);
  dialog.ShowModal();
  ASSERT_EQ(script.Boxes().size(), 3u);
  EXPECT_EQ(script.Boxes()[0].caption, "No Group Selected");
  EXPECT_EQ(script.Boxes()[0].text, "Please select a group from the list that you wish to edit.");
  EXPECT_EQ(script.Boxes()[1].text, "The group name cannot be empty.");
  EXPECT_EQ(script.Boxes()[2].text, "This group name is already used by another group.");
  EXPECT_EQ(script.Boxes()[2].caption, "Invalid Group Name");
}

TEST_F(GroupDialogsTest, TheEditorWithoutAChangeLeavesTheListUnmodified) {
  ASSERT_NO_FATAL_FAILURE(Start(Operator()));
  DialogScript script;
  script.Step([&](wxDialog& d) {
    auto& groups = dynamic_cast<wxCreateGroups&>(d);
    operator_->token().ClearLog();  // after the list was read
    SelectRow(groups, RowNamed(groups, "Sales"));
    Click(groups.editGroupButton_);
    EXPECT_FALSE(groups.Modified());
    Click(groups.okButton_);
  });
  script.Step([](wxDialog& d) {
    auto& e = dynamic_cast<wxEditGroup&>(d);
    // Sales is stored with requirement 1, which selects the entry for the PIN.
    EXPECT_EQ(e.verification_->GetSelection(), 1);
    // Setting the same text still counts as no change, because the values are compared.
    e.name_->SetValue("Sales");
    Click(e.okButton_);
  });
  wxCreateGroups dialog(nullptr, &master_);
  // The list itself ends with kEndOk even when there is nothing to save.
  EXPECT_EQ(dialog.ShowModal(), kEndOk);
  EXPECT_TRUE(operator_->token().CommandLog().empty()) << "OK without a change opens no session";
}

TEST_F(GroupDialogsTest, SavingWritesTheSecondGroupList) {
  // A PIN-only Master: its nested session gives 3, the write goes on.
  ASSERT_NO_FATAL_FAILURE(Start(Operator({{Range(3), "Open Door", 0}})));
  DialogScript script;
  script.Step([&](wxDialog& d) {
    auto& groups = dynamic_cast<wxCreateGroups&>(d);
    EXPECT_TRUE(RenameInPlace(groups, RowNamed(groups, "Sales"), "Field Sales"));
    EXPECT_TRUE(RenameInPlace(groups, RowNamed(groups, "Open Door"), "Lobby"));
    Click(groups.newGroupButton_);
    groups.groupList_->GetEditControl()->SetValue("Support");
    // OK with the in-place editor open still saves Support, so the pending text is applied first.
    Click(groups.okButton_);
  });
  wxCreateGroups dialog(nullptr, &master_);
  EXPECT_EQ(dialog.ShowModal(), kEndOk);
  const GroupList written = SecondList(*operator_);
  // Only the two renamed groups and the new one are written; R&D, Everyone and the free Range(11)
  // stay out.
  const std::vector<GroupEntry> expected = {
      {Range(1), "Field Sales", 1}, {Range(3), "Lobby", 0}, {Range(10), "Support", 0}};
  std::vector<GroupEntry> entries = written.entries;
  SortGroupsByName(entries);
  EXPECT_EQ(entries, expected);
}

TEST_F(GroupDialogsTest, FailedSavesKeepTheDialogAndItsChanges) {
  ASSERT_NO_FATAL_FAILURE(Start(Operator()));
  // A second list with little room left: a long phone number in it.
  GroupList crowded;
  // The phone number grows digit by digit until the encoded list has at least 4478 bytes, which
  // leaves too little room for a renamed group.
  crowded.phone = std::string(4440, '5');
  while (EncodeGroupList(crowded).size() < 4478) crowded.phone += '5';
  operator_->token().WithState([&](TokenState& s) { test::SetObject(s, kTagGroupList2, EncodeGroupList(crowded)); });
  DialogScript script;
  script.Step([&](wxDialog& d) {
    auto& groups = dynamic_cast<wxCreateGroups&>(d);
    EXPECT_TRUE(RenameInPlace(groups, RowNamed(groups, "Sales"), "Field Sales"));
    Click(groups.okButton_);  // no room
    EXPECT_TRUE(d.IsModal());
    // A save that does not fit must leave the old list as it was, not a shortened or partly
    // written one.
    EXPECT_EQ(SecondList(*operator_).phone, crowded.phone);
    EXPECT_TRUE(SecondList(*operator_).entries.empty());

    // The answer changed on the token since it was cached.
    operator_->token().WithState([&](TokenState& s) {
      // The session still holds the old answer, so the save can no longer verify it. The list is
      // emptied as well, so that lack of room cannot be the cause this time.
      test::SetReference(s, AnswerReference(profile_.firmware, 1), test::Secret("Rover"));
      test::SetObject(s, kTagGroupList2, {});
    });
    operator_->token().ClearLog();
    Click(groups.okButton_);
    EXPECT_EQ(OperatorWrites(), 0u);
    EXPECT_TRUE(d.IsModal());
    EXPECT_TRUE(groups.Modified());
    EXPECT_EQ(GroupOf(groups, Range(1))->name, "Field Sales");

    // Cancel and the close box ask the same question while changes are unsaved; No keeps the
    // dialog, Yes ends it with kEndCancel.
    Click(groups.cancelButton_);  // No
    EXPECT_TRUE(d.IsModal());
    EXPECT_EQ(groups.groupList_->GetItemText(RowNamed(groups, "Field Sales")), "Field Sales");
    d.Close();  // the close box: No
    EXPECT_TRUE(d.IsModal());
    d.Close();  // Yes
  });
  // Two boxes for the failed saves, then one for each of the three attempts to leave.
  script.AnswerBox().AnswerBox();
  script.AnswerBox(wxID_NO).AnswerBox(wxID_NO).AnswerBox(wxID_YES);
  wxCreateGroups dialog(nullptr, &master_);
  EXPECT_EQ(dialog.ShowModal(), kEndCancel);
  ASSERT_EQ(script.Boxes().size(), 5u);
  EXPECT_EQ(script.Boxes()[0].caption, "Not Enough Memory");
  EXPECT_EQ(script.Boxes()[0].text,
            "The group names could not be saved because the Master does not have enough memory. Try using shorter "
            "group names.");
  EXPECT_EQ(script.Boxes()[1].caption, "Master Not Found");
  EXPECT_EQ(script.Boxes()[1].text,
            "The Master whose groups are being modified can no longer be found. Please verify that the same Master "
            "is connected and try again.");
  for (size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(script.Boxes()[i].caption, "Changes Not Saved");
    EXPECT_EQ(script.Boxes()[i].text,
              "Changes to the Master's groups have not yet been saved. Would you like to continue without saving?");
  }
}

// --- Synchronisation -----------------------------------------------------------

class SyncGroupsTest : public GroupDialogsTest {
 protected:
  // Another Master that knows the operator's groups 1 and 2 (the second
  // only by its id text), the operator's first free id and a group of
  // its own.
  TokenState OtherMaster() {
    TokenState s = test::MasterOfItsOwn(kRoleMaster, kOtherSerial, kPin, "Master Two");
    TokenConfig config;
    // The first three ids lie in the operator's range and can be matched; the last lies in this
    // Master's own range. Range(2) carries its id text for a name, which counts as no name and
    // must not replace R&D.
    config.groups = {{Range(1), "Sales West", 0},
                     {Range(2), FormatTokenId(Range(2)), 1},
                     {Range(10), "Support", 0},
                     {MasterRangeId(test::IdOf(s.profile), 1), "Elsewhere", 1}};
    test::SetObject(s, kTagTokenConfig, EncodeTokenConfig(config));
    return s;
  }
};

TEST_F(SyncGroupsTest, NamesAreCopiedWhereTheIdsMatch) {
  ASSERT_NO_FATAL_FAILURE(Start(Operator()));
  DialogScript script;
  script.Step([&](wxDialog& d) {
    auto& groups = dynamic_cast<wxCreateGroups&>(d);
    Click(groups.syncButton_);  // only this Master: cancelled
    EXPECT_FALSE(groups.Modified());
    // Plugged between the clicks, so the first synchronisation dialog finds no source and the
    // second finds one at once.
    Plug(1, OtherMaster());
    Click(groups.syncButton_);  // copied
    EXPECT_TRUE(groups.Modified());
    EXPECT_EQ(Rows(groups), (std::vector<Row>{{"Everyone", "00-00-00-00-09"},
                                              {"R&D", FormatTokenId(Range(2))},
                                              {"Sales West", FormatTokenId(Range(1))},
                                              {"Support", FormatTokenId(Range(10))}}))
        << "in the data's order";
    // Sales had requirement 1, so the other Master's 0 came along with the name.
    EXPECT_EQ(GroupOf(groups, Range(1))->flag, 0);
    EXPECT_EQ(GroupOf(groups, Range(10))->flag, 0);
    ASSERT_EQ(groups.Master().unnamedGroups.size(), 1u) << "the copied id left the free list";
    EXPECT_EQ(groups.Master().unnamedGroups[0].id, Range(11));
    d.EndModal(kEndCancel);
  });
  script.Step([&](wxDialog& d) {
    auto& sync = dynamic_cast<wxSyncMasterGroups&>(d);
    EXPECT_EQ(sync.GetTitle(), "Synchronize Master Group Names");
    EXPECT_EQ(sync.source_->GetLabel(), "Please connect a different Master now...");
    EXPECT_EQ(sync.count_->GetLabel(), "None");
    EXPECT_FALSE(sync.syncButton_->IsEnabled());
    DialogScript::Press(&d, kEndCancel);
  });
  script.Step([&](wxDialog& d) {
    auto& sync = dynamic_cast<wxSyncMasterGroups&>(d);
    EXPECT_EQ(sync.source_->GetLabel(), "Master - Master Two");
    // Range(1), Range(2) and Range(10) are counted, although only two names are copied.
    EXPECT_EQ(sync.count_->GetLabel(), "3") << "its own group is not sync-able";
    EXPECT_TRUE(sync.syncButton_->IsEnabled());
    Click(sync.syncButton_);
  });
  wxCreateGroups dialog(nullptr, &master_);
  dialog.ShowModal();
  EXPECT_EQ(OperatorWrites(), 0u);
}

// Only pcscd reports readers changing.
TEST_F(SyncGroupsTest, PluggingASecondMasterSeenThroughPcscd) {
  ASSERT_NO_FATAL_FAILURE(Start(Operator()));
  DialogScript script;
  script.Step([&](wxDialog& d) {
    Click(dynamic_cast<wxCreateGroups&>(d).syncButton_);
    d.EndModal(kEndCancel);
  });
  script.Step([&](wxDialog& d) {
    auto& sync = dynamic_cast<wxSyncMasterGroups&>(d);
    // The test calls Notify itself, so each plug or unplug is looked for at a known moment without
    // waiting.
    sync.Notify();
    EXPECT_EQ(sync.count_->GetLabel(), "None");
    SimulatedTokenOnReader& other = Plug(1, OtherMaster());
    sync.Notify();
    EXPECT_EQ(sync.source_->GetLabel(), "Master - Master Two");
    EXPECT_EQ(sync.count_->GetLabel(), "3");
    EXPECT_TRUE(sync.syncButton_->IsEnabled());
    Unplug(other);
    // Taking the source away must undo the found state, including the enabled button, or a click
    // could ask for names from a token that is gone.
    sync.Notify();
    EXPECT_EQ(sync.source_->GetLabel(), "Please connect a different Master now...");
    EXPECT_EQ(sync.count_->GetLabel(), "None");
    EXPECT_FALSE(sync.syncButton_->IsEnabled());
    DialogScript::Press(&d, kEndCancel);
  });
  wxCreateGroups dialog(nullptr, &master_);
  dialog.ShowModal();
}

}  // namespace
}  // namespace Norvane
