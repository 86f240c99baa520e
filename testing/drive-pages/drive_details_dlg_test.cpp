// The drive details and group access dialogs on containers of a simulated
// token, with a private driver behind its control socket.
#include "client/pages/drive_details/drive_details_dlg.h"

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/secure_drive/container_file.h"
#include "client/secure_drive/container_layout.h"
#include "client/secure_drive/drive_engine.h"
#include "client/secure_drive/header_writer.h"
#include "client/secure_drive/secure_drive_results.h"
#include "client/secure_drive/test_containers.h"
#include "drive_world.h"
#include "core/token/card/data_objects.h"
#include "core/token/card/key_references.h"
#include "core/token/card/key_records.h"
#include "core/token/codec/text.h"
#include "core/token/session/token_session_test_support.h"
#include "client/program/process_objects.h"
#include "driver/control/control_device.h"
#include "driver/control/driver_state.h"
#include "driver/interface/control_interface.h"
#include "driver/norvaned/control_server.h"
#include "platform/byte_order.h"
#include "platform/kio/file_io.h"
#include "platform/kio/mount_manager.h"
#include "platform/registry.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/key-model/key_model.h"
#include "testing/token-sim/key_store.h"
#include "ui/controller/norvane_gui.h"

namespace Norvane {
namespace {

namespace fs = std::filesystem;
using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenProfile;
using TokenSim::TokenState;
using testing::DialogScript;

// Checks the rows built for a drive's details, then the details and group access dialogs on real
// container files made for a simulated token. The fixture gives the token its groups and keys,
// makes containers for chosen group numbers, and reads the key set straight from the file, so a
// change is checked on disk and not through the dialog. Scripted steps work each dialog while it
// is modal, and what was saved is read back from the container or the registry. The token holds 33
// groups, one more than a drive may have, so that checking every row goes over the limit.
constexpr size_t kTokenGroups = 33;

// The number is the last id byte, so ids stay distinct for numbers up to 255.
TokenId GroupId(size_t n) { return {0x81, 0, 0, 0x47, uint8_t(n)}; }
// Two digits with a leading zero, as in "Group 05": eight characters and the terminator, well
// within the buffer.
std::string GroupName(size_t n) {
  char name[16];
  std::snprintf(name, sizeof name, "Group %02zu", n);
  return name;
}

// Copies one wide character to one 16-bit unit, which is right for the characters used here, such
// as U+00E9, but would cut those above U+FFFF.
std::vector<std::u16string> Column(wxListCtrl* list, int column) {
  std::vector<std::u16string> out;
  for (long row = 0; row < list->GetItemCount(); ++row) {
    const std::wstring w = list->GetItemText(row, column).ToStdWstring();
    out.emplace_back(w.begin(), w.end());
  }
  return out;
}

class DriveDetails : public test::DriveWorld {
 protected:
  // A group needs both parts: its entry in the token's configuration, which gives the name, and a
  // key held under the same id.
  void PrepareToken(TokenState& s) override {
    TokenConfig config;
    for (size_t n = 0; n < kTokenGroups; ++n) {
      config.groups.push_back({GroupId(n), GroupName(n), 1});
      TokenSim::HoldKey(s, GroupId(n), KeyModel::RandomKey());
    }
    test::SetObject(s, kTagTokenConfig, EncodeTokenConfig(config));
  }

  // Takes group numbers in place of ids. A null owner leaves the choice to the base fixture; the
  // test with another token's drive passes one.
  SecureDriveRecord MakeDrive(const std::string& name, const std::vector<size_t>& groups,
                              const TokenId* owner = nullptr) {
    std::vector<TokenId> ids;
    for (size_t n : groups) ids.push_back(GroupId(n));
    return DriveWorld::MakeDrive(name, ids, owner);
  }

  // Reads the raw bytes at the key set's offset, past the dialogs and their record. The array
  // starts zeroed, so a file that can't be read gives zeros, not leftover memory.
  KeySet ContainerKeySet(const std::string& path) {
    KeySet keySet{};
    std::ifstream in(path, std::ios::binary);
    in.seekg(kKeySetOffset);
    in.read(reinterpret_cast<char*>(keySet.data()), keySet.size());
    return keySet;
  }

