// Access history, session history and management log against the server
// simulator, and the folding of raw session actions (testdata).
#include "core/net/histories.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/net/net_text.h"
#include "core/net/nrv_connection.h"
#include "core/net/server_messages.h"
#include "core/net/server_test_support.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

using test::kTestTimeoutMs;
using testing::ServerSim;
using testing::SimAccess;
using testing::SimHistories;
using testing::SimLogEntry;
using testing::SimOpening;
using testing::SimSessionAction;

// Runs the fold over cases from a data file. A "case" line opens a case, "in" lines give code and
// path of a raw entry, "out" lines give code, action, path and time of an expected one.
TEST(SessionHistoryFolding, Patterns) {
  struct Case {
    std::string name;
    std::vector<SessionHistoryEntry> raw, expected;
  };
  std::vector<Case> cases;
  for (const test::DataLine& line : test::ReadDataFile("session_history_folding.txt")) {
    const auto& f = line.fields;
    if (f.at(0) == "case") {
      cases.push_back({});
      for (size_t i = 1; i < f.size(); ++i) cases.back().name += f[i] + " ";
    } else if (f.at(0) == "in") {
      Case& c = cases.back();
      // The time is the entry's position, counted from 1, so the expected times show which raw
      // entry a folded line took its time from.
      c.raw.push_back({f.at(2), c.raw.size() + 1, static_cast<uint32_t>(std::stoul(f.at(1))), ""});
    } else {
      // A misspelt keyword fails with its line number instead of being passed over.
      ASSERT_EQ(f.at(0), "out") << "line " << line.number;
      cases.back().expected.push_back({f.at(3), std::stoull(f.at(4)), static_cast<uint32_t>(std::stoul(f.at(1))), f.at(2)});
    }
  }
  // Without this, a file that yields no cases would pass with nothing tested.
  ASSERT_FALSE(cases.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with a stale entry, to show that the fold clears its output first.
    std::vector<SessionHistoryEntry> out{{"left over", 0, 0, ""}};
    FoldSessionHistory(c.raw, out);
    // Fatal, because the loop below indexes expected by the size of out.
    ASSERT_EQ(out.size(), c.expected.size());
    for (size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(out[i], c.expected[i]);
    }
  }
}

std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> b) { return b; }

// Makes one settings line, the name and n random bytes in hex. With values that change from run to
// run, no test can come to rely on fixed ones.
std::string NameSetting(const char* name, size_t n) {
  return std::string(name) + " = " + test::ToHex(test::RandomKey().span().first(n));
}

// Gives each test a simulator of its own and a connection to it. Tests fill the simulator's lists,
// ask through the connection, and then look at the requests the simulator noted.
class Histories : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(connection_.Connect("127.0.0.1", sim_.port(), kTestTimeoutMs), ERROR_SUCCESS);
  }
  // Runs f under the mutex of the simulator's lists. The tests send their requests after it has
  // returned, not from inside f.
  template <typename F>
  void WithHistories(F f) {
    std::lock_guard lock(sim_.Histories().mutex);
    f(sim_.Histories());
  }
  // The session holds an opened encrypted vault under a fresh key; paths
  // are written as the vault code writes them.
  void OpenVault() {
    // Writes the session state directly instead of going through a vault opening. The session and
    // cipher_ must get the same key, or the paths made by Encode would come back as "Unknown".
    ServerSession& s = *connection_.session;
    const SecretBuffer key = test::RandomKey();
    std::copy_n(key.data(), kVaultKeySize, s.vaultKey.data());
    s.login.vaultAccountKind = kSessionEncryptedVault;
    s.vaultAccountId = 7;
    ASSERT_TRUE(cipher_.Open(key));
  }
  // Encodes one path component; callers put the backslashes between components themselves, as
  // separators stay plain. The leading 'M' is encrypted with the name and is gone again from the
  // decrypted paths.
  std::string Encode(std::string_view name) {
    std::vector<uint8_t> bytes{'M'};
    bytes.insert(bytes.end(), name.begin(), name.end());
    EXPECT_TRUE(cipher_.Crypt(bytes.data(), bytes.size()));
    return Base64UrlEncode(bytes.data(), bytes.size());
  }

  // Members are built in this order, so the settings are in place before the simulator and the
  // connection exist, and are removed after them.
  test::SessionTestEnvironment environment_{{NameSetting("vault.name_counter_first", 1),
                                             NameSetting("vault.name_length_offset", 1),
                                             NameSetting("vault.name_counter_rest", 14)}};
  ServerSim sim_{test::SimConfig(SimOpening::kAnswer)};
  NrvConnection connection_;
  NameCipher cipher_;
};

