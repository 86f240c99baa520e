#include "ui/admin_flows/group_list_entry.h"

#include "ui/admin_frame/admin_layout.h"

namespace Norvane {

// The group list is not here yet: the flow goes on as after its Cancel.
int RunGroupList(wxWindow*, NrUsbToken*) { return kEndCancel; }

}  // namespace Norvane