  std::vector<TokenId> ContainerGroups(const std::string& path, TokenId* owner = nullptr) {
    std::vector<TokenId> ids;
    EXPECT_EQ(0, ListKeySetGroups(ContainerKeySet(path), ids, owner));
    return ids;
  }
};

TEST(DriveDetailRows, GroupRowsAndTheVolumeRows) {
  SecureDriveRecord record;
  record.shortName = u"WORK";
  record.description = u"Work files";
  record.path = "/home/ann/work.nrv";
  record.sizeText = u"2.0 GB";
  // Four rows come from the record itself; a group list without names adds none.
  EXPECT_EQ(DriveDetailRows(record, nullptr).size(), 4u) << "no group, no group row";

  record.groupListText = u"Alpha;;Bravo;Caf\u00E9;";
  auto rows = DriveDetailRows(record, nullptr);
  // The doubled semicolon and the one at the end yield no empty rows: 4 + 3 names = 7.
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[2].value, u"/home/ann/work.nrv");
  EXPECT_EQ(rows[4].label, ApplyTokenWordingW(u"USB token Group List"));
  EXPECT_EQ(rows[4].value, u"Alpha");
  // The label stands on the first group row alone; the rows after it leave it blank.
  EXPECT_EQ(rows[5].label, u"");
  EXPECT_EQ(rows[6].value, u"Caf\u00E9");

