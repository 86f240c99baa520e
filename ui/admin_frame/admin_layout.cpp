/*
 * Builds, sizes, rewords and tears down the administration dialogs. A layout constructor hands
 * over its sizer first; the logic class's constructor then ends with FinishLogicLayout, which fits
 * the window again because reworded text can change its width.
 */
#include "ui/admin_frame/admin_layout.h"

#include <wx/sizer.h>

#include "core/token/codec/text.h"

namespace Norvane {
namespace {

wxString Reworded(const wxString& text) { return wxString::FromUTF8(ApplyTokenWording(text.utf8_string())); }

}  // namespace

AdminLayout::AdminLayout(wxWindow* parent, const wxString& title, const wxSize& size, long style)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, size, style, wxDialogNameStr) {
  SetSizeHints(wxDefaultSize, wxDefaultSize);
}

AdminLayout::~AdminLayout() {
  // The child controls still exist here, as wx destroys them in the base destructors that run
  // afterwards.
  for (const auto& disconnect : disconnects_) disconnect();
}

void AdminLayout::SetMainSizer(wxSizer* sizer) {
  SetSizer(sizer);
  Layout();
  sizer->Fit(this);
}

void AdminLayout::FinishLogicLayout(std::initializer_list<wxWindow*> rewordedLabels) {
  SetTitle(Reworded(GetTitle()));
  for (wxWindow* label : rewordedLabels) label->SetLabel(Reworded(label->GetLabel()));
  Layout();
  Fit();
  Centre(wxBOTH);
}

}  // namespace Norvane
