// Programs that take secrets (PINs, answers, passwords) keep them out of
// core files: GTK's entry buffers and the like lie outside our locked,
// self-wiping buffers. Called first thing in main.
#pragma once

namespace Norvane {

// No core file and no ptrace attach by other processes of the user
// (PR_SET_DUMPABLE 0, RLIMIT_CORE 0). True when both took effect.
[[nodiscard]] bool DisableCoreDumps();

}  // namespace Norvane
