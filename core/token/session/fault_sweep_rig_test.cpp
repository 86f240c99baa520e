// Fault sweep over the main token operations: for N = 1, 2, ... PC/SC call
// N fails, until a run makes fewer than N calls. Every run must end with
// no transaction held, no session or channel left open, no secret left in
// memory handed back to the heap, and a success only where the operation's
// effect is really there; a transport failure must not cost the cached PIN.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/token/card/rig_test_support.h"
#include "core/token/card/data_objects.h"
#include "core/token/programming/master_token_test_support.h"
#include "core/token/programming/program_token_request.h"
#include "core/token/session/personalize_request.h"
#include "core/token/session/token_session_test_support.h"
#include "testing/support/freed_memory_watch.h"
#include "testing/key-model/association.h"
#include "testing/key-model/key_model.h"
#include "testing/token-sim/inproc_rig.h"
#include "testing/token-sim/key_store.h"

// --- freed memory ----------------------------------------------------------------
// While a run goes, every block handed back to the heap outside the
// simulated card is searched for the secrets of the sweep (PINs as sent to
// the card, in the clear).

namespace {

constexpr size_t kSecretCount = 2;
// 8-byte PINs: the card gets them unpadded, so the bytes are the same
// wherever they travel.
constexpr char kSecrets[kSecretCount][9] = {"Kp4#Zr9w", "Vq2&Mx7d"};

bool InCard() { return Norvane::TokenSim::InprocPcsc::InCard(); }

}  // namespace

namespace Norvane {
namespace {

using test::Bytes;
using test::Secret;
using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenProfile;
using TokenSim::TokenState;

constexpr auto& kReaders = test::rig_readers::kSessionAuth;

NrUsbTokenImpl& Impl(NrUsbToken& token) { return NrUsbTokenAccess::Impl(token); }

// A GrandMaster holding its keys, with the first PIN set.
TokenState Grand() { return test::MasterOfItsOwn(0x82, 0x00000900, kSecrets[0], "Grand"); }

// A user token as it leaves the factory.
TokenState Factory() { return test::FactoryToken(0x01, 0x00000901); }

struct Sweep : ::testing::Test {
  void SetUp() override {
    for (size_t i = 0; i < 2; ++i) {
      const size_t index = TokenSim::RigReaderIndex(kReaders[i]);
      ASSERT_NE(index, std::string_view::npos);
      sims.push_back(std::make_unique<SimulatedTokenOnReader>(index));
      std::string error;
      ASSERT_TRUE(sims.back()->Insert(&error)) << error;
    }
  }
  void TearDown() override {
    TokenSim::InprocRig().ResetCalls();
  }

  // The run of one operation: the tokens get `states`, fresh handles are
  // bound to them (their caches set by `prepare`), then `run` goes with
  // call N failing. `succeeded` checks a success on the tokens themselves.
  struct Operation {
    std::vector<TokenState (*)()> states;
    std::function<void(std::vector<NrUsbToken*>&)> prepare;
    std::function<TokenResult(std::vector<NrUsbToken*>&)> run;
    std::function<bool(std::vector<SimulatedTokenOnReader*>&)> succeeded;
    bool pinMustSurvive = false;
  };

  void Run(const Operation& op) {
    TokenSim::InprocPcsc& pcsc = TokenSim::InprocRig();
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE("failing call " + std::to_string(n));
      std::vector<std::unique_ptr<NrUsbToken>> owned;
      std::vector<NrUsbToken*> tokens;
      std::vector<SimulatedTokenOnReader*> simulated;
      for (size_t i = 0; i < op.states.size(); ++i) {
        SimulatedTokenOnReader& sim = *sims[i];
        const TokenState state = op.states[i]();
        sim.token().WithState([&](TokenState& s) { s = state.CopyContents(); });
        sim.token().Reset();
        owned.push_back(std::make_unique<NrUsbToken>());
        ASSERT_EQ(owned.back()->SelectToken(test::IdOf(state)), kTokenOk);
        tokens.push_back(owned.back().get());
        simulated.push_back(&sim);
      }
      if (op.prepare) op.prepare(tokens);

      pcsc.ResetCalls();
      pcsc.FailCall(n, SCARD_E_COMM_DATA_LOST);
      int leaks = 0;
      TokenResult r{};
      {
        test::FreedMemoryWatch watch({std::string_view(kSecrets[0], 8), std::string_view(kSecrets[1], 8)},
                                     test::FreedMemoryWatch::Threads::kAll, InCard);
        r = op.run(tokens);
        leaks = watch.Found();
      }
      const bool faulted = pcsc.Calls() >= n;
      pcsc.ResetCalls();

      EXPECT_EQ(leaks, 0) << "a secret in freed memory";
      EXPECT_EQ(pcsc.OpenTransactions(), 0u);
      for (NrUsbToken* t : tokens) {
        EXPECT_EQ(Impl(*t).sessionDepth, 0);
        EXPECT_EQ(Impl(*t).card.channelMode, 0) << "channel left open";
        // The first token's PIN was cached; only the card turning it down forgets it.
        if (t == tokens[0] && op.pinMustSurvive && r != kTokenVerifyFailed && r != kTokenMethodBlocked) {
          EXPECT_FALSE(Impl(*t).cachedPin.empty()) << "cached PIN lost on " << r;
        }
      }
      if (r == kTokenOk) {
        EXPECT_TRUE(op.succeeded(simulated)) << "success reported without its effect";
      }
      if (!faulted) {
        EXPECT_EQ(r, kTokenOk) << "the clean run";
        return;
      }
      if (::testing::Test::HasFailure()) return;  // one run's failures are enough
    }
  }

