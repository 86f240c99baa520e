// The in-process backend of rig.h: the PC/SC of the whole test process.
#pragma once
#include "testing/token-sim/inproc_pcsc.h"

namespace Norvane::TokenSim {

// The eight rig readers, empty at the start; SystemPcsc() returns it.
InprocPcsc& InprocRig();

}  // namespace Norvane::TokenSim
