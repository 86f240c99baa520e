// The tile adapter's tables: modes by scenario, the field table and its
// states, descriptions of hidden submit buttons, the account lists, the
// default tile, the logon-result texts and the logon block.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/token/codec/text.h"
#include "platform/utf8.h"
#include "signin/tiles/credential_tiles.h"
#include "testing/support/test_support.h"

namespace Norvane::signin::tiles {
namespace {

// The wording is held outside the fixture, which is why TearDown sets it again after each test
// instead of leaving these names for the next one.
struct Wording : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(SetTokenWording("Norvane", "Norvane Token")); }
  void TearDown() override { SetTokenWording("", ""); }
};

TEST(ChooseMode, ByScenarioRecordsAndConsoleUser) {
  struct Case {
    uint32_t scenario;
    std::optional<int32_t> console;
    bool accounts;
    int32_t result;
    ProviderMode mode;
  };
  // The password-change rows set the accounts flag both ways to show that only the console user's
  // record counts there. No console user and a console user without a record are different cases:
  // the first gives no mode, the second gives enabling. The last two rows use scenario numbers
  // that ChooseMode has no case for.
  const Case cases[] = {
      {CPUS_LOGON, std::nullopt, true, kOk, ProviderMode::Logon},
      {CPUS_UNLOCK_WORKSTATION, std::nullopt, true, kOk, ProviderMode::Unlock},
      {CPUS_CREDUI, std::nullopt, true, kOk, ProviderMode::CredUI},
      {CPUS_LOGON, std::nullopt, false, kNotImplemented, ProviderMode::None},
      {CPUS_CREDUI, std::nullopt, false, kNotImplemented, ProviderMode::None},
      {CPUS_CHANGE_PASSWORD, kRecordCurrent, false, kOk, ProviderMode::DisableSignIn},
      {CPUS_CHANGE_PASSWORD, kRecordStale, true, kOk, ProviderMode::EnableSignIn},
      {CPUS_CHANGE_PASSWORD, kRecordAbsent, false, kOk, ProviderMode::EnableSignIn},
      {CPUS_CHANGE_PASSWORD, std::nullopt, true, kNotImplemented, ProviderMode::None},
      {5, std::nullopt, true, kNotImplemented, ProviderMode::None},  // CPUS_PLAP
      {0, std::nullopt, true, kNotImplemented, ProviderMode::None},
  };
  for (const Case& c : cases) {
    const ModeChoice m = ChooseMode(c.scenario, c.console, c.accounts);
    EXPECT_EQ(c.result, m.result) << c.scenario;
    EXPECT_EQ(c.mode, m.mode) << c.scenario;
  }
}

TEST_F(Wording, FieldTableAndTitles) {
  const auto& t = FieldTable();
  const std::vector<std::pair<FieldType, std::string>> expected = {
      {CPFT_TILE_IMAGE, ""}, {CPFT_LARGE_TEXT, ""}, {CPFT_SMALL_TEXT, ""}, {CPFT_SMALL_TEXT, ""},
      {CPFT_PASSWORD_TEXT, "Old password"}, {CPFT_PASSWORD_TEXT, "USB token PIN"}, {CPFT_SUBMIT_BUTTON, ""},
      {CPFT_PASSWORD_TEXT, "New password"}, {CPFT_PASSWORD_TEXT, "Confirm password"}, {CPFT_SUBMIT_BUTTON, ""},
      {CPFT_COMBOBOX, ""}};
  for (size_t i = 0; i < kFieldCount; ++i) {
    EXPECT_EQ(i, t[i].id);
    EXPECT_EQ(expected[i].first, t[i].type) << i;
    // Checked while the fixture's wording is in force, so a label that went through the wording
    // would show up as a difference.
    EXPECT_EQ(expected[i].second, t[i].label) << i << ": labels are not worded";
  }
  EXPECT_EQ(FieldGuid::ProviderLogo, t[0].guid);
  EXPECT_EQ(FieldGuid::ProviderLabel, t[1].guid);
  // The wording replaces "USB token" inside the title and leaves the words around it alone.
  EXPECT_EQ("Enable Norvane Sign-in", ModeTitle(ProviderMode::EnableSignIn));
  EXPECT_EQ("Disable Norvane Sign-in", ModeTitle(ProviderMode::DisableSignIn));
  EXPECT_EQ("Norvane Sign-in", ModeTitle(ProviderMode::Unlock));
}

