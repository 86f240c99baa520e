// The token information page as far as the main window needs it now: the
// connected token's TokenInfo (connected, personalised, unique id, groups).
// What the page shows of it comes with the page itself.
#pragma once
#include <wx/panel.h>

#include "core/token/session/token_info.h"

class wxStaticText;

namespace Norvane {

class CPersonalizeDlg : public wxPanel {
 public:
  explicit CPersonalizeDlg(wxWindow* parent);

  // Reads the connected token's information with its groups.
  void RefreshTokenInfo();
  TokenInfo& Info() { return info_; }

 private:
  TokenInfo info_;
  wxStaticText* status_ = nullptr;
};

}  // namespace Norvane
