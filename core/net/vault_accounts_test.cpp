// Vault accounts with a simulated token and the server simulator, the
// account-id cipher and the decryption of vault names and paths.
#include "core/net/vault_accounts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/net/net_text.h"
#include "core/net/nrv_connection.h"
#include "core/net/server_messages.h"
#include "core/net/token_login_test_support.h"
#include "core/token/card/key_records.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

using namespace test;
using testing::SimVaultAccount;
using testing::SimVaults;

// Builds one privilege entry as the server keeps it: the five id bytes, then the privilege byte,
// six in all like kPrivilegeEntrySize. Entry({}, 0) is therefore six zero bytes.
std::vector<uint8_t> Entry(const TokenId& id, uint8_t privilege) {
  std::vector<uint8_t> e(id.begin(), id.end());
  e.push_back(privilege);
  return e;
}

// Also true for an empty buffer, since all_of over nothing holds. EXPECT_FALSE(AllZero(...)) thus
// proves both that a key is present and that it is not blank.
bool AllZero(const SecretBuffer& b) {
  return std::all_of(b.data(), b.data() + b.size(), [](uint8_t v) { return v == 0; });
}

class VaultAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HaveRigReaders(kReaders));
    // An ASSERT inside Bind would leave just Bind, so this wrapper carries its failure on and
    // stops the set-up. A fatal failure here keeps the test body from running.
    ASSERT_NO_FATAL_FAILURE(token_.Bind());
    ASSERT_EQ(Connect(connection_), 0u);
  }
  // Holds the session lock for the length of the call and frees it on return. The tests call
  // GetVaultAccount and GetVaultInfo under a lock they take themselves, but RenameVault,
  // GetVaultGroups and SetVaultPrivileges without it.
  uint32_t Connect(NrvConnection& c) {
    BusyLockGuard hold(*c.sessionLock);
    return c.Connect("127.0.0.1", sim_.port(), kTestTimeoutMs);
  }
  uint32_t Open(NrvConnection& c, uint8_t kind) {
    BusyLockGuard hold(*c.sessionLock);
    return c.OpenVaultAccount(token_.token, kind);
  }
  // Runs f under the simulator's mutex and returns its result by value, so a copy stays usable
  // after the lock is gone. An ASSERT inside f leaves the lambda alone; the test itself goes on.
  template <typename F>
  auto WithVaults(F f) {
    std::lock_guard lock(sim_.Vaults().mutex);
    return f(sim_.Vaults());
  }

  // Members are built in this order and destroyed in reverse, so the connection goes away before
  // the simulator it talks to, and the environment outlives them all.
  LoginEnvironment environment_;
  LoginToken token_{0, 0x4C470100};
  ServerSim sim_{SimConfig(SimOpening::kAnswer)};
  NrvConnection connection_;
};

TEST_F(VaultAccounts, EncryptedAccountIsCreatedOn156AndOpensAgain) {
  ASSERT_EQ(Open(connection_, 0), 0u);
  const ServerSession& s = *connection_.session;
  EXPECT_EQ(s.login.vaultAccountKind, kSessionEncryptedVault);
  EXPECT_TRUE(s.accountOpen);
  EXPECT_FALSE(AllZero(s.vaultKey));
  const testing::SimVaultUpdate update = WithVaults([](SimVaults& v) {
    EXPECT_EQ(v.updates.size(), 1u);
    EXPECT_EQ(v.accountReads, 2u) << "read, create, read again";
    // ASSERT needs a void function and this lambda returns a value, so the checks above are
    // EXPECT. at() then throws if no update was recorded, where plain indexing would be undefined.
    return v.updates.at(0);
  });
  EXPECT_EQ(update.previousId, 0u);
  EXPECT_TRUE(update.entries.empty());
  ASSERT_FALSE(update.keySet.empty());
  EXPECT_LT(update.keySet.size(), kKeySetSize) << "trailing zeros trimmed";
  EXPECT_NE(update.keySet.back(), 0);
  uint64_t accountId = 0;
  // The cipher is its own inverse, so the call that enciphered the id also recovers it. The result
  // must match both the plain id sent to the server and the one kept in the session.
  ASSERT_TRUE(CipherAccountId(s.vaultKey, update.encryptedId, accountId));
  EXPECT_EQ(update.accountId, accountId);
  EXPECT_EQ(s.vaultAccountId, accountId);

  // A new session finds the account and unwraps the same key.
  NrvConnection again;
  ASSERT_EQ(Connect(again), 0u);
  ASSERT_EQ(Open(again, 0), 0u);
  EXPECT_TRUE(again.session->vaultKey.Equals(s.vaultKey.span()));
  EXPECT_EQ(again.session->vaultAccountId, accountId);
  WithVaults([](SimVaults& v) { EXPECT_EQ(v.updates.size(), 1u) << "not created twice"; });
}

