#include "client/pages/folder_encryption/folder_encryption_page.h"

#include "client/secure_drive/security_options.h"

namespace Norvane {

CFolderEncDlg::CFolderEncDlg(wxWindow* parent) : wxPanel(parent, wxID_ANY) { Refresh(); }

void CFolderEncDlg::Refresh() {
  SecurityOptionsRecord options;
  (void)options.Load();
  refreshIcons_ = options.refreshIcons;
}

}  // namespace Norvane
