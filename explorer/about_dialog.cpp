/*
 * Builds the About box, runs it modally and returns once the user closes it. The dialog lives on
 * the stack, while its child controls and the sizer are heap objects that wxWidgets deletes along
 * with it.
 */
#include "explorer/about_dialog.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <string>

#include "platform/settings.h"

namespace Norvane {

void ShowAboutDialog(wxWindow* parent) {
  wxDialog about(parent, wxID_ANY, "About Vault Explorer");
  about.SetTitle(kAboutTitle);
  std::string rights;
  (void)settings::ReadPublicText(kRightsLineSetting, rights);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(new wxStaticText(&about, wxID_ANY, kAboutVersionText), 0, wxALL, 12);
  // No empty gap where the settings name no rights line.
  if (!rights.empty())
    sizer->Add(new wxStaticText(&about, wxID_ANY, wxString::FromUTF8(rights)), 0, wxLEFT | wxRIGHT | wxBOTTOM, 12);
  sizer->Add(about.CreateButtonSizer(wxOK), 0, wxEXPAND | wxALL, 8);
  // Comes after the last Add, since the dialog's size is computed from the sizer's items, and
  // before centring, which depends on that size.
  about.SetSizerAndFit(sizer);
  about.CentreOnParent();
  (void)about.ShowModal();
}

}  // namespace Norvane
