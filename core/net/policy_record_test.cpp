// The management policy record as written and read, without a token: the
// carried fields, the defaults of what it does not carry, the earlier
// source layout and the records refused. Also the pass-phrase proof.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "core/net/management_policy.h"
#include "platform/win32_errors.h"
#include "testing/server-sim/sim_tlv.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

using testing::SimFields;
using testing::SimMessage;

SecretBuffer Secret(std::string_view s) { return SecretBuffer(s.data(), s.size()); }

// Counts upward from start in single bytes and wraps after 255, so long patterns repeat every 256
// bytes.
std::vector<uint8_t> Pattern(size_t n, uint8_t start) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// Gives the carried fields values that differ from their defaults or from each other, so a lost or
// swapped field shows up. The last few settings are also non-default, to prove that they do not
// travel.
ManagementPolicy FullPolicy() {
  ManagementPolicy p;
  p.id = {3, 0, 0, 0, 0x10, 0x20};
  p.name = "Field staff";
  p.passPhrase = Secret("open sesame");
  p.usableUntil = 1900000000;
  p.maximumUses = 12;
  p.targetId = {0x01, 0x4C, 0x47, 0x00, 0x33};
  ProgramTokenRequest& q = p.request;
  q.operation = kProgramDuplicate;
  q.applyType = true;
  q.typeFlags = 0x1234;
  q.typeName = "Field token";
  q.applyPersonalization = true;
  q.description = "Field";
  q.pin = Secret("97531");
  q.applyManagementKey = q.applyUnblockKey = true;
  // The pattern is a temporary that dies at the end of the statement, so the buffer has to hold
  // its own copy.
  q.managementKey = SecretBuffer(Pattern(24, 1).data(), 24);
  q.unblockKey = SecretBuffer(Pattern(8, 50).data(), 8);
  q.replaceGroups = false;
  q.groups = {{{0x81, 0x4C, 0x47, 0, 0x41}, "Sales", 1}, {{0x81, 0x4C, 0x47, 0, 0x42}, "", 9}};
  q.sourceId = {0x01, 0x4C, 0x47, 0x00, 0x44};
  q.sourceKeyRecords = SecretBuffer(Pattern(kSourceRecordsUser, 7).data(), kSourceRecordsUser);
  q.sourceRegistrationRecord = SecretBuffer(Pattern(53, 90).data(), 53);
  q.sourceMasterName = "Head office";
  // Not carried.
  q.applySecurity = true;
  q.securityFlags = 8;
  q.vaultServer = "elsewhere.test";
  q.applyMassStorage = true;
  q.startupSize = 5;
  q.finalFlashMode = 2;
  return p;
}

// Sizes are compared first, so Equals only ever sees spans of equal length.
bool Same(const SecretBuffer& a, const SecretBuffer& b) { return a.size() == b.size() && a.Equals(b.span()); }

TEST(PolicyRecord, CarriedFieldsComeBackAndTheRestAtDefaults) {
  const ManagementPolicy p = FullPolicy();
  WipedBytes record;
  WritePolicyRecord(p, record);
  ManagementPolicy r;
  // Values left from earlier use must not survive a read: the name is replaced by the record's,
  // and the server, which is not carried, goes back to empty.
  r.name = "stale";
  r.request.vaultServer = "stale";
  ASSERT_EQ(ReadPolicyRecord(record.v, r), ERROR_SUCCESS);
  EXPECT_FALSE(r.opened) << "only opening sets it";
  EXPECT_EQ(r.id, p.id);
  EXPECT_EQ(r.name, p.name);
  EXPECT_TRUE(Same(r.passPhrase, p.passPhrase));
  EXPECT_EQ(r.usableUntil, p.usableUntil);
  EXPECT_EQ(r.maximumUses, p.maximumUses);
  EXPECT_EQ(r.targetId, p.targetId);
  const ProgramTokenRequest& q = r.request;
  EXPECT_EQ(q.operation, kProgramDuplicate);
  EXPECT_TRUE(q.applyType);
  EXPECT_EQ(q.typeFlags, 0x1234u);
  EXPECT_EQ(q.typeName, "Field token");
  EXPECT_TRUE(q.applyPersonalization);
  EXPECT_EQ(q.description, "Field");
  EXPECT_TRUE(Same(q.pin, p.request.pin));
  EXPECT_TRUE(q.applyManagementKey && q.applyUnblockKey);
  EXPECT_TRUE(Same(q.managementKey, p.request.managementKey));
  EXPECT_TRUE(Same(q.unblockKey, p.request.unblockKey));
  EXPECT_FALSE(q.replaceGroups);
  EXPECT_EQ(q.groups, p.request.groups);
  EXPECT_EQ(q.sourceId, p.request.sourceId);
  EXPECT_TRUE(Same(q.sourceKeyRecords, p.request.sourceKeyRecords));
  EXPECT_TRUE(Same(q.sourceRegistrationRecord, p.request.sourceRegistrationRecord));
  EXPECT_EQ(q.sourceMasterName, "Head office");
  EXPECT_FALSE(q.applySecurity);
  // The default is 1, not 0; the 8 set in the source policy was not carried.
  EXPECT_EQ(q.securityFlags, 1);
  EXPECT_TRUE(q.vaultServer.empty());
  EXPECT_FALSE(q.applyMassStorage);
  EXPECT_EQ(q.startupSize, 0u);
  EXPECT_EQ(q.finalFlashMode, 0);
  EXPECT_TRUE(q.slotKeys.empty());

  // A negative operation travels sign-extended and comes back.
  ManagementPolicy odd;
  odd.request.operation = -3;
  // Both the record and the result are used a second time, so anything left over from the full
  // policy would show in the checks below.
  WritePolicyRecord(odd, record);
  ASSERT_EQ(ReadPolicyRecord(record.v, r), ERROR_SUCCESS);
  EXPECT_EQ(r.request.operation, -3);
  EXPECT_EQ(r.id, kNewPolicyId);
  EXPECT_EQ(r.targetId, TokenId{});
}

