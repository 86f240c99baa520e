#include "client/pages/token_info/token_info_page.h"

#include <wx/sizer.h>
#include <wx/stattext.h>

#include "client/program/process_objects.h"
#include "core/token/session/nr_usb_token.h"
#include "ui/controller/norvane_gui.h"

namespace Norvane {

CPersonalizeDlg::CPersonalizeDlg(wxWindow* parent) : wxPanel(parent, wxID_ANY) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  status_ = new wxStaticText(this, wxID_ANY, wxString::FromUTF8(info_.statusText));
  top->Add(status_, 0, wxALL, 12);
  SetSizer(top);
}

void CPersonalizeDlg::RefreshTokenInfo() {
  NrUsbToken& token = TheNorvaneGui().Token();
  TokenInfo fresh;
  // Bound to the best token now in a reader, so that a new one is seen; the
  // token already bound stays bound with its verified PIN.
  const std::vector<TokenListEntry> tokens = ListConnectedTokens(kTokenTypeAny);
  if (!tokens.empty() && token.SelectToken(tokens.front().tokenId) == kTokenOk)
    (void)token.GetTokenInfo(fresh, kInfoDescription | kInfoGroups);
  info_ = fresh;
  status_->SetLabel(wxString::FromUTF8(info_.statusText));
}

}  // namespace Norvane
