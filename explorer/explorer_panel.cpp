#include "explorer/explorer_panel.h"

#include <wx/clipbrd.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>
#include <wx/toplevel.h>

namespace Norvane {

NrvExplorerPanel::NrvExplorerPanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxSize(678, 510), wxTAB_TRAVERSAL),
      gui_(std::make_unique<NorvaneGui>()) {
  gui_->SetParentWindow(this);
  // The server's texts come through the explorer's sink, from any thread.
  gui_->messageSink = &sink_;
  address_ = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
  list_ = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_EDIT_LABELS);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(address_, 0, wxEXPAND | wxALL, 4);
  sizer->Add(list_, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 4);
  SetSizer(sizer);
  Bind(wxEVT_MENU, &NrvExplorerPanel::OnPostedMessage, this, kExplorerMessageCommand);
}

NrvExplorerPanel::~NrvExplorerPanel() { gui_->SetParentWindow(static_cast<wxWindow*>(nullptr)); }

void NrvExplorerPanel::SetAddress(const wxString& location) { address_->ChangeValue(location); }

bool NrvExplorerPanel::NavigateTo(const wxString& location, int /*expectedKind*/) {
  SetAddress(location);
  return true;
}

void NrvExplorerPanel::RefreshList() {}

void NrvExplorerPanel::ClearHistory() {}

void NrvExplorerPanel::ClearFileCache() {}

bool NrvExplorerPanel::StartFolderSync(const std::string& /*folderUrl*/, const std::string& /*syncValue*/,
                                       int /*choice*/) {
  return false;
}

bool NrvExplorerPanel::ClipboardPastable() const {
  wxClipboardLocker open;
  return !!open && wxTheClipboard->IsSupported(wxDF_FILENAME);
}

void NrvExplorerPanel::UpdateStatusBar(wxStatusBar* bar) const {
  if (bar == nullptr) return;
  const int rows = list_->GetItemCount();
  const int selected = list_->GetSelectedItemCount();
  wxString text;
  if (selected == 0) text.Printf("%d item%s", rows, rows == 1 ? "" : "s");
  else text.Printf("%d item%s selected", selected, selected == 1 ? "" : "s");
  if (bar->GetFieldsCount() != 3) bar->SetFieldsCount(3);
  bar->SetStatusText(text, 0);
  bar->SetStatusText(wxEmptyString, 1);
  bar->SetStatusText(wxEmptyString, 2);
}

void NrvExplorerPanel::OnPostedMessage(wxCommandEvent& event) {
  posted_.Show(event, this);
  // A run that only carries out a link ends once its message was read.
  if (!shown) wxGetTopLevelParent(this)->Destroy();
}

}  // namespace Norvane