// Covers the record cap, the defaults for missing fields, names matched by id, and the three forms
// of the request.
TEST_F(Histories, AccessHistoryCapsNamesAndGaps) {
  const std::vector<uint8_t> desk{0x01, 0x4C, 0x47, 0x00, 0x01}, spare{0x01, 0x4C, 0x47, 0x00, 0x02},
      group{0x81, 0x4C, 0x47, 0x00, 0x01};
  WithHistories([&](SimHistories& h) {
    h.accesses.push_back({1700000000, desk, group, "5.2", '2', "Finance", "10.0.0.9", 41, 0xABCDEF0123});
    h.accesses.push_back({1700000100, spare, {}, "5.1", '0', "", "", 42, 0});
    h.accesses.push_back({1700000200, Bytes({1, 2, 3, 4}), {}, "5.0", '7', "Legal", "10.0.0.1", 43, 1});
    // With the three above this makes 1203 records, of which 1000 are kept. Record i sits at index
    // i + 3, so the last one kept, index 999, has time 996.
    for (uint64_t i = 0; i < 1200; ++i) h.accesses.push_back({i, desk, {}, "", '1', "V", "ip", i, i});
    // One id is listed twice and one has the wrong size. The names follow all 1203 records, so
    // finding them shows that the reader goes on past the cap.
    h.names = {{desk, "Old name"}, {Bytes({9, 9}), "Not an id"}, {desk, "Desk token"}};
  });
  // Starts with one empty record, which must not survive the call.
  std::vector<AccessRecord> out{{}};
  ASSERT_EQ(connection_.GetAccessHistory(out, nullptr, false), ERROR_SUCCESS);
  ASSERT_EQ(out.size(), kMaxHistoryRecords);
  const AccessRecord first{41, 1700000000, {0x01, 0x4C, 0x47, 0x00, 0x01}, "5.2", '2', "Desk token", "Finance",
                           "ABCDEF0123", "10.0.0.9"};
  EXPECT_EQ(out[0], first) << "a later name replaces an earlier one";
  EXPECT_EQ(out[1].tokenName, "Unknown");
  EXPECT_EQ(out[1].vaultName, "N/A");
  EXPECT_EQ(out[1].clientIp, "N/A");
  // A vault number of zero was sent and is printed, unlike the empty texts above, which turn into
  // "N/A".
  EXPECT_EQ(out[1].vaultNumber, "0");
  EXPECT_EQ(out[1].privilege, '0');
  EXPECT_EQ(out[2].tokenId, TokenId{}) << "an id of the wrong size";
  EXPECT_EQ(out[2].tokenName, "Unknown");
  EXPECT_EQ(out[999].accessTime, 996u);

  // By token and by group: the id goes in field 4 or 5.
  const TokenId spareId{0x01, 0x4C, 0x47, 0x00, 0x02}, groupId{0x81, 0x4C, 0x47, 0x00, 0x01};
  ASSERT_EQ(connection_.GetAccessHistory(out, &spareId, false), ERROR_SUCCESS);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].sessionId, 42u);
  ASSERT_EQ(connection_.GetAccessHistory(out, &groupId, true), ERROR_SUCCESS);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].sessionId, 41u);
  WithHistories([&](SimHistories& h) {
    ASSERT_EQ(h.requests.size(), 3u);
    // No id means a container with nothing in it.
    EXPECT_TRUE(h.requests[0].empty());
    // Tag 4, length 5, then the id; the group request below differs in its tag and id.
    EXPECT_EQ(h.requests[1], (std::vector<uint8_t>{4, 5, 0x01, 0x4C, 0x47, 0x00, 0x02}));
    EXPECT_EQ(h.requests[2], (std::vector<uint8_t>{5, 5, 0x81, 0x4C, 0x47, 0x00, 0x01}));
  });
}

TEST_F(Histories, SessionPathsAreDecryptedAndFolded) {
  ASSERT_NO_FATAL_FAILURE(OpenVault());
  // Each component is encrypted by itself, so the sheet's path starts with the very text of its
  // folder's path.
  const std::string report = "\\" + Encode("Reports"), sheet = report + "\\" + Encode("Q3.xls");
  const std::string temporary = report + "\\" + Encode("Q3.xls~RV.TMP");
  WithHistories([&](SimHistories& h) {
    h.sessions[77] = {
        {1, temporary, 10}, {5, temporary, 11}, {6, temporary, 12}, {8, sheet, 13},  // an upload
        {3, "..." + sheet, 14},                                                       // shortened
        // Too short to hold a byte: they fail under any name key (a longer
        // bad name may decode, by chance, into a marked name).
        {2, report + "\\!!!", 15},
        {2, report + "\\!?", 16},
    };
    // Every path is different, so folding merges nothing and the count after it is the count the
    // cap left.
    for (uint64_t i = 0; i < 1200; ++i) h.sessions[78].push_back({2, "\\" + Encode("f" + std::to_string(i)), i});
  });
  std::vector<SessionHistoryEntry> raw;
  ASSERT_EQ(connection_.GetSessionHistoryRecords(77, raw), ERROR_SUCCESS);
  ASSERT_EQ(raw.size(), 7u);
  // Raw entries keep the temporary name and have no action text; both change only in the fold.
  EXPECT_EQ(raw[0], (SessionHistoryEntry{"\\Reports\\Q3.xls~RV.TMP", 10, 1, ""}));
  EXPECT_EQ(raw[4].path, "...\\Reports\\Q3.xls");
  EXPECT_EQ(raw[5].path, "Unknown");

  std::vector<SessionHistoryEntry> out;
  ASSERT_EQ(connection_.GetSessionHistory(77, out), ERROR_SUCCESS);
  // Seven raw entries become three lines: the four upload steps with the time of the first, the
  // shortened download, and the two failed removals, which now share the path "Unknown".
  const std::vector<SessionHistoryEntry> expected{
      {"\\Reports\\Q3.xls", 10, 1, "Uploaded"},
      {"...\\Reports\\Q3.xls", 14, 3, "Downloaded"},
      {"Unknown", 15, 2, "Removed"},
  };
  EXPECT_EQ(out, expected) << "two failed paths with one action make one line";

  ASSERT_EQ(connection_.GetSessionHistoryRecords(78, raw), ERROR_SUCCESS);
  EXPECT_EQ(raw.size(), kMaxHistoryRecords);
  ASSERT_EQ(connection_.GetSessionHistory(78, out), ERROR_SUCCESS);
  ASSERT_EQ(out.size(), kMaxHistoryRecords) << "cut before folding";
  EXPECT_EQ(out.back().path, "\\f999");
  // Tag 6, length 1, value 78: a number is sent in as few bytes as it needs.
  WithHistories([&](SimHistories& h) { EXPECT_EQ(h.requests.back(), (std::vector<uint8_t>{6, 1, 78})); });
}

