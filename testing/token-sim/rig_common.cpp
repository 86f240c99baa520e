// What both rig backends share: the vpcd one (rig.cpp) and the in-process
// one (inproc_rig.cpp).
#include "testing/token-sim/rig.h"

#include <algorithm>

namespace Norvane::TokenSim {

// Reads the environment on each call. If a name occurs twice, the first index wins.
size_t RigReaderIndex(std::string_view name) {
  const std::vector<RigReader> readers = RigReaders();
  for (size_t i = 0; i < readers.size(); ++i)
    if (readers[i].name == name) return i;
  return std::string_view::npos;
}

// The position belongs to a list fetched just now and may shift as readers come and go. A PC/SC
// failure also gives -1, since the list is then empty.
int PcscReaderIndex(const std::string& name) {
  const std::vector<std::string> names = PcscReaderNames();
  auto it = std::find(names.begin(), names.end(), name);
  return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

std::vector<CommandRecord> Commands(SimulatedTokenOnReader& sim, uint8_t ins) {
  std::vector<CommandRecord> out;
  // CommandLog() returns a copy, so moving records out of it leaves the token's own log whole.
  for (CommandRecord& r : sim.token().CommandLog())
    if (r.command.ins == ins) out.push_back(std::move(r));
  return out;
}

// Delegates with a state that holds just the profile, so a backend defines the TokenState
// constructor alone.
SimulatedTokenOnReader::SimulatedTokenOnReader(size_t readerIndex, TokenProfile profile)
    : SimulatedTokenOnReader(readerIndex, TokenState{profile, {}, {}, {}}) {}

}  // namespace Norvane::TokenSim