  namespace vp = driver::volume_properties;
  struct Case {
    uint32_t algorithm, mode, readOnly;
    std::vector<std::u16string> values;  // read-only to mode
  };
  // The last case has an algorithm and a mode that the rows don't know: both read Unknown, and so
  // do the two sizes.
  const Case cases[] = {
      {1, 1, 0, {u"No", u"AES", u"256 bits", u"128 bits", u"XTS"}},
      {1, 2, 1, {u"Yes", u"AES", u"256 bits", u"128 bits", u"LRW"}},
      {3, 7, 0, {u"No", u"Unknown", u"Unknown", u"Unknown", u"Unknown"}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> p(vp::kSize, 0);
    StoreLe32(&p[vp::kAlgorithm], c.algorithm);
    StoreLe32(&p[vp::kMode], c.mode);
    StoreLe32(&p[vp::kReadOnly], c.readOnly);
    // 3 << 20 is exactly 3 MB, shown as "3.0 MB". The 5000 bytes below are 4.88 KB, cut to "4 KB".
    StoreLe64(&p[vp::kBytesRead], 3 << 20);
    StoreLe64(&p[vp::kBytesWritten], 5000);
    // Counted in units of 100 ns from 1601, as Windows file times are: the first number is the
    // start of 1970, and one day is 86400 * 10^7 units. The extra day keeps the year at 1970 even
    // in a time zone behind UTC.
    StoreLe64(&p[vp::kVolumeCreationTime], 116444736000000000ull + 86400ull * 10000000);  // 2 Jan 1970
    rows = DriveDetailRows(record, &p);
    // The seven rows from before plus eight for the volume: five properties, the creation time and
    // two byte counts.
    ASSERT_EQ(rows.size(), 15u);
    const std::vector<std::u16string> labels = {u"Read-Only", u"Encryption Algorithm", u"Key Size", u"Block Size",
                                                u"Mode of Operation"};
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(rows[7 + i].label, labels[i]);
      EXPECT_EQ(rows[7 + i].value, c.values[i]);
    }
    EXPECT_EQ(rows[12].label, u"Drive Created");
    // Looks just for the year's digits, so the check doesn't depend on how the date is laid out.
    EXPECT_NE(rows[12].value.find(u"70"), std::u16string::npos) << std::string(rows[12].value.begin(), rows[12].value.end());
    EXPECT_EQ(rows[13].value, u"3.0 MB");
    EXPECT_EQ(rows[14].value, u"4 KB");
  }
}

TEST_F(DriveDetails, ALockedDriveShowsItsRowsAndAnUnlockedOneItsVolumeWithFieldsDisabled) {
  SecureDriveRecord record = MakeDrive("team.nrv", {0, 2, 4});
  DialogScript script;
  // The same drive is shown twice, locked and then unlocked, with a new dialog each time. The
  // script lives outside the loop, so its list of boxes covers both rounds.
  for (bool unlocked : {false, true}) {
    if (unlocked) {
      ASSERT_EQ(kUnlockOk, UnlockDrive(nullptr, record, false));
    }
    CDriveDetailsDlg dialog(nullptr, record);
    script.Step([&](wxDialog& d) {
      auto* list = static_cast<wxListCtrl*>(d.FindWindow(CDriveDetailsDlg::kDetailsList));
      const auto labels = Column(list, 0), values = Column(list, 1);
      // Four record rows and three groups make 7; an unlocked drive adds its eight volume rows.
      ASSERT_EQ(labels.size(), unlocked ? 15u : 7u);
      EXPECT_EQ(values[1], u"Team drive") << "read from the container";
      EXPECT_EQ(labels[4], ApplyTokenWordingW(u"USB token Group List"));
      EXPECT_EQ(std::vector<std::u16string>(values.begin() + 4, values.begin() + 7),
                (std::vector<std::u16string>{u"Group 00", u"Group 02", u"Group 04"}));
      if (unlocked) {
        EXPECT_EQ(labels[7], u"Read-Only");
        EXPECT_EQ(values[8], u"AES");
        EXPECT_EQ(values[11], u"XTS");
        EXPECT_EQ(labels[14], u"Data Written since Unlocked");
      }
      // Every row in sight, none below the fold.
      wxRect last;
      ASSERT_TRUE(list->GetItemRect(list->GetItemCount() - 1, last));
      EXPECT_LE(last.GetBottom(), list->GetClientSize().GetHeight()) << "the last row is below the fold";
      // The description and the group access can be changed while the drive is locked, and are
      // disabled while it is unlocked.
      EXPECT_EQ(d.FindWindow(CDriveDetailsDlg::kDescription)->IsEnabled(), !unlocked);
      EXPECT_EQ(d.FindWindow(CDriveDetailsDlg::kChangeAccess)->IsEnabled(), !unlocked);
      EXPECT_EQ(static_cast<wxChoice*>(d.FindWindow(CDriveDetailsDlg::kLetterBox))->GetStringSelection(), "U:");
      DialogScript::Press(&d, wxID_CANCEL);
    });
    EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
  }
  // The second round left the drive unlocked; it is locked here so that it doesn't stay mounted.
  EXPECT_EQ(kLockOk, LockDrive(nullptr, true, record.path));
  EXPECT_TRUE(script.Boxes().empty());
}

TEST_F(DriveDetails, OkAsksBeforeMovingThePrimaryLetterAndRefusesWideDescriptions) {
  SecureDriveRecord record = MakeDrive("primary.nrv", {});
  record.primaryDrive = true;
  DialogScript script;
  CDriveDetailsDlg dialog(nullptr, record);
  script.Step([&](wxDialog& d) {
    auto* letter = static_cast<wxChoice*>(d.FindWindow(CDriveDetailsDlg::kLetterBox));
    auto* text = static_cast<wxTextCtrl*>(d.FindWindow(CDriveDetailsDlg::kDescription));
    // Set before the first OK, so the check after the answer No can show that no other field was
    // saved either.
    static_cast<wxCheckBox*>(d.FindWindow(CDriveDetailsDlg::kReadOnly))->SetValue(true);
    text->SetValue(wxString(L"Price \u20AC"));
    DialogScript::Press(&d, wxID_OK);  // refused: the euro sign
    EXPECT_TRUE(d.IsModal());
    // U+00E9 is accepted, while U+20AC above was refused: the first fits in one byte, the second
    // doesn't.
    text->SetValue(wxString(L"Caf\u00E9"));
    letter->SetStringSelection("P:");
    DialogScript::Press(&d, wxID_OK);  // No: nothing saved
    EXPECT_TRUE(d.IsModal());
    EXPECT_FALSE(record.unlockReadOnly);
    DialogScript::Press(&d, wxID_OK);  // Yes
  });
  // One answer for each press of OK: the refusal, then the letter question with No, then with Yes.
  script.AnswerBox(wxID_OK).AnswerBox(wxID_NO).AnswerBox(wxID_YES);
  EXPECT_EQ(dialog.ShowModal(), wxID_OK);
  ASSERT_EQ(script.Boxes().size(), 3u);
  EXPECT_EQ(script.Boxes()[0].caption, "Invalid Description");
  EXPECT_EQ(script.Boxes()[0].text,
            "The Secure Drive description is invalid because it contains one or more Unicode characters.");
  EXPECT_EQ(script.Boxes()[1].caption, "Changing Drive Letter");
  EXPECT_EQ(script.Boxes()[1].icon, wxICON_WARNING);

  std::vector<SecureDriveRecord> list;
  // Loads the record afresh from the registry, so the values below are the saved ones.
  ASSERT_EQ(kLoadDriveRecordOk, LoadDriveRecord(list, *DriveRegistryName(record.path)));
  EXPECT_EQ(list[0].description, u"Caf\u00E9");
  EXPECT_EQ(list[0].driveNumber, 'P' - 'A');
  EXPECT_TRUE(list[0].unlockReadOnly);
  // The saved letter is P, 15, but the record in memory keeps 20, U: the new letter doesn't move
  // the drive in use.
  EXPECT_EQ(record.driveNumber, 20) << "the current letter stays";
  // A copy is read again from the container, which must hold the new description as well as the
  // registry.
  SecureDriveRecord reread = record;
  ASSERT_EQ(kReadDriveDetailsOk, ReadDriveDetails(nullptr, reread));
  EXPECT_EQ(reread.description, u"Caf\u00E9") << "the container's description unchanged in form";
}

TEST_F(DriveDetails, ALetterOutsideTheBoxKeepsTheRecordsLetter) {
  SecureDriveRecord record = MakeDrive("b.nrv", {});
  record.preferredDriveNumber = record.driveNumber = 1;  // B:, edited by hand
  DialogScript script;
  CDriveDetailsDlg dialog(nullptr, record);
  script.Step([&](wxDialog& d) {
    // B: is not among the letters offered, so nothing is selected. The OK that follows must not
    // store the "not found" value in place of 1.
    EXPECT_EQ(static_cast<wxChoice*>(d.FindWindow(CDriveDetailsDlg::kLetterBox))->GetSelection(), wxNOT_FOUND);
    DialogScript::Press(&d, wxID_OK);
  });
  EXPECT_EQ(dialog.ShowModal(), wxID_OK);
  EXPECT_EQ(record.preferredDriveNumber, 1);
}

TEST_F(DriveDetails, GroupAccessRekeysTheContainerWithinThirtyTwoGroups) {
  SecureDriveRecord record = MakeDrive("groups.nrv", {1, 3});
  TokenId owner{};
  // The owner is noted before the change, to compare with the one in the file afterwards.
  const std::vector<TokenId> before = ContainerGroups(record.path, &owner);
  ASSERT_EQ(before.size(), 2u);

  DialogScript script;
  {
    CDriveGroupsDlg dialog(nullptr, record);
    script.Step([&](wxDialog& d) {
      auto* list = static_cast<wxListCtrl*>(d.FindWindow(CDriveGroupsDlg::kGroupList));
      ASSERT_EQ(list->GetItemCount(), long(kTokenGroups));
      EXPECT_FALSE(list->IsItemChecked(0));
      EXPECT_TRUE(list->IsItemChecked(1));
      EXPECT_TRUE(list->IsItemChecked(3));
      // Rows follow the group numbers, so this checks all 33 groups, one over the limit of 32.
      for (long row = 0; row < list->GetItemCount(); ++row) dialog.CheckRow(row, true);
      DialogScript::Press(&d, wxID_OK);  // 33: refused
      EXPECT_TRUE(d.IsModal());
      for (long row = 0; row < list->GetItemCount(); ++row) dialog.CheckRow(row, false);
      DialogScript::Press(&d, wxID_OK);  // none: the owner alone
    });
    // Answers the refusal of 33 groups. Saving without a group asks nothing, as the single box
    // counted below shows.
    script.AnswerBox(wxID_OK);
    EXPECT_EQ(dialog.ShowModal(), wxID_OK);
  }
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "Too Many Groups");
  EXPECT_EQ(script.Boxes()[0].text, "Please select no more than 32 groups for this Secure Drive.");
  TokenId after{};
  // With no group checked, the file lists none, but its owner is the same as before.
  EXPECT_TRUE(ContainerGroups(record.path, &after).empty());
  EXPECT_EQ(after, owner);
  EXPECT_EQ(record.groupListText, u"");

