// The account records in a private machine hive: the values as stored, the
// load rules, names compared exactly, staleness told by the shadow
// fingerprint, the pending key set of a rotation, and a hive that only root
// writes; the token-use and password tables from testdata.
#include <gtest/gtest.h>

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/utf8.h"
#include "platform/win32_errors.h"
#include "signin/records/account_password.h"
#include "signin/records/account_record.h"
#include "signin/records/shadow_state.h"
#include "signin/records/test_hive.h"
#include "testing/support/as_nobody.h"
#include "testing/support/test_support.h"

namespace Norvane::signin {
namespace {

using registry::Access;
using registry::Hive;
using registry::RegKey;

TokenId Id(const std::string& text) { return ParseTokenId(text); }

// gtest builds a new fixture for every test, so each one gets its own hive, with a shadow entry
// for ann but no record and no fingerprint. Tests that need a record store one themselves.
struct Records : ::testing::Test {
  void SetUp() override { hive.SetShadow("ann", "first"); }
  void SetShadow(const std::string& user, const std::string& password, long lastChange = 20000,
                 long maxDays = 99999) {
    hive.SetShadow(user, password, lastChange, maxDays);
  }

  static AccountRecord Sample() {
    AccountRecord r;
    r.description = "USB token - Ann's token";
    r.dupId = Id("01-00-00-00-07");
    r.masterId = Id("81-00-00-00-01");
    r.grandId = Id("82-00-00-00-01");
    r.groupId = Id("0A-00-00-00-01");
    // The last of the 300 bytes is 299 * 7 + 1 = 2094, 0x2E as a byte, so trimming stops there and
    // the stored length is exactly 300.
    for (size_t i = 0; i < 300; ++i) r.hiddenCred[i] = static_cast<uint8_t>(i * 7 + 1);
    r.hiddenCred[150] = 0;  // a zero inside stays
    return r;
  }

  // Opens the record's key directly, past the functions under test, so raw values can be read and
  // planted. It uses EXPECT because gtest's ASSERT macros need a function returning void.
  static RegKey Key(const std::u16string& user) {
    RegKey key;
    EXPECT_EQ(ERROR_SUCCESS, RegKey::Open(Hive::LocalMachine, std::u16string(kAccountsKey) + u"\\" + user,
                                          Access::Write, key));
    return key;
  }

  test::TestHive hive;
  const std::string root_ = hive.root();
};

TEST_F(Records, StoredValuesAreByteExactAndReadBackZeroPadded) {
  const AccountRecord in = Sample();
  ASSERT_EQ(kStoreOk, AccountRecordStore("ann", in));
  const time_t now = time(nullptr);

  RegKey key = Key(u"ann");
  struct Expect {
    const char16_t* name;
    uint32_t type;
    std::vector<uint8_t> data;
  };
  std::vector<uint8_t> description;
  // A REG_SZ is kept as UTF-16 with its terminating zero, low byte first: 'U' becomes 55 00, and
  // the text ends with 00 00.
  for (char16_t c : Utf8ToUtf16(in.description + std::string(1, '\0'))) {
    description.push_back(static_cast<uint8_t>(c));
    description.push_back(static_cast<uint8_t>(c >> 8));
  }
  const std::vector<Expect> expected = {
      {u"Description", registry::REG_SZ, description},
      {u"DupID", registry::REG_BINARY, test::FromHex("0100000007")},
      {u"GroupID", registry::REG_BINARY, test::FromHex("0A00000001")},
      {u"MasterID", registry::REG_BINARY, test::FromHex("8100000001")},
      {u"GrandID", registry::REG_BINARY, test::FromHex("8200000001")},
      {u"HiddenCred", registry::REG_BINARY, std::vector<uint8_t>(in.hiddenCred.begin(), in.hiddenCred.begin() + 300)},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(Utf16ToUtf8(e.name));
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(ERROR_SUCCESS, key.QueryValue(e.name, type, data));
    EXPECT_EQ(e.type, type);
    EXPECT_EQ(e.data, data);
  }
  uint32_t type = 0;
  std::vector<uint8_t> stamp;
  ASSERT_EQ(ERROR_SUCCESS, key.QueryValue(u"Timestamp", type, stamp));
  // Asserted because the loop below reads eight bytes by index. The two seconds of tolerance cover
  // the clock moving on after the store.
  ASSERT_EQ(8u, stamp.size());
  int64_t seconds = 0;
  for (size_t i = 0; i < 8; ++i) seconds |= static_cast<int64_t>(stamp[i]) << (8 * i);
  EXPECT_LE(std::abs(seconds - static_cast<int64_t>(now)), 2);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, key.QueryValue(u"PendingCred", type, stamp));