TEST_F(VaultAccounts, SharesOfEachKind) {
  struct {
    // The kind the simulator gives a newly created account, and the kind the session must then
    // hold. kVaultShare (1) becomes 0 while kVaultSecondShare stays 2; IsUnencryptedVaultKind
    // accepts both.
    uint8_t kindOnCreate;
    uint32_t sessionKind;
  } created[] = {{kVaultShare, 0}, {kVaultSecondShare, kVaultSecondShare}};
  for (const auto& c : created) {
    SCOPED_TRACE(int{c.kindOnCreate});
    WithVaults([&](SimVaults& v) {
      // Without an account, each round goes through creation again; with the list cleared, the
      // count of one update below belongs to this round.
      v.account.reset();
      v.updates.clear();
      v.kindOnCreate = c.kindOnCreate;
    });
    ASSERT_EQ(Open(connection_, 0), 0u);
    const ServerSession& s = *connection_.session;
    EXPECT_EQ(s.login.vaultAccountKind, c.sessionKind);
    EXPECT_EQ(s.vaultAccountId, kShareAccountId);
    EXPECT_FALSE(s.accountOpen);
    EXPECT_TRUE(AllZero(s.vaultKey));
    WithVaults([&](SimVaults& v) {
      ASSERT_EQ(v.updates.size(), 1u);
      // An unencrypted vault is told apart by its update: the fixed share id as the previous id, a
      // zero account id and no key set. Its entries make the token Manager (3) and give the null
      // id no privilege.
      EXPECT_EQ(v.updates[0].previousId, kShareAccountId);
      EXPECT_EQ(v.updates[0].accountId, 0u);
      EXPECT_TRUE(v.updates[0].keySet.empty());
      EXPECT_EQ(v.updates[0].entries, (std::vector<std::vector<uint8_t>>{Entry(token_.id, 3), Entry({}, 0)}));
    });
  }
  // A kind given by the caller: nothing is sent.
  const size_t before = sim_.Received().size();
  for (const uint8_t kind : {kVaultShare, kVaultSecondShare}) {
    ASSERT_EQ(Open(connection_, kind), 0u);
    EXPECT_EQ(connection_.session->vaultAccountId, kShareAccountId);
  }
  // Kind 3 goes straight to unwrapping the key set. The session kind is set even though the call
  // fails, and the count below shows that the server was not asked.
  EXPECT_EQ(Open(connection_, 3), ERROR_ACCESS_DENIED) << "an empty key set: wrong magic on the token";
  EXPECT_EQ(connection_.session->login.vaultAccountKind, kSessionEncryptedVault);
  EXPECT_EQ(sim_.Received().size(), before);
}

