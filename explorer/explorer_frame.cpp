#include "explorer/explorer_frame.h"

#include <wx/sizer.h>
#include <wx/statusbr.h>

#include "explorer/explorer_panel.h"

namespace Norvane {

NrvExplorerFrame::NrvExplorerFrame()
    : wxFrame(nullptr, wxID_ANY, kExplorerFrameTitle, wxDefaultPosition, wxSize(680, 580),
              wxDEFAULT_FRAME_STYLE | wxTAB_TRAVERSAL, "frame") {
  CreateStatusBar(1, wxSTB_SIZEGRIP, wxID_ANY, "status_line");
  panel_ = new NrvExplorerPanel(this);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(panel_, 1, wxEXPAND);
  SetSizer(sizer);
}

}  // namespace Norvane
