// Shared pieces of the login and vault tests: the rig's settings with the
// server simulator's CA, and a personalised simulated token bound to an
// NrUsbToken.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/net/server_test_support.h"
#include "core/token/card/data_objects.h"
#include "core/token/card/groups.h"
#include "core/token/card/key_references.h"
#include "core/token/session/token_session_test_support.h"
#include "testing/key-model/key_model.h"
#include "testing/server-sim/server_sim.h"
#include "testing/token-sim/key_store.h"

namespace Norvane::test {

using testing::ServerSim;
using testing::SimId;
using testing::SimLogins;
using testing::SimOpening;
using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenProfile;
using TokenSim::TokenState;

inline constexpr auto& kReaders = rig_readers::kTokenKeys;
inline constexpr char kPin[] = "2468";
inline constexpr char kDescription[] = "Desk token";
inline const TokenId kGroup{0x81, 0x4C, 0x47, 0x00, 0x01};
inline const TokenId kForeignGroup{0x81, 0x4C, 0x47, 0x00, 0x02};

inline SimId Sim(const TokenId& id) { return {id[0], id[1], id[2], id[3], id[4]}; }

// The rig's settings (token and key-model values) and the simulator's CA.
class LoginEnvironment {
 public:
  LoginEnvironment() {
    std::vector<std::string> lines{"net.tls_trust_store = {dir}/trust.pem"};
    if (const char* path = std::getenv("NORVANE_SETTINGS")) {
      std::ifstream in(path);
      for (std::string line; std::getline(in, line);)
        if (line.rfind("net.tls_trust_store", 0) != 0) lines.push_back(line);
    }
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"})
      ::unsetenv(name);
    settings_ = std::make_unique<ScopedSettings>(lines);
    testing::WriteSimTrustStore(SessionTestEnvironment::Tls(), settings_->dir() + "/trust.pem");
  }

 private:
  std::unique_ptr<ScopedSettings> settings_;
};

// A personalised token with a PIN, its identity key and one group it holds
// the key of; an NrUsbToken bound to it with the PIN verified.
struct LoginToken {
  SimulatedTokenOnReader sim;
  NrUsbToken token;
  TokenId id;

  LoginToken(size_t reader, uint32_t serial)
      : sim(RigReader(kReaders, reader), TokenProfile{.serial = serial}), id(IdOf(sim.token().Profile())) {
    sim.token().WithState([&](TokenState& s) {
      TokenSim::HoldKey(s, id, KeyModel::RandomKey());
      TokenSim::HoldKey(s, kGroup, KeyModel::RandomKey());
      SetReference(s, kRefUserPin, Secret(kPin));
      SetObject(s, kTagDescription, Text(kDescription));
      TokenConfig config;
      config.groups = {{kGroup, "", 1}};
      SetObject(s, kTagTokenConfig, EncodeTokenConfig(config));
      GroupList first, second;
      first.entries = {{kGroup, "Sales", 1}};
      second.email = "holder@example.test";
      second.phone = "+1 555 0100";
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
