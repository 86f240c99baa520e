// Management policies sealed and opened on simulated Master tokens, and
// saved, fetched and loaded through the server simulator.
#include "core/net/management_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/net/management_test_support.h"
#include "core/net/nrv_connection.h"
#include "core/token/card/key_records.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

using namespace test;

// Uses values that differ from the reset defaults, so a field lost on the way shows up when the
// opened policy is compared. The id is left at kNewPolicyId, which the round trip has to preserve.
ManagementPolicy SamplePolicy() {
  ManagementPolicy p;
  p.name = "Onboarding";
  p.passPhrase = Secret("river stone");
  p.usableUntil = 1900000000;
  p.maximumUses = 3;
  p.request.operation = kProgramModify;
  p.request.applyPersonalization = true;
  p.request.description = "New hire";
  p.request.pin = Secret("86420");
  p.request.replaceGroups = true;
  // Unnamed: the opening token names them.
  p.request.groups = {{kGroup, "", 1}, {kGroupTwo, "", 5}};
  p.request.applySecurity = true;  // not carried
  return p;
}

class ManagementPolicies : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so missing readers are reported
  // here and not as token errors.
  void SetUp() override { ASSERT_TRUE(HaveRigReaders(kReaders)); }

  LoginEnvironment environment_;
  // Made anew for each test. Tokens built with this key and the same master id count as tokens of
  // one Master.
  SecretBuffer masterKey_ = KeyModel::RandomKey();
};