// Wraps hand-made fields in the policy container, so tests can build records that lack fields or
// carry wrong lengths.
std::vector<uint8_t> Record(const SimFields& f) { return SimMessage(POLICY_RECORD, f.bytes); }

TEST(PolicyRecord, MissingReplaceFlagAndKeyLengths) {
  ManagementPolicy r;
  SimFields modify;
  // Field 9 is the operation. It is the only field here, so the group flag has to come from the
  // default for that operation.
  modify.Uint(9, 2);
  ASSERT_EQ(ReadPolicyRecord(Record(modify), r), ERROR_SUCCESS);
  EXPECT_TRUE(r.request.replaceGroups) << "a modification without field 22 replaces the groups";
  SimFields duplicate;
  duplicate.Uint(9, 1);
  ASSERT_EQ(ReadPolicyRecord(Record(duplicate), r), ERROR_SUCCESS);
  EXPECT_FALSE(r.request.replaceGroups);

  SimFields keys;
  // Field 13 is the management key, one byte short of 24, and field 14 the unblock key at its
  // proper 8 bytes. A key of the wrong length is dropped without failing the record, and the other
  // key is kept.
  keys.Uint(9, 2).Bytes(13, Pattern(23, 1)).Bytes(14, Pattern(8, 1));
  ASSERT_EQ(ReadPolicyRecord(Record(keys), r), ERROR_SUCCESS);
  EXPECT_TRUE(r.request.applyManagementKey && r.request.applyUnblockKey) << "a policy sets both keys";
  EXPECT_TRUE(r.request.managementKey.empty()) << "23 bytes are dropped";
  EXPECT_EQ(r.request.unblockKey.size(), 8u);
  SimFields longUnblock;
  // Fields 4 and 10 are the policy id and the target id, each given the length the other one
  // needs. Both are ignored and the record still reads, even without an operation.
  longUnblock.Bytes(14, Pattern(16, 1)).Bytes(4, Pattern(5, 1)).Bytes(10, Pattern(6, 1));
  ASSERT_EQ(ReadPolicyRecord(Record(longUnblock), r), ERROR_SUCCESS);
  EXPECT_TRUE(r.request.applyManagementKey && r.request.applyUnblockKey) << "a policy sets both keys";
  EXPECT_TRUE(r.request.unblockKey.empty());
  EXPECT_EQ(r.id, ItemId{}) << "only a 6-byte id is taken";
  EXPECT_EQ(r.targetId, TokenId{}) << "only a 5-byte target";
}

