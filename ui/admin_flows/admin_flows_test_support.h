// What the flows' tests start from: a controller with the flows installed,
// simulated tokens in the in-process readers, and the session's cache as
// the tests look at it.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/token/codec/text.h"
#include "core/token/programming/master_token_test_support.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/token-sim/rig.h"
#include "ui/controller/controller_flows_test_support.h"
#include "ui/controller/norvane_gui.h"

namespace Norvane {

class AdminFlowsFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(SetTokenWording("Norvane", "Norvane Token")); }

  TokenSim::SimulatedTokenOnReader& Plug(size_t reader, TokenSim::TokenState state) {
    auto& sim = tokens_.emplace_back(std::make_unique<TokenSim::SimulatedTokenOnReader>(reader, std::move(state)));
    std::string error;
    EXPECT_TRUE(sim->Insert(&error)) << error;
    sim->token().ClearLog();
    return *sim;
  }
  void Unplug(TokenSim::SimulatedTokenOnReader& sim) {
    std::string error;
    EXPECT_TRUE(sim.Remove(&error)) << error;
  }
  // Nothing of the holder's left cached in the controller's session.
  bool LoggedOut() {
    NrUsbTokenImpl& s = NrUsbTokenAccess::Impl(gui_.Token());
    bool answers = false;
    for (const SecretBuffer& a : s.cachedAnswers) answers = answers || !a.empty();
    return s.cachedPin.empty() && !answers && s.authFlags == 0;
  }

  NorvaneGui gui_;
  // After the controller: the tokens leave their readers first.
  std::vector<std::unique_ptr<TokenSim::SimulatedTokenOnReader>> tokens_;
};

}  // namespace Norvane
