#include "explorer/explorer_panel.h"

#include <wx/sizer.h>
#include <wx/textctrl.h>

namespace Norvane {

NrvExplorerPanel::NrvExplorerPanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY), gui_(std::make_unique<NorvaneGui>()) {
  gui_->SetParentWindow(this);
  // The server's texts come through the explorer's sink, from any thread.
  gui_->messageSink = &sink_;
  address_ = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(address_, 0, wxEXPAND | wxALL, 4);
  SetSizer(sizer);
  Bind(wxEVT_MENU, &NrvExplorerPanel::OnPostedMessage, this, kExplorerMessageCommand);
}

NrvExplorerPanel::~NrvExplorerPanel() { gui_->SetParentWindow(static_cast<wxWindow*>(nullptr)); }

void NrvExplorerPanel::SetAddress(const wxString& location) { address_->ChangeValue(location); }

bool NrvExplorerPanel::NavigateTo(const wxString& location, int /*expectedKind*/) {
  SetAddress(location);
  return true;
}

bool NrvExplorerPanel::StartFolderSync(const std::string& /*folderUrl*/, const std::string& /*syncValue*/,
                                       int /*choice*/) {
  return false;
}

void NrvExplorerPanel::OnPostedMessage(wxCommandEvent& event) { posted_.Show(event, this); }

}  // namespace Norvane
