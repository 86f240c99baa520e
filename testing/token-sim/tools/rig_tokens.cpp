// norvane-rig-tokens: puts three simulated tokens (a user token, a Master
// and a GrandMaster) into the first three rig readers, prints one line when
// pcsc-lite shows them, and keeps them there until SIGINT or SIGTERM.
// Used by `./build.sh run` so that the programs have tokens to show.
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
  };
  if (RigReaders().size() < std::size(profiles)) {
    std::fprintf(stderr, "norvane-rig-tokens: needs the rig's readers in NORVANE_RIG_READERS\n");
    return 1;
  }
  std::vector<std::unique_ptr<SimulatedTokenOnReader>> tokens;
  for (size_t i = 0; i < std::size(profiles); ++i) {
    auto sim = std::make_unique<SimulatedTokenOnReader>(i, profiles[i]);
    std::string error;
    if (!sim->Insert(&error)) {
      std::fprintf(stderr, "norvane-rig-tokens: %s: %s\n", sim->reader().name.c_str(), error.c_str());
      return 1;
    }
    tokens.push_back(std::move(sim));
  }
  std::printf("norvane-rig-tokens: %zu simulated tokens inserted\n", tokens.size());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  tokens.clear();  // removes the cards
  return 0;
}
