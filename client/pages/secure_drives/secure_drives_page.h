// "Secure Drives" as far as the main window needs it now: the list of
// registered drives with their mounted state. The page's own commands come
// with the page itself.
#pragma once
#include <wx/panel.h>

#include <vector>

#include "client/secure_drive/drive_records.h"

class wxStaticText;

namespace Norvane {

class CSecureDriveDlg : public wxPanel {
 public:
  explicit CSecureDriveDlg(wxWindow* parent);

  // Reads the registered drives again (RefreshDriveList, this page's window
  // as owner).
  void RefreshList();
  std::vector<SecureDriveRecord>& Drives() { return drives_; }

 private:
  std::vector<SecureDriveRecord> drives_;
  wxStaticText* summary_ = nullptr;
};

}  // namespace Norvane
