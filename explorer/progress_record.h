// The progress record of the explorer's background operations (a transfer
// or a search, each a worker thread), and the process-wide state that lets
// at most one of them be current. The record's callback block is the
// progress sink the worker hands to the transfer engine and the file API.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/busy_lock.h"

class wxWindow;

namespace Norvane {

struct fsProgress;

struct BackgroundOperationState {
  // Guards the fields below and every record's status text and progress.
  BusyLock* lock = nullptr;
  fsProgress* currentOperation = nullptr;
  wxWindow* progressWindow = nullptr;
  // Streams of the clipboard and drag data handed out; never below 0.
  int32_t dragDropTransfers = 0;
  // Set once by the main window when it closes.
  uint8_t stopAll = 0;
};

// The one state of the process.
BackgroundOperationState& BackgroundOperations();
// A background operation is current, or another program still reads a
// vault file the explorer handed out.
bool BackgroundWorkRunning();

// Work done in billionths.
inline constexpr int32_t kProgressWhole = 1000000000;

// A data-only base of the operations; not copied.
struct fsProgress {
  // Becomes the current operation when none is current and no progress
  // window is open; otherwise it is refused (keepGoing 0).
  fsProgress(std::u16string title, std::u16string statusText, std::u16string fileToOpen);
  // Clears the callbacks, then Finish.
  ~fsProgress();
  fsProgress(const fsProgress&) = delete;
  fsProgress& operator=(const fsProgress&) = delete;

  // Ends the record's part in the shared state, and opens the file to open
  // (once: it is cleared).
  void Finish();

  uint8_t registered = 0;
  std::u16string title;
  std::u16string statusText;
  int32_t progress = 0;
  // Read by the worker without the lock.
  std::atomic<uint8_t> keepGoing{1};
  std::u16string fileToOpen;

  // The progress sink, in this order.
  void* context = nullptr;
  void (*message)(void* context, const char* utf8Text) = nullptr;
  uint8_t (*cancelCheck)(void* context) = nullptr;
  uint8_t (*progressCallback)(void* context, double done, double total) = nullptr;
};

// One step of the progress pump on the window thread: with the stop-all
// flag set the current operation is told to stop. Above 0 while an
// operation is current or its progress window is open, else 0.
int ProgressPumpStep();

// The sink's functions, as the record installs them.
void ProgressMessage(void* context, const char* utf8Text);
uint8_t ProgressCancelCheck(void* context);
uint8_t ProgressUpdate(void* context, double done, double total);

}  // namespace Norvane
