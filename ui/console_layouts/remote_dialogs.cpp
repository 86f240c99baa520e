#include "ui/console_layouts/remote_dialogs.h"

#include "ui/console_layouts/layout_parts.h"

namespace Norvane {

wxPolicyRequest::wxPolicyRequest(wxWindow* parent, const VaultUrl& link, NorvaneGui& gui)
    : PolicyRequestClient(parent, "Requesting Management Policy"), link_(link), gui_(gui) {
  FinishLogicLayout();
}

wxPolicyRequest::~wxPolicyRequest() {
  worker_.StopAndWait();
  EmptyFields({passwordText_});
}

wxRemoteManager::wxRemoteManager(wxWindow* parent, NorvaneGui& gui, std::string_view host, int32_t port)
    : RemoteMgr(parent, "Remote USB token Management"), gui_(gui), host_(host), port_(port) {
  FinishLogicLayout();
}

// A paused worker is let through its gate here too: otherwise it would
// wait there for ever and the wait below with it.
wxRemoteManager::~wxRemoteManager() { worker_.StopAndWait(); }

}  // namespace Norvane