TEST_F(VaultAccounts, RepliesAreReadWithCare) {
  KeySet wrongMagic;
  wrongMagic.fill(0x5A);
  // master and masterGroup differ in the last byte: 0x00 has none of its low six bits set, so it
  // is no Master group, while 0x02 is one. Role 0x05 rules out the other two.
  const TokenId master{0x81, 0x4C, 0x47, 0x01, 0x00}, masterGroup{0x81, 0x4C, 0x47, 0x01, 0x02},
      token{0x05, 0x4C, 0x47, 0x01, 0x07}, smaller{0x05, 0x4C, 0x47, 0x01, 0x03};
  WithVaults([&](SimVaults& v) {
    v.account = SimVaultAccount{42, {wrongMagic.begin(), wrongMagic.end()}, {}, kVaultEncrypted};
    // Nine entries, of which the first two have 5 and 7 bytes, which leaves seven. The null id and
    // kGroup stand last so that two pop_back calls below can remove them.
    v.account->entries = {{1, 2, 3, 4, 5},        {1, 2, 3, 4, 5, 6, 7},  Entry(masterGroup, 2),
                          Entry(master, 3),       Entry(token, 3),        Entry(smaller, 3),
                          Entry(kEveryoneGroupId, 1), Entry({}, 3),       Entry(kGroup, 0)};
  });
  EXPECT_EQ(Open(connection_, 0), ERROR_ACCESS_DENIED) << "wrong magic";

  {
    BusyLockGuard hold(*connection_.sessionLock);
    uint64_t encrypted = 0;
    std::vector<uint8_t> small(10, 0xEE);
    // Goes in as the room in the buffer and comes back as the bytes written: 10 here, although the
    // stored key set fills a whole KeySet.
    size_t length = small.size();
    std::vector<VaultPrivilegeEntry> entries;
    // None of the account kinds is 9, so the check below proves that the call wrote the value.
    uint8_t kind = 9;
    ASSERT_EQ(connection_.GetVaultAccount(encrypted, small, length, &entries, &kind), 0u);
    EXPECT_EQ(encrypted, 42u);
    EXPECT_EQ(length, small.size()) << "a longer key set is cut to the buffer";
    EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](uint8_t b) { return b == 0x5A; }));
    EXPECT_EQ(entries.size(), 7u) << "entries of 5 and 7 bytes skipped";
    EXPECT_EQ(kind, kVaultEncrypted);
  }

  // As a share: Master groups and Everyone listed, the smallest Manager id
  // is the owner (the null id is smallest of all).
  WithVaults([](SimVaults& v) { v.account->kind = kVaultShare; });
  std::vector<VaultPrivilegeEntry> groups;
  // Starts non-zero because the expected owner is the null id; a zero start would pass even if the
  // owner were never written.
  TokenId owner{0xEE};
  ASSERT_EQ(connection_.GetVaultGroups(groups, &owner), 0u);
  EXPECT_EQ(groups, (std::vector<VaultPrivilegeEntry>{{masterGroup, 2}, {kEveryoneGroupId, 1}}));
  EXPECT_EQ(owner, TokenId{});
  WithVaults([](SimVaults& v) { v.account->entries.pop_back(), v.account->entries.pop_back(); });
  ASSERT_EQ(connection_.GetVaultGroups(groups, &owner), 0u);
  // With the null id gone, three Managers remain. 0x81 sorts after 0x05, and the two 0x05 ids
  // differ in their last byte, where 0x03 comes before 0x07.
  EXPECT_EQ(owner, smaller);

  WithVaults([](SimVaults& v) { v.account->kind = kVaultSecondShare; });
  EXPECT_EQ(connection_.GetVaultGroups(groups, &owner), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(connection_.SetVaultPrivileges(token_.token, groups, false), ERROR_NOT_SUPPORTED);
}

TEST_F(VaultAccounts, PrivilegesRebuildTheKeySet) {
  ASSERT_EQ(Open(connection_, 0), 0u);
  const uint64_t firstId = connection_.session->vaultAccountId;
  // The caller names just the group. The update puts the token in front as Manager, and
  // GetVaultGroups reports that token as owner and leaves it out of the list.
  ASSERT_EQ(connection_.SetVaultPrivileges(token_.token, {{kGroup, kPrivilegeReadOnly}}, false), 0u);
  std::vector<VaultPrivilegeEntry> groups;
  TokenId owner{};
  ASSERT_EQ(connection_.GetVaultGroups(groups, &owner), 0u);
  EXPECT_EQ(groups, (std::vector<VaultPrivilegeEntry>{{kGroup, kPrivilegeReadOnly}}));
  EXPECT_EQ(owner, token_.id);
  WithVaults([&](SimVaults& v) {
    ASSERT_EQ(v.updates.size(), 2u);
    // Changing privileges makes a second account update which names the first account's id as the
    // one it replaces.
    EXPECT_EQ(v.updates[1].previousId, firstId);
    EXPECT_EQ(v.updates[1].entries,
              (std::vector<std::vector<uint8_t>>{Entry(token_.id, 3), Entry(kGroup, kPrivilegeReadOnly)}));
    // A group of the key set the server has no entry for is Read/Write; an
    // entry for an id outside the key set is not listed.
    v.account->entries = {Entry(kForeignGroup, 3)};
  });
  EXPECT_TRUE(connection_.session->accountOpen) << "opened again";
  ASSERT_EQ(connection_.GetVaultGroups(groups, nullptr), 0u);
  EXPECT_EQ(groups, (std::vector<VaultPrivilegeEntry>{{kGroup, kPrivilegeReadWrite}}));
}

