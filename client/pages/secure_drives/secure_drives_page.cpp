#include "client/pages/secure_drives/secure_drives_page.h"

#include <wx/sizer.h>
#include <wx/stattext.h>

#include <algorithm>

namespace Norvane {

CSecureDriveDlg::CSecureDriveDlg(wxWindow* parent) : wxPanel(parent, wxID_ANY) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  summary_ = new wxStaticText(this, wxID_ANY, "");
  top->Add(summary_, 0, wxALL, 12);
  SetSizer(top);
}

void CSecureDriveDlg::RefreshList() {
  std::vector<SecureDriveRecord> list;
  // Whatever could be read: without the daemon the drives show as locked
  // (the resident client's refreshes tell nobody; its drive commands do).
  (void)RefreshDriveList(nullptr, list);
  drives_ = std::move(list);
  const auto mounted = std::count_if(drives_.begin(), drives_.end(), [](const auto& r) { return r.mounted; });
  summary_->SetLabel(wxString::Format("Registered Secure Drives: %zu, unlocked: %zu", drives_.size(),
                                      static_cast<size_t>(mounted)));
}

}  // namespace Norvane
