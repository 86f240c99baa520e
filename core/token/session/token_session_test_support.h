// Helpers of the token session and token information tests: the session's
// state, the rig readers these tests use, and the contents of simulated
// tokens prepared for them.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/token/session/nr_usb_token.h"
#include "core/token/session/nr_usb_token_impl.h"
#include "core/token/card/rig_test_support.h"
#include "testing/support/test_support.h"
#include "testing/token-sim/rig.h"

namespace Norvane {

struct NrUsbTokenAccess {
  static NrUsbTokenImpl& Impl(NrUsbToken& token) { return *token.impl_; }
};

namespace test {

using Bytes = std::vector<uint8_t>;

// The TokenId a simulated token presents.
inline TokenId IdOf(const TokenSim::TokenProfile& p) {
  TokenId id;
  return MakeTokenId(id, p.serial, p.role);
}

// Inserts the token and binds `token` to it; the token's log starts empty.
inline void InsertAndBind(TokenSim::SimulatedTokenOnReader& sim, NrUsbToken& token) {
  std::string error;
  ASSERT_TRUE(sim.Insert(&error)) << error;
  ASSERT_EQ(token.SelectToken(IdOf(sim.token().Profile())), kTokenOk);
  sim.token().ClearLog();
}

inline SecretBuffer Secret(std::string_view text) { return SecretBuffer(text.data(), text.size()); }
inline Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A data object as the token keeps it.
inline void SetObject(TokenSim::TokenState& s, uint32_t tag, Bytes value) {
  s.values["do." + HexNumber(tag, 6)] = std::move(value);
}

// A PIN or answer as the token keeps it: padded with FF to 8 bytes.
inline void SetReference(TokenSim::TokenState& s, uint8_t reference, const SecretBuffer& value) {
  SecretBuffer padded = value.Clone();
  if (padded.size() < 8) {
    const size_t at = padded.size();
    padded.Resize(8);
    std::fill(padded.data() + at, padded.data() + 8, 0xFF);
  }
  s.secrets["pin." + HexNumber(reference, 2) + ".value"] = std::move(padded);
}

inline void SetTries(TokenSim::TokenState& s, uint8_t reference, uint8_t tries) {
  s.values["pin." + HexNumber(reference, 2) + ".tries"] = {tries};
}

// Puts `text` into one of the session's caches as a verification would.
inline void Cache(SecretBuffer& slot, std::string_view text) {
  SecretBuffer plain = Secret(text);
  ProtectCachedSecret(true, plain, slot);
}

using TokenSim::Commands;

}  // namespace test
}  // namespace Norvane
