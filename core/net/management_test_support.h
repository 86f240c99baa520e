// Shared pieces of the management tests: a simulated Master token (its own
// identity key, or that of another Master whose id it carries) with groups
// and a PIN, bound to an NrUsbToken.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "core/net/token_login_test_support.h"

namespace Norvane::test {

inline const TokenId kGroupTwo{0x81, 0x4C, 0x47, 0x00, 0x02};

struct MasterToken {
  SimulatedTokenOnReader sim;
  NrUsbToken token;
  TokenId id;
  TokenId masterId;

  // masterKey: the key of the Master group; master: the id it belongs to
  // when it is a second token of another Master.
  MasterToken(size_t reader, uint32_t serial, const SecretBuffer& masterKey, const TokenId* master = nullptr,
              uint8_t role = kRoleMaster)
      : sim(RigReader(kReaders, reader), TokenProfile{.role = role, .serial = serial}),
        id(IdOf(sim.token().Profile())),
        masterId(master != nullptr ? *master : id) {
    sim.token().WithState([&](TokenState& s) {
      if (master != nullptr) SetObject(s, kTagMasterId, Bytes(master->begin(), master->end()));
      TokenSim::HoldKey(s, masterId, masterKey);
      TokenSim::HoldKey(s, kGroup, KeyModel::RandomKey());
      TokenSim::HoldKey(s, kGroupTwo, KeyModel::RandomKey());
      SetReference(s, kRefUserPin, Secret(kPin));
      SetObject(s, kTagDescription, Text(kDescription));
      TokenConfig config;
      config.groups = {{kGroup, "", 1}, {kGroupTwo, "", 5}, {kEveryoneGroupId, "", 1}};
      SetObject(s, kTagTokenConfig, EncodeTokenConfig(config));
      GroupList first, second;
      first.entries = {{kGroup, "Sales", 1}, {kGroupTwo, "Support", 5}};
      second.email = "master@example.test";
      SetObject(s, kTagGroupList1, EncodeGroupList(first));
      SetObject(s, kTagGroupList2, EncodeGroupList(second));
    });
  }

  void Bind() {
    ASSERT_NO_FATAL_FAILURE(InsertAndBind(sim, token));
    ASSERT_EQ(token.VerifyPin(Secret(kPin)), kTokenOk);
  }
};

}  // namespace Norvane::test