// Each data line holds the mode number, token valid, user array, then one state letter and one
// focus letter for each of the eleven fields. Mode 1 with a token and no user array gives the
// states BDHBHSSHHHS: field 1 only while deselected, the PIN, its button and the account list only
// while selected. Focus is then an F at position 5.
TEST(SetupFields, Table) {
  const std::map<char, FieldState> states = {{'H', CPFS_HIDDEN},
                                             {'S', CPFS_DISPLAY_IN_SELECTED_TILE},
                                             {'D', CPFS_DISPLAY_IN_DESELECTED_TILE},
                                             {'B', CPFS_DISPLAY_IN_BOTH}};
  for (const test::DataLine& line : test::ReadDataFile("field_states.txt")) {
    const auto& f = line.fields;
    ASSERT_EQ(5u, f.size()) << "line " << line.number;
    const FieldStates got = SetupFields(ProviderMode(std::stoi(f[0])), f[1] == "1", f[2] == "1");
    for (size_t i = 0; i < kFieldCount; ++i) {
      // A letter outside H, S, D and B makes at() throw, so a mistyped data line cannot pass as a
      // hidden field.
      EXPECT_EQ(states.at(f[3][i]), got.state[i]) << "line " << line.number << " field " << i;
      // Any letter but F expects no interactive state, so a second focused field would fail here
      // too.
      EXPECT_EQ(f[4][i] == 'F' ? CPFIS_FOCUSED : CPFIS_NONE, got.interactive[i])
          << "line " << line.number << " field " << i;
    }
  }
}

TEST(DescribeField, HiddenSubmitButtonsAreSmallText) {
  FieldDescriptor d;
  // Index 11 is the first one past the table. It is refused before the states are read, so empty
  // ones will do.
  EXPECT_EQ(kInvalidArgument, DescribeField(11, ProviderMode::Logon, {}, d));
  // Sign-in shows button 6 and leaves button 9 hidden.
  const FieldStates logon = SetupFields(ProviderMode::Logon, true, false);
  ASSERT_EQ(kOk, DescribeField(9, ProviderMode::Logon, logon, d));
  EXPECT_EQ(CPFT_SMALL_TEXT, d.type) << "field 9 hidden in any mode";
  ASSERT_EQ(kOk, DescribeField(6, ProviderMode::Logon, logon, d));
  EXPECT_EQ(CPFT_SUBMIT_BUTTON, d.type);
  // Disabling turns the two buttons round: 9 is shown and 6 hidden.
  const FieldStates disable = SetupFields(ProviderMode::DisableSignIn, true, false);
  ASSERT_EQ(kOk, DescribeField(6, ProviderMode::DisableSignIn, disable, d));
  EXPECT_EQ(CPFT_SMALL_TEXT, d.type) << "field 6 hidden in mode 5";
  ASSERT_EQ(kOk, DescribeField(9, ProviderMode::DisableSignIn, disable, d));
  EXPECT_EQ(CPFT_SUBMIT_BUTTON, d.type);
  // Without a token button 6 is hidden here as well, which separates the hidden state from the
  // mode: both are needed before field 6 becomes small text.
  const FieldStates noToken = SetupFields(ProviderMode::Logon, false, false);
  ASSERT_EQ(kOk, DescribeField(6, ProviderMode::Logon, noToken, d));
  EXPECT_EQ(CPFT_SUBMIT_BUTTON, d.type) << "field 6 keeps its type outside mode 5";
}

// Records by user: dupId names the token that may use them.
struct Machine {
  // The number is what the loader answers for the user, the id is the dupId it puts into the
  // record.
  std::map<std::string, std::pair<int32_t, TokenId>> records;
  RecordLoader Loader() const {
    // Captures the machine by pointer and looks the user up at each call. Records added after
    // Loader() therefore count, and the machine must outlive the loaders made from it.
    return [this](const std::string& user, AccountRecord& out) {
      auto it = records.find(user);
      if (it == records.end()) return kRecordAbsent;
      // Starts from a fresh record, so nothing from an earlier load into the same object is
      // carried over.
      out = AccountRecord{};
      out.dupId = it->second.second;
      return it->second.first;
    };
  }
};

// One id fills both id fields, so a record with that dupId belongs to this token whichever of the
// two is compared. In the default-tile test below, type code 0 gives a token that signs in without
// PIN and type code 1 one that needs it.
TokenInfo Token(const TokenId& id, uint8_t typeCode = 1) {
  TokenInfo info;
  info.valid = true;
  info.masterId = info.tokenId = id;
  info.type = 5;
  info.typeCode = typeCode;
  info.groups = {{{0x0A, 0, 0, 0, 1}, "Sales", 1}, {{0x0A, 0, 0, 0, 2}, "Staff", 8}};
  return info;
}