  // The owner still opens it.
  record.mounted = false;
  // Unlocking proves that the rewritten key set still works for the owner without a group.
  EXPECT_EQ(kUnlockOk, UnlockDrive(nullptr, record, false));
  EXPECT_EQ(kLockOk, LockDrive(nullptr, true, record.path));

  // Two groups again, through the details dialog's "Change Access".
  CDriveDetailsDlg details(nullptr, record);
  // Two steps are queued because the dialogs nest: this one works the details dialog, and its
  // press opens the group dialog, which the second step works. The press returns once that inner
  // dialog has closed, so the list read next is already updated.
  script.Step([&](wxDialog& d) {
    DialogScript::Press(&d, CDriveDetailsDlg::kChangeAccess);
    // Back in the details dialog, which shows the new groups.
    auto* list = static_cast<wxListCtrl*>(d.FindWindow(CDriveDetailsDlg::kDetailsList));
    const auto values = Column(list, 1);
    // Four record rows and the two new groups; the drive is locked, so no volume rows follow.
    ASSERT_EQ(values.size(), 6u);
    EXPECT_EQ(values[4], u"Group 05");
    EXPECT_EQ(values[5], u"Group 32");
    d.EndModal(wxID_CANCEL);
  });
  script.Step([&](wxDialog& d) {
    // The cast holds because this step runs for the dialog opened second, the group dialog. Change
    // the order of the steps and it would be wrong.
    auto& groups = static_cast<CDriveGroupsDlg&>(d);
    groups.CheckRow(5, true);
    groups.CheckRow(32, true);
    DialogScript::Press(&d, wxID_OK);
  });
  EXPECT_EQ(details.ShowModal(), wxID_CANCEL);
  // Checked in the file itself: the two ids, in the order of their rows.
  EXPECT_EQ(ContainerGroups(record.path), (std::vector<TokenId>{GroupId(5), GroupId(32)}));
  EXPECT_EQ(record.groupListText, u"Group 05;Group 32;");
}