// Covers the cap on log entries and the error for an id of the wrong length.
TEST_F(Histories, ManagementLogCapsAndMalformedIds) {
  const std::vector<uint8_t> policy{3, 0, 0, 0, 0, 9}, token{0x01, 0x4C, 0x47, 0x00, 0x01};
  WithHistories([&](SimHistories& h) {
    for (uint64_t i = 0; i < 600; ++i) h.log.push_back({i, policy, "Policy " + std::to_string(i), token, "10.1.1.1"});
  });
  std::vector<ManagementLogEntry> out;
  ASSERT_EQ(connection_.GetManagementLog(out), ERROR_SUCCESS);
  ASSERT_EQ(out.size(), kMaxManagementLog);
  const ManagementLogEntry first{{3, 0, 0, 0, 0, 9}, {0x01, 0x4C, 0x47, 0x00, 0x01}, "10.1.1.1", "Policy 0", 0};
  EXPECT_EQ(out[0], first);
  EXPECT_EQ(out[499].accessTime, 499u);

  // A policy id one byte short, a token id one byte long, and an empty policy id, which fails the
  // length test like any other wrong size.
  struct {
    std::vector<uint8_t> policy, token;
  } malformed[] = {{Bytes({3, 0, 0, 0, 9}), token}, {policy, Bytes({1, 2, 3, 4, 5, 6})}, {{}, token}};
  for (const auto& m : malformed) {
    WithHistories([&](SimHistories& h) {
      // Cuts the list back to two good entries, which also removes those of the round before. A
      // result of two then shows that neither the bad entry nor the good one after it was given
      // out.
      h.log.resize(2);
      h.log.push_back({7, m.policy, "bad", m.token, ""});
      h.log.push_back({8, policy, "after", token, ""});
    });
    EXPECT_EQ(connection_.GetManagementLog(out), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(out.size(), 2u) << "the entries before stay";
  }
}

// Compares what the three calls leave in the caller's list when the request fails or the reply is
// of the wrong kind.
TEST_F(Histories, RepliesWithoutTheirContainerOrWithAFailure) {
  sim_.SetHandler(MSG_ACCESS_HISTORY, [](testing::SimContext&, std::span<const uint8_t>, testing::SimReply& reply) {
    testing::SimFields f;
    f.Uint(1, 0);
    // A well-formed message, but of another type than was asked for, so opening the reply fails
    // and the caller gets the general failure.
    reply.raw = {testing::SimMessage(MSG_VAULT_INFO, f.bytes)};
  });
  sim_.SetHandler(MSG_MANAGEMENT_LOG, [](testing::SimContext&, std::span<const uint8_t>, testing::SimReply& reply) {
    // A status from the server reaches the caller unchanged, unlike the wrong container above.
    reply.status = ERROR_ACCESS_DENIED;
  });
  std::vector<AccessRecord> access{{}};
  EXPECT_EQ(connection_.GetAccessHistory(access, nullptr, false), ERROR_GEN_FAILURE);
  EXPECT_TRUE(access.empty());
  std::vector<SessionHistoryEntry> folded{{"kept", 1, 1, "Created"}};
  EXPECT_EQ(connection_.GetSessionHistory(5, folded), ERROR_GEN_FAILURE);
  EXPECT_EQ(folded.size(), 1u) << "a failure leaves the folded list as it was";
  std::vector<ManagementLogEntry> log{{}};
  EXPECT_EQ(connection_.GetManagementLog(log), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace Norvane