TEST(BuildAccountList, Table) {
  const TokenId ours{1, 0, 0, 0, 7}, other{1, 0, 0, 0, 8};
  Machine m;
  // ann, bob and dee belong to this token, bob with a stale record, and cyd belongs to another
  // one. root and eve have no record at all.
  m.records = {{"ann", {kRecordCurrent, ours}}, {"bob", {kRecordStale, ours}}, {"cyd", {kRecordCurrent, other}},
               {"dee", {kRecordCurrent, ours}}};
  AccountSources base;
  base.token = Token(ours);
  base.lastLoggedOn = "dee";
  base.localUsers = {"root", "ann", "bob", "cyd", "dee", "eve"};
  base.administrators = {"HOST\\root", "HOST\\dee", "ann"};
  base.loadRecord = m.Loader();
  struct Case {
    const char* what;
    std::function<void(AccountSources&)> change;
    std::vector<std::string> expected;
  };
  // In the first row dee leads as the last user and is skipped later, root and eve fall out
  // without a record, and cyd falls out as another token's. The tile row lists cyd and the unlock
  // row lists eve all the same, which shows that those two paths check neither record nor token.
  const std::vector<Case> cases = {
      {"last logged on first, then local users the token may use (stale ones too)",
       [](AccountSources& s) { s.mode = ProviderMode::Logon; }, {"dee", "ann", "bob"}},
      {"administrators when asked",
       [](AccountSources& s) {
         s.mode = ProviderMode::CredUI;
         s.cpusFlags = CREDUIWIN_ENUMERATE_ADMINS;
       },
       {"dee", "ann"}},
      {"no token: nothing", [](AccountSources& s) { s.mode = ProviderMode::Logon; s.token.valid = false; }, {}},
      {"a tile's own user", [](AccountSources& s) { s.mode = ProviderMode::Logon; s.tileUser = "cyd"; }, {"cyd"}},
      {"unlock: the console user",
       [](AccountSources& s) {
         s.mode = ProviderMode::Unlock;
         s.consoleUser = "eve";
       },
       {"eve"}},
      {"enable: the group choice", [](AccountSources& s) { s.mode = ProviderMode::EnableSignIn; },
       {"No Group Selected", "Sales", "Staff"}},
      {"enable without groups",
       [](AccountSources& s) {
         s.mode = ProviderMode::EnableSignIn;
         s.token.groups.clear();
       },
       {"No Group Selected"}},
  };
  for (const Case& c : cases) {
    // Each case changes its own copy, so no setting leaks into the next. The copied loader still
    // reads the same machine.
    AccountSources s = base;
    c.change(s);
    EXPECT_EQ(c.expected, BuildAccountList(s)) << c.what;
  }
  // dee stays the last user, so 301 accounts are usable. The list stops at 256: dee, then u0 to
  // u254.
  AccountSources many = base;
  many.mode = ProviderMode::Logon;
  many.localUsers.clear();
  for (int i = 0; i < 300; ++i) {
    many.localUsers.push_back("u" + std::to_string(i));
    // Added after the loader was made; it finds them because it reads the map at call time.
    m.records["u" + std::to_string(i)] = {kRecordCurrent, ours};
  }
  EXPECT_EQ(kMaxListEntries, BuildAccountList(many).size());
}

TEST(TilesForUserArray, CurrentRecordsOnlyExceptWhenEnabling) {
  Machine m;
  m.records = {{"ann", {kRecordCurrent, {}}}, {"bob", {kRecordStale, {}}}};
  // ann is current, bob stale, and cyd has no record. The last two lack a name or a SID and get no
  // tile even when enabling, where records do not count.
  const std::vector<ArrayUser> users = {{"ann", "S-1"}, {"bob", "S-2"}, {"cyd", "S-3"}, {"", "S-4"}, {"dee", ""}};
  auto names = [](const std::vector<ArrayUser>& tiles) {
    std::vector<std::string> out;
    for (const ArrayUser& u : tiles) out.push_back(u.name);
    return out;
  };
  EXPECT_EQ((std::vector<std::string>{"ann"}), names(TilesForUserArray(ProviderMode::Logon, users, m.Loader())));
  EXPECT_EQ((std::vector<std::string>{"ann", "bob", "cyd"}),
            names(TilesForUserArray(ProviderMode::EnableSignIn, users, m.Loader())));
  EXPECT_TRUE(TilesForUserArray(ProviderMode::CredUI, users, m.Loader()).empty());
}

