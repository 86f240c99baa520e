// The console's server operations: connect to the server through a root
// (or vault) link, then show one console dialog against it. Every failure
// on the way is reported once; the caller gets 0x8010006E for it.
#include <vector>

#include "core/net/histories.h"
#include "platform/busy_lock.h"
#include "platform/win32_errors.h"
#include "ui/admin_frame/admin_layout.h"
#include "ui/controller/norvane_gui.h"
#include "ui/controller/wx_library.h"
#include "ui/links/link_dialogs.h"
#include "ui/links/link_flows.h"

namespace Norvane {
namespace {

// Stands both for a failure already reported and for a dialog not ended with OK; the caller has
// nothing more to show.
constexpr int32_t kDeclined = static_cast<int32_t>(kCancelledReportNothing);
constexpr uint8_t kListOption = 1;
constexpr char kPopulatePolicy[] = "populate the policy dialog";
constexpr char kPopulateProperties[] = "populate the properties dialog";
constexpr char kShowProperties[] = "show the properties dialog";
constexpr char kReadLogs[] = "read management logs";

// The vault stays empty, so a session already signed in to the same host and port fits as it is
// and no vault is opened.
VaultUrl ConnectionLink(std::string_view host, int32_t port) {
  VaultUrl link;
  link.type = VAULT_URL_ROOT;
  link.host = std::string(host);
  link.port = port;
  link.hardwareSession = 1;
  return link;
}

// 0 when connected and signed in; otherwise reported (unless cancelled).
int32_t Connect(NorvaneGui& gui, const VaultUrl& link, const char* operation) {
  return gui.ReportError(operation, gui.HandleUrl(link));
}

int32_t EndOf(int end) { return end == kEndOk ? 0 : kDeclined; }

}  // namespace

// Two results come back from the dialog: loadResult tells whether its data could be fetched and is
// reported when not 0; only after that does endCode decide between 0 and kDeclined. The dialog
// gets the caller's own name string by reference.
int32_t ShowNewPolicyFlow(NorvaneGui& gui, std::string_view host, int32_t port, std::string& name,
                          std::string_view id, bool duplicate) {
  WxLibraryReference wx;
  if (Connect(gui, ConnectionLink(host, port), kPopulatePolicy) != 0) return kDeclined;
  const ConsoleDialogEnd end = CurrentLinkDialogs().newPolicy(gui, host, port, name, id, duplicate);
  if (gui.ReportError(kPopulatePolicy, end.loadResult) != 0) return kDeclined;
  return EndOf(end.endCode);
}

int32_t ShowItemPropertiesFlow(NorvaneGui& gui, std::string_view host, int32_t port, const VaultItem& item,
                               int32_t tab) {
  // Held until the function returns, so it spans the boxes and sign-in of Connect as well as the
  // dialog after them.
  WxLibraryReference wx;
  VaultUrl link = ConnectionLink(host, port);
  // The vault dialog is given no item and works on what the connection has open, so the link must
  // name the vault. With item.id already the current vault of a signed-in session, Connect ends at
  // once; with another id it is resolved first.
  if (item.kind == kItemVault) {
    link.type = VAULT_URL_PATH;
    link.vault = item.id;
  }
  if (Connect(gui, link, kPopulateProperties) != 0) return kDeclined;

  // A copy of the table, so replacing the entries while the dialog runs does not touch the one in
  // use.
  const LinkDialogs dialogs = CurrentLinkDialogs();
  switch (item.kind) {
    case kItemVault: {
      const ConsoleDialogEnd end = dialogs.vaultProperties(gui, tab);
      if (gui.ReportError(kPopulateProperties, end.loadResult) != 0) return kDeclined;
      return EndOf(end.endCode);
    }
    case kItemToken:
    case kItemServerGroup:
    case kItemTokenGroup: {
      // A failed listing still shows the item, with the children listed.
      std::vector<VaultItem> children;
      // Filled by the listing and handed to the dialog as its list flags, 1 or 0. It starts false
      // so that a listing that fails early still gives a defined value.
      bool pending = false;
      (void)gui.ListItems(gui.Token(), children, item.id, kListOption, &pending);
      // This dialog returns a plain end code without a loadResult, so there is nothing to report
      // here.
      return EndOf(dialogs.itemProperties(gui, item, tab, children, pending ? 1 : 0));
    }
    case kItemPolicy: {
      const ConsoleDialogEnd end = dialogs.policyProperties(gui, host, port, item.id);
      if (gui.ReportError(kPopulateProperties, end.loadResult) != 0) return kDeclined;
      return EndOf(end.endCode);
    }
    default:
      (void)gui.ReportError(kShowProperties, static_cast<int32_t>(ERROR_NOT_SUPPORTED));
      return kDeclined;
  }
}

int32_t ShowManagementLogsFlow(NorvaneGui& gui, std::string_view host, int32_t port) {
  WxLibraryReference wx;
  if (Connect(gui, ConnectionLink(host, port), kReadLogs) != 0) return kDeclined;
  std::vector<ManagementLogEntry> entries;
  uint32_t result;
  {
    // The log request does not lock the connection itself.
    BusyLockGuard hold(*gui.sessionLock);
    // The guard's block ends right after the request: the error box and the log window below run
    // with the session lock released, however long they stay open.
    result = gui.GetManagementLog(entries);
  }
  if (gui.ReportError(kReadLogs, static_cast<int32_t>(result)) != 0) return kDeclined;
  (void)CurrentLinkDialogs().managementLog(gui, entries);
  // How the window was closed does not matter, as it only shows entries; 0 means that the log was
  // read and shown.
  return 0;
}

}  // namespace Norvane
