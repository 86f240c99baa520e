// CLockStatusDlg: shown while drives are to be locked unattended but files
// in them are open. It keeps trying to lock all drives, once a tick, and
// forces the lock after 30 seconds unless the user forces it or cancels
// first. Ends with wxID_OK when the drives were locked (or forced) and
// wxID_CANCEL when cancelled (nothing more is locked then).
#pragma once
#include <wx/dialog.h>
#include <wx/gauge.h>

#include <memory>

#include "client/progress/ticker.h"

namespace Norvane {

// The drive engine's two ways of locking all drives, with the dialog as
// the owner of anything they show.
class DriveLockCalls {
 public:
  virtual ~DriveLockCalls() = default;
  // One quiet attempt without force; 0 when every drive is locked.
  virtual int TryLockAll(wxWindow* owner) = 0;
  // Unattended, open files forced closed, without this dialog.
  virtual int ForceLockAll(wxWindow* owner) = 0;
};

class CLockStatusDlg : public wxDialog {
 public:
  CLockStatusDlg(wxWindow* parent, DriveLockCalls& calls, std::unique_ptr<Ticker> ticker);
  ~CLockStatusDlg() override;

  // One tick of the window's timer.
  void OnTick();

  int Ticks() const { return ticks_; }
  wxGauge* Bar() const { return bar_; }

 private:
  void OnForceLock(wxCommandEvent& event);
  void OnCancel(wxCommandEvent& event);
  void Finish(int result);

  DriveLockCalls& calls_;
  std::unique_ptr<Ticker> ticker_;
  wxGauge* bar_ = nullptr;
  int ticks_ = 0;
  bool locking_ = false;  // a lock call runs (it may pump events)
  bool ended_ = false;
};

}  // namespace Norvane
