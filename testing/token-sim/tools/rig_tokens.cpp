// norvane-rig-tokens: puts four simulated tokens (a user token, a Master,
// a GrandMaster and the demo user token with its PIN) into the first four
// rig readers, prints one line when pcsc-lite shows them, and keeps them
// there until SIGINT or SIGTERM. Used by `./build.sh run` so that the
// programs have tokens to show and the main road has its token.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "testing/token-sim/rig.h"

using Norvane::TokenSim::RigReaders;
using Norvane::TokenSim::SimulatedTokenOnReader;
using Norvane::TokenSim::TokenProfile;

int main() {
  // Block the stop signals before any thread starts, then wait for them here.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const TokenProfile profiles[] = {
      {.role = 0x01, .serial = 0x00001001},
      {.role = 0x81, .serial = 0x00002002},
      {.role = 0x82, .serial = 0x00003003},
      Norvane::TokenSim::DemoTokenProfile(),
  };
  static_assert(std::size(profiles) == Norvane::TokenSim::kDemoTokenReader + 1);
  if (RigReaders().size() < std::size(profiles)) {
    std::fprintf(stderr, "norvane-rig-tokens: needs the rig's readers in NORVANE_RIG_READERS\n");
    return 1;
  }
  std::vector<std::unique_ptr<SimulatedTokenOnReader>> tokens;
  for (size_t i = 0; i < std::size(profiles); ++i) {
    auto sim = std::make_unique<SimulatedTokenOnReader>(i, profiles[i]);
    if (i == Norvane::TokenSim::kDemoTokenReader) sim->token().WithState(Norvane::TokenSim::PrepareDemoToken);
    std::string error;
    if (!sim->Insert(&error)) {
      std::fprintf(stderr, "norvane-rig-tokens: %s: %s\n", sim->reader().name.c_str(), error.c_str());
      return 1;
    }
    tokens.push_back(std::move(sim));
  }
  const uint32_t demo = Norvane::TokenSim::kDemoTokenSerial;
  std::printf("norvane-rig-tokens: %zu simulated tokens inserted; the user token 01-%02X-%02X-%02X-%02X in %s has the "
              "PIN %s\n",
              tokens.size(), demo >> 24, (demo >> 16) & 0xFF, (demo >> 8) & 0xFF, demo & 0xFF,
              tokens.back()->reader().name.c_str(), Norvane::TokenSim::kDemoTokenPin);
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  tokens.clear();  // removes the cards
  return 0;
}
