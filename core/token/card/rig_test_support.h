// Helpers of the tests that drive TokenCard against simulated tokens in the
// rig's readers.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/token/card/token_card.h"
#include "testing/token-sim/rig.h"
#include "testing/token-sim/token_state.h"

namespace Norvane::test {

// The TokenId of a simulated token's contents.
inline TokenId IdOf(const TokenSim::TokenState& s) {
  const std::vector<uint8_t> b = s.TokenId();
  TokenId id;
  std::copy_n(b.begin(), id.size(), id.begin());
  return id;
}

// The rig readers of each group of tests, by the names the rig gives them,
// in one place. The groups run one after another (the rig is one
// resource), so they may share readers; within a group they differ.
namespace rig_readers {
inline constexpr std::string_view kTokenCard[] = {"Norvane Rig 0 00 00", "Norvane Rig 0 00 01",
                                                  "Norvane Rig 1 00 00", "Norvane Rig 1 00 01",
                                                  "Norvane Rig 2 00 00", "Norvane Rig 2 00 01"};
inline constexpr std::string_view kSecureChannel[] = {"Norvane Rig 0 00 00", "Norvane Rig 0 00 01",
                                                      "Norvane Rig 1 00 00", "Norvane Rig 1 00 01",
                                                      "Norvane Rig 2 00 00", "Norvane Rig 2 00 01"};
inline constexpr std::string_view kGroupsFlash[] = {"Norvane Rig 1 00 00", "Norvane Rig 1 00 01"};
inline constexpr std::string_view kPivSlots[] = {"Norvane Rig 2 00 00", "Norvane Rig 2 00 01"};
inline constexpr std::string_view kTokenObjects[] = {"Norvane Rig 3 00 00", "Norvane Rig 3 00 01"};
inline constexpr std::string_view kTokenKeys[] = {"Norvane Rig 3 00 00", "Norvane Rig 3 00 01"};
inline constexpr std::string_view kSession[] = {"Norvane Rig 3 00 00", "Norvane Rig 3 00 01",
                                                "Norvane Rig 0 00 00"};
inline constexpr std::string_view kSessionAuth[] = {"Norvane Rig 2 00 00", "Norvane Rig 2 00 01"};
inline constexpr std::string_view kPersonalization[] = {"Norvane Rig 1 00 01", "Norvane Rig 2 00 01"};
inline constexpr std::string_view kMasterProgramming[] = {"Norvane Rig 0 00 00", "Norvane Rig 0 00 01",
                                                          "Norvane Rig 1 00 00"};
}  // namespace rig_readers

// Index in the rig's list of reader i of a group; npos when the rig lacks it.
inline size_t RigReader(std::span<const std::string_view> group, size_t i) {
  return TokenSim::RigReaderIndex(group[i]);
}

// For a fixture's SetUp: fails when the rig lacks a reader of the group.
inline ::testing::AssertionResult HaveRigReaders(std::span<const std::string_view> group) {
  for (std::string_view name : group)
    if (TokenSim::RigReaderIndex(name) == std::numeric_limits<size_t>::max())
      return ::testing::AssertionFailure() << "needs the rig reader " << name << " in NORVANE_RIG_READERS";
  return ::testing::AssertionSuccess();
}

// Inserts the token and connects `card` to its reader.
inline void InsertAndConnect(TokenSim::SimulatedTokenOnReader& sim, TokenCard& card,
                             bool exclusive = false) {
  std::string error;
  ASSERT_TRUE(sim.Insert(&error)) << error;
  const int index = TokenSim::PcscReaderIndex(sim.reader().name);
  ASSERT_GE(index, 0) << sim.reader().name;
  ASSERT_EQ(card.ConnectReader(index, exclusive), kTokenOk);
}

// The value the token keeps under `name`; DE AD when it keeps none.
inline std::vector<uint8_t> StoredObject(TokenSim::SimulatedTokenOnReader& sim, const std::string& name) {
  return sim.token().WithState([&](TokenSim::TokenState& s) {
    auto it = s.values.find(name);
    return it == s.values.end() ? std::vector<uint8_t>{0xDE, 0xAD} : it->second;
  });
}

inline void StoreObject(TokenSim::SimulatedTokenOnReader& sim, const std::string& name,
                        std::vector<uint8_t> value) {
  sim.token().WithState([&](TokenSim::TokenState& s) { s.values[name] = std::move(value); });
}

}  // namespace Norvane::test
