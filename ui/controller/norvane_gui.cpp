/*
 * Passes the controller's operations on to flows fetched from InstalledControllerFlows() at each
 * call, and ties a DialogHost to the NrvFileSystem base. Except in ShowScreenFromUrl, a
 * WxLibraryReference on the stack is held until the flow has returned. A flow that is not set
 * yields kNotInstalled, while RunMasterMenu just returns. The base reaches back through two
 * pointers set by the constructor: requestHandler leads through UrlHandlerCallback to HandleUrl,
 * and messageSink points into host_.
 */
#include "ui/controller/norvane_gui.h"

#include "platform/win32_errors.h"
#include "ui/controller/controller_flows.h"
#include "ui/controller/wx_library.h"
#include "ui/policy/policy_events.h"

namespace Norvane {
namespace {

constexpr int32_t kNotInstalled = static_cast<int32_t>(ERROR_NOT_SUPPORTED);

}  // namespace

NorvaneGui::NorvaneGui() : host_(std::make_unique<DialogHost>()) {
  requestHandler = {this, &UrlHandlerCallback};
  messageSink = &host_->Sink();
  OpenDialogEventSource();
}

NorvaneGui::~NorvaneGui() {
  WxLibraryReference wx(WxLibraryReference::Start::Never);
  // The sink belongs to host_ and the base outlives this destructor body, so the pointer is
  // cleared before the host is freed. The reference above is a local and is released after both.
  messageSink = nullptr;
  host_.reset();
}

void NorvaneGui::SetParentWindow(wxWindow* window) {
  WxLibraryReference wx(WxLibraryReference::Start::Never);
  host_->SetOwner(window);
}

void NorvaneGui::SetParentWindow(NativeWindowId foreign) {
  // Clearing the owner with 0 needs no library, so it does not start one.
  WxLibraryReference wx(foreign != 0 ? WxLibraryReference::Start::IfNeeded : WxLibraryReference::Start::Never);
  // Without wx the foreign window cannot be adopted: no owner then.
  host_->SetOwner(wx.Running() ? foreign : NativeWindowId{0});
}

void NorvaneGui::RunMasterMenu(int32_t action) {
  WxLibraryReference wx;
  if (auto flow = InstalledControllerFlows().runMasterMenu) flow(*this, action);
}

int32_t NorvaneGui::HandleUrl(const VaultUrl& url, bool quiet) {
  // The quiet form shows nothing: a process without windows stays so.
  WxLibraryReference wx(quiet ? WxLibraryReference::Start::Never : WxLibraryReference::Start::IfNeeded);
  auto flow = InstalledControllerFlows().handleUrl;
  return flow ? flow(*this, url, quiet) : kNotInstalled;
}

// Only its remote-management screen needs wx; the installed body takes
// its own reference for it.
int32_t NorvaneGui::ShowScreenFromUrl(const VaultUrl& url) {
  auto flow = InstalledControllerFlows().showScreenFromUrl;
  return flow ? flow(*this, url) : kNotInstalled;
}

int32_t NorvaneGui::ShowNewPolicy(std::string_view host, int32_t port, std::string& name, std::string_view id,
                                  bool duplicate) {
  WxLibraryReference wx;
  auto flow = InstalledControllerFlows().showNewPolicy;
  return flow ? flow(*this, host, port, name, id, duplicate) : kNotInstalled;
}

int32_t NorvaneGui::ShowItemProperties(std::string_view host, int32_t port, const VaultItem& item, int32_t tab) {
  WxLibraryReference wx;
  auto flow = InstalledControllerFlows().showItemProperties;
  return flow ? flow(*this, host, port, item, tab) : kNotInstalled;
}

int32_t NorvaneGui::ShowManagementLogs(std::string_view host, int32_t port) {
  WxLibraryReference wx;
  auto flow = InstalledControllerFlows().showManagementLogs;
  return flow ? flow(*this, host, port) : kNotInstalled;
}

int32_t UrlHandlerCallback(void* context, const VaultUrl& url) {
  if (context == nullptr) return static_cast<int32_t>(ERROR_INVALID_PARAMETER);
  // The context is the `this` stored in requestHandler. quiet keeps its default, false, so a
  // sign-in may show a window.
  return static_cast<NorvaneGui*>(context)->HandleUrl(url);
}

}  // namespace Norvane
