// "Folder Encryption" as far as the main window needs it now: the
// refresh-icons choice (digit 9 of the options). Secured folders come with
// the page itself.
#pragma once
#include <wx/panel.h>

#include <cstdint>

namespace Norvane {

class CFolderEncDlg : public wxPanel {
 public:
  explicit CFolderEncDlg(wxWindow* parent);

  void Refresh();
  uint8_t RefreshIcons() const { return refreshIcons_; }

 private:
  uint8_t refreshIcons_ = 1;
};

}  // namespace Norvane