  AccountRecord out;
  ASSERT_EQ(kRecordCurrent, AccountRecordLoad("ann", out));
  EXPECT_EQ(in.description, out.description);
  EXPECT_EQ(in.dupId, out.dupId);
  EXPECT_EQ(in.masterId, out.masterId);
  EXPECT_EQ(in.grandId, out.grandId);
  EXPECT_EQ(in.groupId, out.groupId);
  // The whole array is compared, so this also proves that the load leaves zeros behind the 300
  // stored bytes.
  EXPECT_EQ(in.hiddenCred, out.hiddenCred);
  EXPECT_FALSE(out.hasPending);

  // An all-zero key set keeps one byte.
  AccountRecord empty = Sample();
  empty.hiddenCred.fill(0);
  ASSERT_EQ(kStoreOk, AccountRecordStore("ann", empty));
  std::vector<uint8_t> cred;
  ASSERT_EQ(ERROR_SUCCESS, Key(u"ann").QueryValue(u"HiddenCred", type, cred));
  EXPECT_EQ(std::vector<uint8_t>{0}, cred);
}

// A value that does not fit is passed over as if it were missing, and the load still succeeds with
// the rest of the record. Each case plants one value and looks at its effect.
TEST_F(Records, ValuesOfWrongTypeSizeOrNameAreIgnored) {
  ASSERT_EQ(kStoreOk, AccountRecordStore("ann", Sample()));
  struct Case {
    const char* what;
    const char16_t* name;
    uint32_t type;
    std::vector<uint8_t> data;
    bool (*check)(const AccountRecord&);
  };
  // The two key set cases sit on either side of the limit of 2280 bytes. The description is 254
  // x's, a two-byte character and "yy", 258 bytes: byte 255 is the character's second byte, so the
  // cut falls back to 254. Its data is empty here because the loop writes the text with SetString.
  // The timestamp is the largest signed 64-bit number, and the other values must still load.
  const std::vector<Case> cases = {
      {"short id", u"DupID", registry::REG_BINARY, {1, 2, 3, 4},
       [](const AccountRecord& r) { return r.dupId == TokenId{}; }},
      {"id as text", u"MasterID", registry::REG_SZ, {'A', 0, 0, 0},
       [](const AccountRecord& r) { return r.masterId == TokenId{}; }},
      {"key set too long", u"HiddenCred", registry::REG_BINARY, std::vector<uint8_t>(2281, 0x55),
       [](const AccountRecord& r) { return r.hiddenCred == KeySet{}; }},
      {"key set at the limit", u"HiddenCred", registry::REG_BINARY, std::vector<uint8_t>(2280, 0x55),
       [](const AccountRecord& r) { return r.hiddenCred[2279] == 0x55; }},
      {"description cut at 255 bytes on a character", u"Description", registry::REG_SZ, {},
       [](const AccountRecord& r) { return r.description == std::string(254, 'x'); }},
      {"timestamp in the future", u"Timestamp", registry::REG_BINARY, test::FromHex("FFFFFFFFFFFFFF7F"),
       [](const AccountRecord& r) { return r.dupId == Id("01-00-00-00-07"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegKey key = Key(u"ann");
    ASSERT_EQ(ERROR_SUCCESS, key.DeleteTree(u""));
    ASSERT_EQ(kStoreOk, AccountRecordStore("ann", Sample()));
    if (std::u16string(c.name) == u"Description") {
      ASSERT_EQ(ERROR_SUCCESS, key.SetString(c.name, Utf8ToUtf16(std::string(254, 'x') + "\xC3\xA9" + "yy")));
    } else {
      ASSERT_EQ(ERROR_SUCCESS, key.DeleteValue(c.name));
      ASSERT_EQ(ERROR_SUCCESS, key.SetValue(c.name, c.type, c.data.data(), uint32_t(c.data.size())));
    }
    AccountRecord out;
    EXPECT_EQ(kRecordCurrent, AccountRecordLoad("ann", out));
    EXPECT_TRUE(c.check(out));
  }
  // Names compare exactly: "dupid" is not "DupID".
  RegKey key = Key(u"ann");
  // DupID has to go first: the hive folds case, so a write to "dupid" could otherwise land in the
  // existing value and keep its name.
  ASSERT_EQ(ERROR_SUCCESS, key.DeleteValue(u"DupID"));
  ASSERT_EQ(ERROR_SUCCESS, key.SetBinary(u"dupid", test::FromHex("0100000007")));
  AccountRecord out;
  EXPECT_EQ(kRecordCurrent, AccountRecordLoad("ann", out));
  EXPECT_EQ(TokenId{}, out.dupId);
}

TEST_F(Records, AccountNamesAreLinuxNamesComparedExactly) {
  // The last name has 34 bytes, two over the limit; the longest one in the accepted list below has
  // exactly 32. The load and the store must refuse these names as well.
  for (const char* bad : {"", "a\\b", "../x", "a/b", "-x", "a b", "a:b", "tab\t", "\xC3\xA9t\xC3\xA9",
                          "a123456789012345678901234567890123"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsAccountName(bad));
    AccountRecord out;
    EXPECT_EQ(kRecordAbsent, AccountRecordLoad(bad, out));
    EXPECT_NE(kStoreOk, AccountRecordStore(bad, Sample()));
  }
  for (const char* good : {"ann", "Ann", "a.b-c_d", "build$", "a1234567890123456789012345678901"})
    EXPECT_TRUE(IsAccountName(good)) << good;

  // The hive folds case; the records do not.
  ASSERT_EQ(kStoreOk, AccountRecordStore("ann", Sample()));
  AccountRecord out;
  EXPECT_EQ(kRecordAbsent, AccountRecordLoad("Ann", out));
  // The store has to fail here, since the hive would open ann's key under this name and her record
  // would be overwritten. The last load shows the record still there after both refused calls.
  EXPECT_EQ(kStoreKeyFailed, AccountRecordStore("Ann", Sample()));
  EXPECT_EQ(kDeleteFailed, AccountRecordDelete("Ann"));
  EXPECT_EQ(kRecordCurrent, AccountRecordLoad("ann", out));
}

TEST_F(Records, PresenceAndDeletion) {
  EXPECT_FALSE(AccountsPresent());
  EXPECT_EQ(kDeleteFailed, AccountRecordDelete("ann"));
  ASSERT_EQ(kStoreOk, AccountRecordStore("ann", Sample()));
  EXPECT_TRUE(AccountsPresent());
  EXPECT_EQ(kDeleteOk, AccountRecordDelete("ann"));
  // Only the record's key is gone: the accounts key remains, and presence is told by its subkeys,
  // not by its existence.
  EXPECT_FALSE(AccountsPresent());
  AccountRecord out;
  EXPECT_EQ(kRecordAbsent, AccountRecordLoad("ann", out));
}

TEST_F(Records, LastLoggedOnUserBesideTheRecords) {
  EXPECT_EQ("", LastLoggedOnUser());
  ASSERT_EQ(kStoreOk, SetLastLoggedOnUser("ann"));
  EXPECT_EQ("ann", LastLoggedOnUser());
  EXPECT_FALSE(AccountsPresent()) << "a value, not a record";
  EXPECT_NE(kStoreOk, SetLastLoggedOnUser("a\\b"));
  EXPECT_EQ("ann", LastLoggedOnUser());
}

// Follows one record through a rotation and then through a password change made elsewhere. The
// order matters: staleness can show only after a commit has taken a fingerprint and shadow has
// changed since.
TEST_F(Records, StaleOnceShadowChangedSinceTheCommit) {
  AccountRecord out;
  // Without a fingerprint nothing can be told: current.
  ASSERT_EQ(kStoreOk, AccountRecordStore("ann", Sample()));
  EXPECT_EQ(kRecordCurrent, AccountRecordLoad("ann", out));

  // The secure road: pending, the password set, the commit takes the print.
  KeySet next = Sample().hiddenCred;
  next[4] ^= 0xFF;
  ASSERT_EQ(kStoreOk, StorePendingKeySet("ann", Sample(), next));
  ASSERT_EQ(kRecordCurrent, AccountRecordLoad("ann", out));
  EXPECT_TRUE(out.hasPending);
  EXPECT_EQ(next, out.pendingCred);
  SetShadow("ann", "second");
  EXPECT_EQ(kRecordCurrent, AccountRecordLoad("ann", out)) << "pending records are never stale";
  // The commit runs after the shadow change, so it takes the print of "second" and the next load
  // finds nothing changed.
  ASSERT_EQ(kStoreOk, CommitPendingKeySet("ann"));
  ASSERT_EQ(kRecordCurrent, AccountRecordLoad("ann", out));
  EXPECT_FALSE(out.hasPending);
  EXPECT_EQ(next, out.hiddenCred);

  // The fingerprint is root's alone.
  struct stat st {};
  ASSERT_EQ(0, stat((root_ + "/machine/signin").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  ASSERT_EQ(0, stat((root_ + "/machine/signin/ann.shadow").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(0u, st.st_uid);

  SetShadow("ann", "changed behind our back");
  EXPECT_EQ(kRecordStale, AccountRecordLoad("ann", out));
  // A folder others could have written is not believed.
  chmod((root_ + "/machine/signin").c_str(), 0755);
  // The shadow entry still differs, but with the fingerprint set aside there is nothing to compare
  // it with, so the same record turns from stale to current.
  EXPECT_EQ(kRecordCurrent, AccountRecordLoad("ann", out));
  chmod((root_ + "/machine/signin").c_str(), 0700);
  EXPECT_EQ(kDeleteOk, AccountRecordDelete("ann"));
  EXPECT_NE(0, access((root_ + "/machine/signin/ann.shadow").c_str(), F_OK));

  // Dropping a pending key set keeps the current one.
  ASSERT_EQ(kStoreOk, AccountRecordStore("ann", Sample()));
  ASSERT_EQ(kStoreOk, StorePendingKeySet("ann", Sample(), next));
  ASSERT_EQ(kStoreOk, DropPendingKeySet("ann"));
  ASSERT_EQ(kRecordCurrent, AccountRecordLoad("ann", out));
  EXPECT_FALSE(out.hasPending);
  EXPECT_EQ(Sample().hiddenCred, out.hiddenCred);
}

// Yes, No and Unknown are kept apart: an account without a shadow entry, like bob, gives Unknown,
// so a caller can tell it from a refusal.
TEST_F(Records, ShadowAnswers) {
  SetShadow("ann", "first", 0);
  AccountRecord out;
  ASSERT_EQ(kStoreOk, AccountRecordStore("ann", Sample()));
  ASSERT_EQ(kRecordCurrent, AccountRecordLoad("ann", out));
  EXPECT_TRUE(out.passwordExpired) << "a forced change";
  SetShadow("ann", "first", 100, 10);
  EXPECT_EQ(ShadowAnswer::Yes, ShadowPasswordExpired("ann")) << "past the maximum age";
  // Seconds since 1970 over 86400 give today's day number, so the ten days have only just begun;
  // above, day 100 plus 10 is long past.
  SetShadow("ann", "first", long(time(nullptr) / 86400), 10);
  EXPECT_EQ(ShadowAnswer::No, ShadowPasswordExpired("ann"));
  EXPECT_EQ(ShadowAnswer::Unknown, ShadowPasswordExpired("bob"));

  EXPECT_EQ(ShadowAnswer::Yes, ShadowPasswordMatches("ann", SecretBuffer("first", 5)));
  EXPECT_EQ(ShadowAnswer::No, ShadowPasswordMatches("ann", SecretBuffer("firsT", 5)));
  EXPECT_EQ(ShadowAnswer::Unknown, ShadowPasswordMatches("bob", SecretBuffer("first", 5)));
  // No password hashes to "!", so even an empty one is answered No; the entry exists, so it is not
  // Unknown.
  hive.SetShadowLine("ann:!:20000:0:99999:7:::");
  EXPECT_EQ(ShadowAnswer::No, ShadowPasswordMatches("ann", SecretBuffer("", 0))) << "a locked account";
}

TEST_F(Records, AnOrdinaryUserReadsButCannotWrite) {
  ASSERT_EQ(kStoreOk, AccountRecordStore("ann", Sample()));
  const std::string folder = root_ + "/machine";
  struct stat st {};
  ASSERT_EQ(0, stat(folder.c_str(), &st));
  EXPECT_EQ(0u, st.st_uid);
  // 022 are the write bits of group and others. The -wal and -shm files beside an SQLite database
  // take part in its reads and writes, so they must be as closed as the database itself.
  EXPECT_EQ(0u, st.st_mode & 022);
  for (const char* file : {"/registry.db", "/registry.db-wal", "/registry.db-shm"}) {
    ASSERT_EQ(0, stat((folder + file).c_str(), &st)) << file;
    EXPECT_EQ(0u, st.st_uid) << file;
    EXPECT_EQ(0u, st.st_mode & 022) << file;
  }

  // The calls made as nobody return plain numbers, in a fixed order, and the checks run afterwards
  // outside the lambda. Negative codes are cast to uint32_t on both sides, so -2 compares as
  // 0xFFFFFFFE.
  const std::vector<uint32_t> answers = test::AsNobody([&] {
    AccountRecord out;
    const int32_t loaded = AccountRecordLoad("ann", out);
    AccountRecord changed = Sample();
    changed.dupId = Id("01-00-00-00-99");
    const int32_t stored = AccountRecordStore("ann", changed);
    const int32_t pending = StorePendingKeySet("ann", changed, changed.hiddenCred);
    const int32_t deleted = AccountRecordDelete("ann");
    // Opening the file directly leaves the registry code out, so EACCES shows that the file system
    // itself keeps the user from writing.
    const int fd = open((folder + "/registry.db").c_str(), O_WRONLY);
    const uint32_t directWrite = fd >= 0 ? 0 : uint32_t(errno);
    if (fd >= 0) close(fd);
    return std::vector<uint32_t>{uint32_t(loaded), out.dupId == Id("01-00-00-00-07"), uint32_t(stored),
                                 uint32_t(pending), uint32_t(deleted), directWrite};
  });
  ASSERT_EQ(6u, answers.size());
  EXPECT_EQ(uint32_t(kRecordCurrent), answers[0]) << "the user's own record is readable";
  EXPECT_EQ(1u, answers[1]);
  EXPECT_NE(uint32_t(kStoreOk), answers[2]);
  EXPECT_NE(uint32_t(kStoreOk), answers[3]);
  EXPECT_NE(uint32_t(kDeleteOk), answers[4]);
  EXPECT_EQ(uint32_t(EACCES), answers[5]);
  AccountRecord out;
  ASSERT_EQ(kRecordCurrent, AccountRecordLoad("ann", out));
  EXPECT_EQ(Id("01-00-00-00-07"), out.dupId) << "nothing changed";
  EXPECT_FALSE(out.hasPending);
}

// Reads "-" as no groups, otherwise items of the form id/flag separated by commas:
// "0A-00-00-00-01/08" gives one entry with that id and flag 0x08. The flag is hex, and at(0)
// throws if nothing follows the slash.
std::vector<GroupEntry> Groups(const std::string& field) {
  std::vector<GroupEntry> groups;
  if (field == "-") return groups;
  size_t start = 0;
  while (start < field.size()) {
    size_t comma = field.find(',', start);
    if (comma == std::string::npos) comma = field.size();
    const std::string item = field.substr(start, comma - start);
    const size_t slash = item.find('/');
    GroupEntry g;
    g.id = Id(item.substr(0, slash));
    g.name = "group";
    g.flag = test::FromHex(item.substr(slash + 1)).at(0);
    groups.push_back(g);
    start = comma + 1;
  }
  return groups;
}

// Each row gives the record's four ids, the token, the expected answer and the expected flags. The
// size is asserted first because the fields are read by index.
TEST(TokenMayUseAccount, Table) {
  for (const test::DataLine& line : test::ReadDataFile("token_may_use_cases.txt")) {
    const auto& f = line.fields;
    ASSERT_EQ(11u, f.size()) << "line " << line.number;
    SCOPED_TRACE(f[0]);
    AccountRecord record;
    record.dupId = Id(f[1]);
    record.masterId = Id(f[2]);
    record.grandId = Id(f[3]);
    record.groupId = Id(f[4]);
    TokenInfo info;
    info.valid = true;
    info.masterId = Id(f[5]);
    info.tokenId = Id(f[5]);
    info.type = std::stoi(f[6]);
    info.typeCode = test::FromHex(f[7]).at(0);
    info.groups = Groups(f[8]);
    // 0xEE is a filler: the flags are compared on every row, refused ones too, so a call that left
    // them alone would show.
    uint8_t flags = 0xEE;
    EXPECT_EQ(f[9] == "1", TokenMayUseAccount(record, info, &flags));
    EXPECT_EQ(test::FromHex(f[10]).at(0), flags);
    info.valid = false;
    EXPECT_FALSE(TokenMayUseAccount(record, info, &flags)) << "no token";
  }
}

// The token's own id, ending in 08, is not the record's, so only the group can let it in; its
// entry sits in unnamedGroups. The flags come back as that group's 0x08, which is kVerifyServer.
TEST(TokenMayUseAccount, GroupsWithoutANameCountToo) {
  AccountRecord record;
  record.dupId = Id("01-00-00-00-07");
  record.groupId = Id("0A-00-00-00-01");
  TokenInfo info;
  info.valid = true;
  info.masterId = Id("01-00-00-00-08");
  info.type = 5;
  info.unnamedGroups = {GroupEntry{Id("0A-00-00-00-01"), "", 0x08}};
  uint8_t flags = 0;
  EXPECT_TRUE(TokenMayUseAccount(record, info, &flags));
  EXPECT_EQ(0x08, flags);
}

TEST(TokenSecretToPassword, Table) {
  for (const test::DataLine& line : test::ReadDataFile("password_cases.txt")) {
    ASSERT_EQ(3u, line.fields.size()) << "line " << line.number;
    SCOPED_TRACE(line.fields[0]);
    const std::vector<uint8_t> secret = test::FromHex(line.fields[1]);
    ASSERT_EQ(kAccountSecretSize, secret.size());
    SecretBuffer password;
    TokenSecretToPassword(SecretBuffer(secret.data(), secret.size()), password);
    EXPECT_EQ(line.fields[2], test::ToUpperHex(password.span()));
    // Always 32 units: each UTF-8 lead byte starts one.
    size_t units = 0;
    // Continuation bytes have the form 10xxxxxx and are left out: C3 A9 41 counts as 2.
    for (uint8_t b : password.span()) units += (b & 0xC0) != 0x80;
    EXPECT_EQ(kAccountPasswordUnits, units);
  }
}

}  // namespace
}  // namespace Norvane::signin