  std::vector<std::unique_ptr<SimulatedTokenOnReader>> sims;
};

void CachePin(std::vector<NrUsbToken*>& t) { test::Cache(Impl(*t[0]).cachedPin, kSecrets[0]); }

TEST_F(Sweep, SessionWithTheCachedPin) {
  Run({.states = {Grand},
       .prepare = CachePin,
       .run =
           [](std::vector<NrUsbToken*>& t) {
             TokenSessionGuard session(*t[0], kSessionPin);
             return session.result();
           },
       .succeeded = [](auto&) { return true; },
       .pinMustSurvive = true});
}

TEST_F(Sweep, VerifyPin) {
  Run({.states = {Grand},
       .prepare = {},
       .run = [](std::vector<NrUsbToken*>& t) { return t[0]->VerifyPin(Secret(kSecrets[0])); },
       .succeeded = [](auto&) { return true; },
       .pinMustSurvive = false});
}

TEST_F(Sweep, PersonaliseAFreshToken) {
  Run({.states = {Factory},
       .prepare = {},
       .run =
           [](std::vector<NrUsbToken*>& t) {
             PersonalizeRequest r;
             r.pin = Secret(kSecrets[1]);
             r.name = "Holder";
             r.email = "holder@example.test";
             return t[0]->Personalize(r);
           },
       .succeeded =
           [](std::vector<SimulatedTokenOnReader*>& s) {
             return s[0]->token().WithState([](TokenState& st) {
               return st.values["do.5fc502"] == Bytes{'H', 'o', 'l', 'd', 'e', 'r'};
             });
           },
       .pinMustSurvive = false});
}

TEST_F(Sweep, CreateAndRegroupAKeySet) {
  Run({.states = {Grand},
       .prepare = CachePin,
       .run =
           [](std::vector<NrUsbToken*>& t) {
             KeySet set{};
             TokenResult r = t[0]->CreateKeySet(set, nullptr);
             if (r != kTokenOk) return r;
             const KeySet before = set;
             const std::vector<TokenId> groups = {MasterRangeId(test::IdOf(Grand()), 1)};
             r = t[0]->UpdateKeySetGroups(set, set, groups, false);
             // A failed update leaves the key set as it was.
             if (r != kTokenOk && set != before) return TokenResult{-1000};
             return r;
           },
       .succeeded = [](auto&) { return true; },
       .pinMustSurvive = true});
}

// The server's side of the exchange, registered with the token's blob
// before each run.
KeyModel::AssociationServer g_server;

TEST_F(Sweep, AssociationExchange) {
  Run({.states = {Grand},
       .prepare =
           [](std::vector<NrUsbToken*>& t) {
             CachePin(t);
             GroupKeyBlob blob{};
             g_server = KeyModel::AssociationServer{};
             ASSERT_EQ(t[0]->ExportGroupKeyBlob(blob, nullptr), kTokenOk);
             ASSERT_TRUE(KeyModel::OpenGroupKeyBlob(blob, g_server));
           },
       .run =
           [](std::vector<NrUsbToken*>& t) {
             const Bytes request = KeyModel::MakeAssociationRequest(g_server);
             AssociationBlock block{};
             std::copy_n(request.begin(), std::min(request.size(), block.size()), block.begin());
             TokenResult r = t[0]->CreateAssociation(block, block, nullptr);
             if (r != kTokenOk) return r;
             Bytes confirmation;
             if (!KeyModel::ConfirmAssociation(g_server, block, confirmation))
               return TokenResult{-1000};  // a reply made of a failed step
             std::copy_n(confirmation.begin(), std::min(confirmation.size(), block.size()), block.begin());
             std::fill(block.begin() + static_cast<std::ptrdiff_t>(confirmation.size()), block.end(), 0);
             SecretBuffer first, second;
             r = t[0]->RestoreAssociation(block, &first, &second);
             if (r == kTokenOk &&
                 (!first.Equals(g_server.secondKey.span()) || !second.Equals(g_server.firstKey.span())))
               return TokenResult{-1001};
             return r;
           },
       .succeeded = [](auto&) { return true; },
       .pinMustSurvive = true});
}

TEST_F(Sweep, MasterRegistersAUserToken) {
  Run({.states = {Grand, Factory},
       .prepare = CachePin,
       .run =
           [](std::vector<NrUsbToken*>& t) {
             ProgramTokenRequest request;
             request.operation = kProgramRegister;
             return t[0]->ProgramToken(request, *t[1]);
           },
       .succeeded =
           [](std::vector<SimulatedTokenOnReader*>& s) {
             // Registered: the user token names the GrandMaster's chain.
             return s[1]->token().WithState([](TokenState& st) {
               const Bytes& v = st.values["do.5fc506"];
               return DecodeTokenConfig(v.data(), v.size()).present != 0;
             });
           },
       .pinMustSurvive = true});
}

}  // namespace
}  // namespace Norvane