TEST(PolicyRecord, EarlierSourceLayoutsAreRead) {
  const TokenId source{0x81, 0x4C, 0x47, 0x00, 0x40};
  // The short layout is a 5-byte source id and three 53-byte blocks: 5 + 3 * 53 = 164. The long
  // one adds 63 names of 32 bytes, up to offset 2180, and 3339 more bytes, which makes 5519.
  for (const size_t size : {size_t{164}, size_t{5519}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> old = Pattern(size, 1);
    std::copy(source.begin(), source.end(), old.begin());
    // The third block, bytes 111 to 163, is the registration record; zeros there must read as no
    // record.
    if (size == 164) std::fill(old.begin() + 111, old.begin() + 164, 0);
    if (size == 5519) {
      std::fill(old.begin() + 164, old.begin() + 2180, 0);
      // The second name has 31 characters; with the X put after it, it fills all 32 bytes, so the
      // reader must stop at the width of the slot.
      const std::string second = "Second", last = "Sixty-three and a name of 32 b.";
      // Slot n starts at 164 + (n - 1) * 32, so slot 2 is at 196 and slot 63 at 2148, ending
      // exactly at 2180.
      std::copy(second.begin(), second.end(), old.begin() + 164 + 32);          // slot 2
      std::copy(last.begin(), last.end(), old.begin() + 164 + 62 * 32);        // slot 63
      old[164 + 62 * 32 + 31] = 'X';                                           // no terminator
      std::copy(second.begin(), second.end(), old.begin() + 164 + 4 * 32);     // slot 5: no such group
    }
    SimFields f;
    // A group finds its name by its distance from the source id: 0x42 - 0x40 is slot 2 and 0x7F -
    // 0x40 is slot 63. The name in the old block wins over the "Two" sent beside the group.
    f.Uint(9, 1).Bytes(15, std::vector<uint8_t>{0x81, 0x4C, 0x47, 0x00, 0x42}).Text(20, "Two");
    f.Bytes(15, std::vector<uint8_t>{0x81, 0x4C, 0x47, 0x00, 0x7F}).Bytes(16, old);
    ManagementPolicy r;
    ASSERT_EQ(ReadPolicyRecord(Record(f), r), ERROR_SUCCESS);
    const ProgramTokenRequest& q = r.request;
    // No field 17 is sent, so the id has to come from the first five bytes of the old block.
    EXPECT_EQ(q.sourceId, source);
    ASSERT_EQ(q.sourceKeyRecords.size(), size == 164 ? kSourceRecordsUser : kSourceRecordsMaster);
    // The current layout has the first two 53-byte blocks the other way round: bytes 58 to 110,
    // then 5 to 57. The long form appends the part after the names, giving 106 and 3445 bytes.
    std::vector<uint8_t> expected(old.begin() + 58, old.begin() + 111);
    expected.insert(expected.end(), old.begin() + 5, old.begin() + 58);
    if (size == 5519) expected.insert(expected.end(), old.begin() + 2180, old.end());
    EXPECT_TRUE(q.sourceKeyRecords.Equals(expected));
    if (size == 164) {
      EXPECT_TRUE(q.sourceRegistrationRecord.empty()) << "all zero: none";
    } else {
      EXPECT_TRUE(q.sourceRegistrationRecord.Equals(std::span(old).subspan(111, 53)));
      // The name in slot 5 has no group in the record and must not create one.
      ASSERT_EQ(q.groups.size(), 2u);
      EXPECT_EQ(q.groups[0].name, "Second");
      EXPECT_EQ(q.groups[1].name, "Sixty-three and a name of 32 b.X");
    }
  }
}

TEST(PolicyRecord, DamagedRecordsAreRefused) {
  ManagementPolicy r;
  SimFields other;
  other.Uint(9, 1);
  EXPECT_EQ(ReadPolicyRecord(SimMessage(65, other.bytes), r), ERROR_INVALID_PARAMETER) << "no container 64";
  EXPECT_EQ(ReadPolicyRecord({}, r), ERROR_INVALID_PARAMETER);
  SimFields oddSource;
  // The source id is a proper 5 bytes, so the refusal is due to the 107 bytes of key records, one
  // more than the user size.
  oddSource.Uint(9, 1).Bytes(16, Pattern(107, 0)).Bytes(17, Pattern(5, 0));
  EXPECT_EQ(ReadPolicyRecord(Record(oddSource), r), ERROR_INVALID_PARAMETER);
  SimFields noSourceId;
  // Here the key records have a good size and the id is a byte short. Key records need a source
  // id, so the record fails instead of the field being dropped.
  noSourceId.Uint(9, 1).Bytes(16, Pattern(106, 0)).Bytes(17, Pattern(4, 0));
  EXPECT_EQ(ReadPolicyRecord(Record(noSourceId), r), ERROR_INVALID_PARAMETER);
  // A length that runs past the end is not read.
  std::vector<uint8_t> cut = Record(noSourceId);
  cut.resize(cut.size() - 3);
  EXPECT_EQ(ReadPolicyRecord(cut, r), ERROR_INVALID_PARAMETER);
  SimFields clearWithSource;
  // A source id without key records is accepted, even for an operation other than duplication; the
  // pattern gives bytes 3 to 7.
  clearWithSource.Uint(9, 4).Bytes(17, Pattern(5, 3));
  ASSERT_EQ(ReadPolicyRecord(Record(clearWithSource), r), ERROR_SUCCESS);
  EXPECT_EQ(r.request.sourceId, (TokenId{3, 4, 5, 6, 7}));
}

TEST(PolicyRecord, PassPhraseProofHashesIdThenPhrase) {
  const TokenId id{0x81, 0x4C, 0x47, 0x00, 0x31};
  std::array<uint8_t, 32> out{};
  // The expected digests are fixed, so a change in the order or form of the hashed input fails
  // here. The id is the same in both calls and only the phrase differs.
  HashPolicyPassPhrase(out, "", id);
  EXPECT_EQ(test::ToUpperHex(out), "1D8287C72D80B77B4D351E8A2EB11DE8909DEE61853AFF05C5FEC94CE70AC2F5");
  HashPolicyPassPhrase(out, "open sesame", id);
  EXPECT_EQ(test::ToUpperHex(out), "915DBD3A7EEE09A1CD418F0D49DCE2530A68C96C9D7945C8BE575E371D26B8F0");
}

}  // namespace
}  // namespace Norvane
