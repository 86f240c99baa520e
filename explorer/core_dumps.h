// The process keeps its memory to itself: no core dump, and no other
// process of the user may attach to it or read /proc/<pid>/mem, since it
// holds PINs and keys.
#pragma once

namespace Norvane {

// False when either step was refused.
bool DisableCoreDumps();

}  // namespace Norvane
