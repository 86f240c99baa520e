// MasterDlg: the second base of every Master dialog. It holds the
// operator's Master or GrandMaster session (handed in, not owned; the
// dialog's token-presence poll watches it) and a dialog controller of the
// dialog's own, whose token session is the token being programmed.
#pragma once
#include <memory>

#include "core/token/session/nr_usb_token.h"
#include "ui/controller/norvane_gui.h"

namespace Norvane {

class MasterDlg {
 public:
  // Reads the Master session's type as it last knew it.
  explicit MasterDlg(NrUsbToken* masterSession);
  MasterDlg(const MasterDlg&) = delete;
  MasterDlg& operator=(const MasterDlg&) = delete;

  // The operator's token is a GrandMaster.
  bool IsGrandMaster() const { return grandMaster_; }
  NrUsbToken* MasterSession() const { return masterSession_; }
  // Asked for a verified PIN of the target (EnsureTokenAndPin bound to it).
  NorvaneGui& Target() { return *target_; }

 private:
  bool grandMaster_;
  NrUsbToken* masterSession_;
  std::unique_ptr<NorvaneGui> target_;
};

}  // namespace Norvane