// Token a stays on reader 0 throughout, while b, g and c use reader 1 in turn, each in its own
// block so that it is destroyed before the next is built.
TEST_F(ManagementPolicies, ASealedPolicyOpensOnItsMastersTokensOnly) {
  MasterToken a(0, 0x4C470201, masterKey_);
  ASSERT_NO_FATAL_FAILURE(a.Bind());
  const ManagementPolicy policy = SamplePolicy();
  std::vector<uint8_t> sealed;
  ASSERT_EQ(SealManagementPolicy(a.token, policy, sealed), ERROR_SUCCESS);
  WipedBytes record;
  WritePolicyRecord(policy, record);
  // Enciphering adds no padding, so the sealed size is 121 plus the size of the record, which is
  // written a second time here just to measure it.
  ASSERT_EQ(sealed.size(), kSealedRecordOffset + record.v.size());
  // The owner can be compared directly because it lies in the key-set head, which is not
  // enciphered.
  EXPECT_TRUE(std::equal(a.id.begin(), a.id.end(), sealed.begin() + kKeySetOwnerOffset)) << "owned by its Master";
  EXPECT_EQ(std::search(sealed.begin(), sealed.end(), policy.name.begin(), policy.name.end()), sealed.end())
      << "the record is enciphered";

  ManagementPolicy opened;
  ASSERT_EQ(OpenManagementPolicy(a.token, sealed, opened, true), ERROR_SUCCESS);
  EXPECT_TRUE(opened.opened);
  EXPECT_EQ(opened.id, kNewPolicyId);
  EXPECT_EQ(opened.name, "Onboarding");
  EXPECT_TRUE(opened.passPhrase.Equals(policy.passPhrase.span()));
  EXPECT_EQ(opened.usableUntil, 1900000000u);
  EXPECT_EQ(opened.maximumUses, 3u);
  EXPECT_EQ(opened.request.description, "New hire");
  EXPECT_TRUE(opened.request.pin.Equals(policy.request.pin.span()));
  EXPECT_TRUE(opened.request.replaceGroups);
  // SamplePolicy sets this flag; the record has no field for it, so it has to come back false.
  EXPECT_FALSE(opened.request.applySecurity);
  EXPECT_EQ(opened.request.groups,
            (std::vector<GroupEntry>{{kGroup, "Sales", 1}, {kGroupTwo, "Support", 5}}))
      << "unnamed groups take the token's names";

  // Another token of the same Master opens it too.
  {
    // Has its own serial but carries a's id as master id and the same Master key, so it matches
    // the owner of the key set.
    MasterToken b(1, 0x4C470202, masterKey_, &a.id);
    ASSERT_NO_FATAL_FAILURE(b.Bind());
    ManagementPolicy other;
    ASSERT_EQ(OpenManagementPolicy(b.token, sealed, other, true), ERROR_SUCCESS);
    EXPECT_EQ(other.name, "Onboarding");
  }
  // A GrandMaster's policy opens on it, and not on the Master.
  {
    // With no master given, the token's own id owns the key set, under a fresh random key that a
    // does not hold.
    MasterToken g(1, 0x4C470204, KeyModel::RandomKey(), nullptr, kRoleGrandMaster);
    ASSERT_NO_FATAL_FAILURE(g.Bind());
    std::vector<uint8_t> own;
    ASSERT_EQ(SealManagementPolicy(g.token, policy, own), ERROR_SUCCESS);
    ManagementPolicy other;
    ASSERT_EQ(OpenManagementPolicy(g.token, own, other, true), ERROR_SUCCESS);
    EXPECT_EQ(other.maximumUses, 3u);
    // Reuses the policy that has just been opened, so the check on opened shows that a failed call
    // clears it.
    EXPECT_EQ(OpenManagementPolicy(a.token, own, other, true), ERROR_GEN_FAILURE);
    EXPECT_FALSE(other.opened);
  }
  // Another Master's token cannot.
  {
    MasterToken c(1, 0x4C470203, KeyModel::RandomKey());
    ASSERT_NO_FATAL_FAILURE(c.Bind());
    ManagementPolicy other;
    EXPECT_NE(OpenManagementPolicy(c.token, sealed, other, true), ERROR_SUCCESS);
    EXPECT_FALSE(other.opened);
    // The policy is fresh, so an empty name shows that nothing was parsed into it.
    EXPECT_TRUE(other.name.empty());
  }

  // One changed byte after the key-set head: the digest or the token refuses it.
  for (const size_t at : {size_t{89}, size_t{120}, size_t{121}, sealed.size() - 1}) {
    // The offsets are the edges of the enciphered part: 89 and 120 are the first and last digest
    // bytes, 121 and the final one the first and last bytes of the record.
    SCOPED_TRACE(at);
    std::vector<uint8_t> tampered = sealed;
    tampered[at] ^= 0x01;
    ManagementPolicy other;
    const uint32_t r = OpenManagementPolicy(a.token, tampered, other, true);
    EXPECT_TRUE(r == ERROR_INVALID_PARAMETER || r == ERROR_GEN_FAILURE) << r;
    EXPECT_FALSE(other.opened);
  }
  ManagementPolicy other;
  // Just head and digest, with an empty record: the longest input that the length check still
  // refuses.
  EXPECT_EQ(OpenManagementPolicy(a.token, std::span(sealed).first(121), other, true), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(OpenManagementPolicy(a.token, {}, other, false), ERROR_INVALID_PARAMETER);

  // A plain record is taken as it is unless only sealed ones are.
  ASSERT_EQ(OpenManagementPolicy(a.token, record.v, other, false), ERROR_SUCCESS);
  EXPECT_TRUE(other.opened);
  EXPECT_EQ(other.name, "Onboarding");
  // The same bytes with sealedOnly set are treated as a sealed form. The exact error depends on
  // where that fails, so only the failure is checked.
  EXPECT_NE(OpenManagementPolicy(a.token, record.v, other, true), ERROR_SUCCESS);
  EXPECT_FALSE(other.opened);
}

TEST_F(ManagementPolicies, SaveFetchAndLoadThroughTheServer) {
  MasterToken a(0, 0x4C470211, masterKey_);
  ASSERT_NO_FATAL_FAILURE(a.Bind());
  ServerSim sim(SimConfig(SimOpening::kAnswer));
  NrvConnection connection;
  {
    // Connect and SavePolicy are called with the session lock held. LoadPolicy takes it itself, so
    // each guard ends with its block.
    BusyLockGuard hold(*connection.sessionLock);
    ASSERT_EQ(connection.Connect("127.0.0.1", sim.port(), kTestTimeoutMs), 0u);
  }
  std::vector<uint8_t> sealed;
  ASSERT_EQ(SealManagementPolicy(a.token, SamplePolicy(), sealed), ERROR_SUCCESS);

  PolicySaveFields fields;
  fields.name = "Onboarding";
  fields.sealedPolicy = sealed;
  ItemId newId{};
  {
    BusyLockGuard hold(*connection.sessionLock);
    ASSERT_EQ(connection.SavePolicy(kNewPolicyId, fields, &newId), ERROR_SUCCESS);
  }
  EXPECT_EQ(newId, (ItemId{3, 0, 0, 0, 0, 1}));

  std::string name;
  ManagementPolicy loaded;
  ASSERT_EQ(connection.LoadPolicy(a.token, FormatItemId(newId), name, loaded), ERROR_SUCCESS);
  EXPECT_EQ(name, "Onboarding");
  EXPECT_TRUE(loaded.opened);
  EXPECT_EQ(loaded.request.description, "New hire");
  // No item has this id. The policy is still open from the load before, so this also shows that a
  // failed fetch clears the flag.
  EXPECT_EQ(connection.LoadPolicy(a.token, "03-00-00-00-00-09", name, loaded), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(loaded.opened);

  // A token item: the id goes as its five bytes; given empty lists go empty.
  PolicySaveFields token;
  token.blocked = true;
  token.duplicates = std::vector<TokenDuplicate>{};
  token.groups = std::vector<TokenId>{kGroup, kGroupTwo};
  // Set but empty, while telephone is not set at all; the checks at the end tell the two apart.
  token.email = "";
  {
    BusyLockGuard hold(*connection.sessionLock);
    ASSERT_EQ(connection.SavePolicy({0, 0x01, 0x4C, 0x47, 0, 0x55}, token, nullptr), ERROR_SUCCESS);
  }
  // The simulator's record of saves is shared with its server side, so it is read under its mutex.
  std::lock_guard lock(sim.Items().mutex);
  ASSERT_EQ(sim.Items().saves.size(), 2u);
  // Entry 0 is the policy saved first, entry 1 the token item.
  const testing::SimSave& save = sim.Items().saves[1];
  EXPECT_EQ(save.id, (std::vector<uint8_t>{0x01, 0x4C, 0x47, 0, 0x55}));
  EXPECT_FALSE(save.name);
  EXPECT_EQ(save.blocked, 1u);
  // One element of zero bytes, the mark of a list that was given empty; a list that was not set
  // would leave no element.
  EXPECT_EQ(save.duplicates, std::vector<std::vector<uint8_t>>{{}});
  EXPECT_EQ(save.groups.size(), 2u);
  EXPECT_EQ(save.email, "");
  EXPECT_FALSE(save.telephone);
  EXPECT_FALSE(save.sealed);
}

}  // namespace
}  // namespace Norvane
