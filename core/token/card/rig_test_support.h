// Helpers of the tests that drive TokenCard against simulated tokens in the
// rig's readers.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/token/card/token_card.h"
#include "testing/token-sim/rig.h"

namespace Norvane::test {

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
