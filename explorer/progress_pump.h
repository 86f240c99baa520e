// The progress pump: run by the main window's timer on the window thread,
// it shows, feeds and closes the progress dialog of the current background
// operation. The dialog waits half a second, so short operations never
// show one.
#pragma once
#include <cstdint>

namespace Norvane {

// Times in 100 ns units.
inline constexpr int64_t kPumpInterval = 50 * 10000;
inline constexpr int64_t kDialogDelay = 500 * 10000;

// -1 when called again within 50 ms, 0 when nothing runs and no dialog is
// open, 1 otherwise.
int ProgressPump(int64_t now);

// The pump's dialog is shown (tests).
bool ProgressDialogShown();

}  // namespace Norvane