TEST(ChooseDefaultTile, TheLastTileWhoseFirstReadableRecordNeedsNoPin) {
  const TokenId ours{1, 0, 0, 0, 7};
  Machine m;
  m.records = {{"ann", {kRecordCurrent, ours}}, {"bob", {kRecordStale, ours}}, {"cyd", {kRecordCurrent, {9}}}};
  const TokenInfo noPin = Token(ours, 0), pin = Token(ours, 1);
  // Without a PIN, tile 0 skips zed, who has no record, and matches ann at entry 1. Tile 1 stops
  // at cyd, readable but another token's, and never reaches bob. Tile 2 matches bob and wins as
  // the last match.
  std::vector<TileChoice> tiles = {{{"zed", "ann"}, false, 0}, {{"cyd", "bob"}, false, 0}, {{"bob"}, false, 0}};

  DefaultTile d = ChooseDefaultTile(ProviderMode::Logon, false, true, noPin, tiles, m.Loader());
  EXPECT_TRUE(d.autoLogon);
  EXPECT_TRUE(d.autoSignIn);
  EXPECT_EQ(2u, d.tile.value_or(99)) << "later tiles override; cyd's record is another token's";
  // The entry moved in tile 0 stays moved although tile 2 took over the choice.
  EXPECT_EQ(1u, tiles[0].selectedEntry);

  EXPECT_FALSE(ChooseDefaultTile(ProviderMode::Logon, false, true, pin, tiles, m.Loader()).autoLogon);
  EXPECT_FALSE(ChooseDefaultTile(ProviderMode::Logon, false, false, noPin, tiles, m.Loader()).autoLogon)
      << "never before the watcher runs";
  // Credential prompts do no automatic sign-in, and with a user array no tile is preset either.
  d = ChooseDefaultTile(ProviderMode::CredUI, true, true, noPin, tiles, m.Loader());
  EXPECT_FALSE(d.autoLogon);
  EXPECT_FALSE(d.tile.has_value());
  // This mode names tile 0 in spite of the user array, and the search for a match is not entered.
  EXPECT_EQ(0u, ChooseDefaultTile(ProviderMode::DisableSignIn, true, true, noPin, tiles, m.Loader()).tile.value_or(9));
  tiles[0].selected = true;
  // Without the selection, tile 2 would win again as in the first call.
  d = ChooseDefaultTile(ProviderMode::Unlock, true, true, noPin, tiles, m.Loader());
  EXPECT_EQ(0u, d.tile.value_or(99)) << "only the selected tile is examined";
}

TEST_F(Wording, LogonResultTexts) {
  auto failure = LogonResultText(STATUS_LOGON_FAILURE, 0);
  ASSERT_TRUE(failure);
  EXPECT_EQ("The password for this Windows account has been changed. The Norvane no longer has sign-in access.",
            failure->text);
  EXPECT_EQ(StatusIcon::Error, failure->icon);
  auto disabled = LogonResultText(STATUS_ACCOUNT_RESTRICTION, STATUS_ACCOUNT_DISABLED);
  ASSERT_TRUE(disabled);
  EXPECT_EQ(StatusIcon::Warning, disabled->icon);
  // Both numbers of a pair must match; a known status with another sub-status gives no text.
  EXPECT_FALSE(LogonResultText(STATUS_LOGON_FAILURE, 1));
  EXPECT_FALSE(LogonResultText(STATUS_ACCOUNT_RESTRICTION, 0));
}

TEST(PackUnlockLogon, KnownAnswers) {
  // The columns are message kind (1 for logon, anything else for unlock), domain, user, password
  // bytes in hex and the whole expected block in uppercase hex.
  for (const test::DataLine& line : test::ReadDataFile("unlock_logon.txt")) {
    const auto& f = line.fields;
    ASSERT_EQ(5u, f.size()) << "line " << line.number;
    // Hex lets a data line give the exact password bytes, two-byte characters included, while
    // domain and user are converted from UTF-8 text.
    const std::vector<uint8_t> pw = test::FromHex(f[3]);
    const SecretBuffer block = PackUnlockLogon(f[0] == "1" ? CPUS_LOGON : CPUS_UNLOCK_WORKSTATION, Utf8ToUtf16(f[1]),
                                               Utf8ToUtf16(f[2]), SecretBuffer(pw.data(), pw.size()));
    // Compares the complete block, so a wrong length, offset or header byte fails as surely as a
    // wrong character.
    EXPECT_EQ(f[4], test::ToUpperHex(block.span())) << "line " << line.number;
  }
}

}  // namespace
}  // namespace Norvane::signin::tiles