TEST_F(DriveDetails, ADriveOfAnotherTokenAsksBeforeItsOwnerChanges) {
  const TokenId other = {0x01, 0x44, 0x99, 0x00, 0x07};
  // The container gets an owner id other than the simulated token's, which is what brings up the
  // question on OK.
  SecureDriveRecord record = MakeDrive("other.nrv", {2}, &other);
  // The whole key set is kept, so the comparison at the end catches even a rewrite with the same
  // groups.
  const KeySet before = ContainerKeySet(record.path);
  DialogScript script;
  CDriveGroupsDlg dialog(nullptr, record);
  script.Step([&](wxDialog& d) {
    dialog.CheckRow(7, true);
    DialogScript::Press(&d, wxID_OK);
    EXPECT_TRUE(d.IsModal()) << "No keeps it open";
    DialogScript::Press(&d, wxID_CANCEL);
  });
  // No returns to the open dialog, and the script then leaves it with Cancel.
  script.AnswerBox(wxID_NO);
  EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "Changing Drive Owner");
  // The name in the text is the owner's id, its five bytes in hexadecimal joined by dashes.
  EXPECT_EQ(script.Boxes()[0].text,
            "This Secure Drive belongs to the Norvane 01-44-99-00-07. After this change it can unlock the drive "
            "only through the checked groups.\n\nWould you like to continue?");
  EXPECT_EQ(ContainerKeySet(record.path), before) << "nothing written";
}

}  // namespace
}  // namespace Norvane
