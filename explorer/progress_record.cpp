/*
 * Holds the single slot for the current background operation and the records that compete for it.
 * A record takes the slot in its constructor or is refused; its worker then reports through the
 * sink functions, which get the record back as their context, and Finish frees the slot. Text and
 * progress are written under the shared lock because the window thread reads them.
 */
#include "explorer/progress_record.h"

#include <wx/app.h>

#include "core/token/codec/text.h"
#include "explorer/explorer_messages.h"

namespace Norvane {

bool BackgroundWorkRunning() {
  BackgroundOperationState& state = BackgroundOperations();
  BusyLockGuard hold(*state.lock);
  return state.currentOperation != nullptr || state.dragDropTransfers > 0;
}

BackgroundOperationState& BackgroundOperations() {
  static BusyLock lock;
  static BackgroundOperationState state{.lock = &lock};
  return state;
}

fsProgress::fsProgress(std::u16string titleText, std::u16string status, std::u16string file)
    : title(std::move(titleText)),
      statusText(std::move(status)),
      fileToOpen(std::move(file)),
      context(this),
      message(ProgressMessage),
      cancelCheck(ProgressCancelCheck),
      progressCallback(ProgressUpdate) {
  BackgroundOperationState& state = BackgroundOperations();
  BusyLockGuard hold(*state.lock);
  if (state.currentOperation == nullptr && state.progressWindow == nullptr) {
    state.currentOperation = this;
    registered = 1;
  } else {
    // A refused record still has its callbacks, so a worker given it is told to stop at the first
    // cancel check.
    keepGoing = 0;
  }
}

fsProgress::~fsProgress() {
  context = nullptr;
  message = nullptr;
  cancelCheck = nullptr;
  progressCallback = nullptr;
  Finish();
}

void fsProgress::Finish() {
  // A refused record skips this and cannot clear another's slot.
  if (registered != 0) {
    BackgroundOperationState& state = BackgroundOperations();
    BusyLockGuard hold(*state.lock);
    if (state.currentOperation == this) state.currentOperation = nullptr;
    registered = 0;
  }
  if (!fileToOpen.empty()) {
    const std::string file = WideToUtf8(fileToOpen);
    // Cleared before opening, so the destructor's call after an explicit Finish opens nothing. The
    // lock has been released by now.
    fileToOpen.clear();
    (void)OpenWithShell(file, wxTheApp != nullptr ? wxTheApp->GetTopWindow() : nullptr);
  }
}

int ProgressPumpStep() {
  BackgroundOperationState& state = BackgroundOperations();
  BusyLockGuard hold(*state.lock);
  if (state.currentOperation != nullptr && state.stopAll != 0) state.currentOperation->keepGoing = 0;
  return state.currentOperation != nullptr || state.progressWindow != nullptr ? 1 : 0;
}

void ProgressMessage(void* context, const char* utf8Text) {
  if (context == nullptr) return;
  auto* record = static_cast<fsProgress*>(context);
  // Converted before the lock is taken, which is then held only for the move; null gives an empty
  // text.
  std::u16string text = Utf8ToWide(utf8Text != nullptr ? utf8Text : "");
  BusyLockGuard hold(*BackgroundOperations().lock);
  record->statusText = std::move(text);
}

uint8_t ProgressCancelCheck(void* context) {
  // Without a record there is nothing to cancel, so the answer is to go on.
  if (context == nullptr) return 1;
  return static_cast<fsProgress*>(context)->keepGoing;
}

uint8_t ProgressUpdate(void* context, double done, double total) {
  if (context == nullptr) return 1;
  auto* record = static_cast<fsProgress*>(context);
  // Nothing to do counts as done; nothing done yet as 0.
  int32_t value = kProgressWhole;
  if (done <= 0) value = 0;
  else if (total > 0 && done < total) value = static_cast<int32_t>(kProgressWhole / (total / done));
  BusyLockGuard hold(*BackgroundOperations().lock);
  record->progress = value;
  return record->keepGoing;
}

}  // namespace Norvane