TEST_F(VaultAccounts, LabelsAndInformation) {
  // Refused labels stand beside near misses. Eleven digits starting with 10 are refused, but a
  // twelfth digit or a start of 12 passes; five or six full hex pairs are refused, but half a last
  // pair passes.
  struct {
    const char* label;
    bool refused;
  } cases[] = {
      {"10345678901", true},     {"81-4C-47-01-00", true}, {"00-00-00-00-00-01", true},
      {"103456789012", false},   {"12345678901", false},   {"81-4C-47-01-0", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t before = WithVaults([](SimVaults& v) { return v.labelRequests.size(); });
    EXPECT_EQ(connection_.RenameVault(c.label, "desc"), c.refused ? ERROR_ALREADY_EXISTS : 0u);
    WithVaults([&](SimVaults& v) {
      // A refused label must fail before anything is sent, so the request count stays as it was;
      // an accepted one adds exactly one request.
      ASSERT_EQ(v.labelRequests.size(), before + (c.refused ? 0 : 1));
      if (c.refused) return;
      // An empty label is left out of the request rather than sent as an empty text, so the vault
      // keeps its earlier label. That is why GetVaultInfo below still gives "81-4C-47-01-0", the
      // last non-empty label accepted.
      EXPECT_EQ(v.labelRequests.back().label.has_value(), *c.label != '\0');
      EXPECT_EQ(v.labelRequests.back().description, "desc");
    });
  }
  WithVaults([](SimVaults& v) { v.capacity = 1ull << 40, v.freeSpace = 12345, v.identifier = 77; });
  BusyLockGuard hold(*connection_.sessionLock);
  // The starting values differ from the expected ones, so each check proves that its output was
  // written.
  std::string label = "old", description;
  uint64_t capacity = 1, freeSpace = 1, identifier = 1;
  ASSERT_EQ(connection_.GetVaultInfo(&label, &description, &capacity, &freeSpace, &identifier), 0u);
  EXPECT_EQ(label, "81-4C-47-01-0");
  EXPECT_EQ(description, "desc");
  EXPECT_EQ(capacity, 1ull << 40);
  EXPECT_EQ(freeSpace, 12345u);
  EXPECT_EQ(identifier, 77u);
}

TEST(AccountIdCipher, RoundTripsAndDependsOnTheKey) {
  LoginEnvironment environment;
  const SecretBuffer key = RandomKey(), other = RandomKey();
  // The ids cover both ends of the 64-bit range and the share id. The counter block is fixed, so
  // the same key and id must give the same result on every call.
  for (const uint64_t id : {0ull, 1ull, 0x3C961CECull, ~0ull}) {
    uint64_t once = 0, twice = 0, again = 0, otherKey = 0;
    ASSERT_TRUE(CipherAccountId(key, id, once));
    ASSERT_TRUE(CipherAccountId(key, once, twice));
    ASSERT_TRUE(CipherAccountId(key, id, again));
    ASSERT_TRUE(CipherAccountId(other, id, otherKey));
    EXPECT_EQ(twice, id);
    EXPECT_EQ(again, once);
    EXPECT_NE(otherKey, once);
  }
  uint64_t out = 0;
  EXPECT_FALSE(CipherAccountId(SecretBuffer(16), 1, out));
}

TEST(KeySetLength, TrailingZerosAreTrimmed) {
  std::vector<uint8_t> set(kKeySetSize, 0x11);
  EXPECT_EQ(TrimmedKeySetLength(set), kKeySetSize);
  std::fill(set.begin() + 100, set.end(), 0);
  EXPECT_EQ(TrimmedKeySetLength(set), 100u);
  // The length is set by the last non-zero byte, here at index 99, so a zero further in changes
  // nothing and the result stays 100.
  set[50] = 0;
  EXPECT_EQ(TrimmedKeySetLength(set), 100u) << "only trailing ones";
  EXPECT_EQ(TrimmedKeySetLength(std::vector<uint8_t>(kKeySetSize, 0)), 0u);
}

// Names as the vault code writes them: Base64Url of the cipher over "M"
// and the name.
std::string Encode(NameCipher& cipher, std::string_view plain) {
  std::vector<uint8_t> bytes(plain.begin(), plain.end());
  // Crypt works in place and makes its counter block afresh from the length, so one cipher can
  // encode many names in any order. The plain text must already carry its leading "M".
  EXPECT_TRUE(cipher.Crypt(bytes.data(), bytes.size()));
  return Base64UrlEncode(bytes.data(), bytes.size());
}

TEST(VaultNames, PathsDecryptComponentByComponent) {
  LoginEnvironment environment;
  NrvConnection connection;
  ServerSession& s = *connection.session;
  const SecretBuffer key = RandomKey();
  // The key is put into the session directly, so the paths are deciphered without a server or a
  // token.
  std::copy_n(key.data(), kVaultKeySize, s.vaultKey.data());
  NameCipher cipher;
  ASSERT_TRUE(cipher.Open(key));
  const std::string a = Encode(cipher, "MReports"), b = Encode(cipher, "M2026 \xE9t\xE9"),
                    padded = Encode(cipher, std::string("Mab\0\0", 5)),
                    hidden = Encode(cipher, std::string("Mab\0cd", 6)), bad = Encode(cipher, "Xnope"),
                    tooLong(265, 'A');

  // Old content shows that the call replaces the output instead of appending to it; the loop below
  // reuses the string for the same reason.
  std::string out = "left over";
  s.login.vaultAccountKind = 0;
  EXPECT_EQ(connection.DecryptVaultPath(out, "\\" + a), 0u);
  EXPECT_EQ(out, "\\" + a) << "unencrypted vault: unchanged";
  s.login.vaultAccountKind = kSessionEncryptedVault;
  EXPECT_EQ(connection.DecryptVaultPath(out, "\\" + a), ERROR_ACCESS_DENIED) << "no account id";
  s.vaultAccountId = 7;

  // On failure the output keeps what came before the bad component, its separator included, and
  // nothing after it is read. "*" passes through unchanged, and the 265-character component, one
  // over the limit, adds nothing, which leaves two separators side by side.
  struct {
    std::string path;
    uint32_t result;
    std::string expected;
  } cases[] = {
      {"", 0, ""},
      {"\\", 0, "\\"},
      {"\\" + a, 0, "\\Reports"},
      {"\\" + a + "\\" + b + "\\*", 0, "\\Reports\\2026 \xE9t\xE9\\*"},
      {a + "\\" + b, 0, "Reports\\2026 \xE9t\xE9"},
      {"\\" + a + "\\", 0, "\\Reports\\"},
      {"\\" + padded, 0, "\\ab"},
      // Bytes after the name's end would make two names show as one.
      {"\\" + hidden, ERROR_ACCESS_DENIED, "\\"},
      {"\\" + tooLong + "\\" + a, 0, "\\\\Reports"},
      {"\\" + a + "\\" + bad + "\\" + b, ERROR_ACCESS_DENIED, "\\Reports\\"},
      {"\\" + a + "\\" + bad, ERROR_ACCESS_DENIED, "\\Reports\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(connection.DecryptVaultPath(out, c.path), c.result);
    EXPECT_EQ(out, c.expected);
  }
}

}  // namespace
}  // namespace Norvane
