// Tokens for the programming tests as the token simulator holds them.
#pragma once
#include <algorithm>
#include <string_view>

#include "core/token/card/data_objects.h"
#include "core/token/card/key_references.h"
#include "core/token/programming/key_transfer_steps.h"
#include "core/token/programming/program_token_request.h"
#include "core/token/session/token_session_test_support.h"
#include "testing/key-model/key_model.h"
#include "testing/token-sim/key_store.h"

namespace Norvane::test {

// A token as it leaves the factory: both group lists issued empty.
inline TokenSim::TokenState FactoryToken(uint8_t role, uint32_t serial, uint8_t firmware = 114) {
  TokenSim::TokenState s;
  s.profile = TokenSim::TokenProfile{.role = role, .serial = serial, .firmware = firmware};
  s.values["do.5fc507"] = {};
  s.values["do.5fc508"] = {};
  return s;
}

// A Master (or GrandMaster) of its own: its keys issued under its own id,
// the channel and Everyone keys it hands to the tokens it registers, its
// first range group, a PIN and a description.
inline TokenSim::TokenState MasterOfItsOwn(uint8_t role, uint32_t serial, std::string_view pin,
                                           std::string_view description, uint8_t firmware = 114) {
  TokenSim::TokenState s = FactoryToken(role, serial, firmware);
  const TokenId id = IdOf(s.profile);
  for (const TokenId& k : {id, programming::kSessionChannelKey, programming::kSecondChannelKey,
                           programming::kEveryoneKey, MasterRangeId(id, 1)})
    TokenSim::HoldKey(s, k, KeyModel::RandomKey());
  SetReference(s, kRefUserPin, Secret(pin));
  TokenConfig config;
  config.groups = {{MasterRangeId(id, 1), "Sales", 1}};
  SetObject(s, kTagTokenConfig, EncodeTokenConfig(config));
  SetObject(s, kTagDescription, Text(description));
  return s;
}

// The configuration a simulated token holds; the default when it has none.
inline TokenConfig ConfigOn(TokenSim::SimulatedToken& token) {
  return token.WithState([](TokenSim::TokenState& s) {
    auto it = s.values.find("do." + HexNumber(kTagTokenConfig, 6));
    return it == s.values.end() ? TokenConfig{} : DecodeTokenConfig(it->second.data(), it->second.size());
  });
}

// The Master a token is registered to: the owner of its third key record.
inline TokenId RegisteredTo(TokenSim::SimulatedToken& token) {
  const TokenConfig config = ConfigOn(token);
  TokenId owner{};
  std::copy_n(config.keyRecord3.begin(), owner.size(), owner.begin());
  return owner;
}

}  // namespace Norvane::test
