// The group list's entry in the Master operations flow.
#pragma once

class wxWindow;

namespace Norvane {

class NrUsbToken;

// Shows the Master's group list over `parent` on the operator's session
// and gives its end code.
int RunGroupList(wxWindow* parent, NrUsbToken* masterSession);

}  // namespace Norvane
