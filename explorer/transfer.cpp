/*
 * Runs each transfer on a detached thread of its own. Start stores the request and launches the
 * thread; Entry passes the request to the installed engine, with the progress record as its sink,
 * and the result decides between a failure report, opening a local copy and refreshing the owner
 * window. The engine is one process-wide function behind a mutex, and has to be installed before a
 * transfer runs.
 */
#include "explorer/transfer.h"

#include <wx/window.h>

#include <mutex>

#include "core/vault/nrv_file_system.h"
#include "core/vault/vault_file_info.h"
#include "explorer/explorer_commands.h"
#include "explorer/explorer_messages.h"
#include "explorer/file_cache.h"
#include "explorer/sync/transfer_engine.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

std::mutex g_engineMutex;
TransferEngine g_engine;

// Copies the engine under the lock and calls it outside, so a long transfer does not block
// SetTransferEngine, and a replacement affects later runs only.
uint32_t RunEngine(NrvFileSystem& files, const TransferRequest& request, fsProgress& sink) {
  TransferEngine engine;
  {
    std::lock_guard hold(g_engineMutex);
    engine = g_engine;
  }
  return engine ? engine(files, request, sink) : ERROR_NOT_SUPPORTED;
}

// Called from the worker thread: wxQueueEvent takes ownership of the event and leaves its handling
// to the window's own thread.
void PostRefresh(wxWindow* owner) {
  if (owner != nullptr) wxQueueEvent(owner, new wxCommandEvent(wxEVT_MENU, kCmdRefresh));
}

}  // namespace

TransferEngine VaultTransferEngine() {
  return [](NrvFileSystem& files, const TransferRequest& request, fsProgress& sink) -> uint32_t {
    TransferCallbacks callbacks;
    callbacks.status = [&sink](const std::string& text) {
      if (sink.message != nullptr) sink.message(sink.context, text.c_str());
    };
    // A nonzero answer from the sink means go on, and so does a missing function; progress below
    // follows the same rule. The lambdas hold sink by reference, which is enough because they live
    // only as long as this call.
    callbacks.keepGoing = [&sink] { return sink.cancelCheck == nullptr || sink.cancelCheck(sink.context) != 0; };
    callbacks.progress = [&sink](double position, double scale) {
      return sink.progressCallback == nullptr || sink.progressCallback(sink.context, position, scale) != 0;
    };
    return TransferItems(files, request.sources, request.destination, request.replace, request.copy, request.merge,
                         callbacks);
  };
}

void SetTransferEngine(TransferEngine engine) {
  std::lock_guard hold(g_engineMutex);
  g_engine = std::move(engine);
}

CTransfer::CTransfer(const std::u16string& title, const std::u16string& fileToOpen, const std::string& localCopy,
                     wxWindow* owner, NrvFileSystem& files, std::atomic<bool>& busy)
    : wxThread(wxTHREAD_DETACHED),
      progress_(title, u"", fileToOpen),
      localCopy_(localCopy),
      owner_(owner),
      files_(files),
      busy_(busy) {
  busy_ = true;
}

CTransfer::~CTransfer() {
  busy_ = false;
  // Last: once the record leaves the shared state the window may go.
  progress_.Finish();
}

bool CTransfer::Start(TransferRequest request, const std::string& operationText) {
  request_ = std::move(request);
  operation_ = operationText;
  // The request and text are stored before Run because Entry reads them on the new thread. After
  // true the detached object deletes itself, perhaps before this returns, so the caller must not
  // touch it again.
  if (progress_.registered != 0 && Run() == wxTHREAD_NO_ERROR) return true;
  (void)ExplorerMessageBox(
      "The file transfer could not start because there were too many other transfers already running. Please wait "
      "for the other file transfers to finish and try again.",
      "Not Enough Resource", wxOK | wxICON_EXCLAMATION, nullptr);
  return false;
}

wxThread::ExitCode CTransfer::Entry() {
  const uint32_t r = RunEngine(files_, request_, progress_);
  // Everything that reaches the window happens before the record leaves the
  // shared state: a closing window waits for that before it goes.
  if (r != 0) {
    // Of the failures, only this one also refreshes the window.
    if (r == kCancelledReportNothing) PostRefresh(owner_);
    (void)ReportOperationFailure(operation_, static_cast<int32_t>(r), nullptr);
    busy_ = false;
    progress_.Finish();
    return nullptr;
  }
  if (!localCopy_.empty()) {
    // Read-only, and for the user alone.
    (void)SealCachedCopy(localCopy_);
    // The copy is opened here only when the record names no file to open.
    if (progress_.fileToOpen.empty()) (void)OpenWithShell(localCopy_, nullptr);
    busy_ = false;
    progress_.Finish();
    return nullptr;
  }
  PostRefresh(owner_);
  busy_ = false;
  progress_.Finish();
  return nullptr;
}

}  // namespace Norvane
