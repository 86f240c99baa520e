// Screen links (kind 8): the connection to the link's server, then one of
// fifteen screens of the administration software.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/net/vault_items.h"
#include "platform/win32_errors.h"
#include "ui/admin_frame/admin_layout.h"
#include "ui/controller/norvane_gui.h"
#include "ui/controller/wx_library.h"
#include "ui/links/link_dialogs.h"
#include "ui/links/link_flows.h"
#include "ui/links/link_values.h"

namespace Norvane {
namespace {

constexpr int32_t kDeclined = static_cast<int32_t>(kCancelledReportNothing);
// Screens 2-7 are the Master operations 0-5; 10-12 open a listed item.
constexpr int32_t kFirstMasterOperationScreen = 2;
constexpr int32_t kFirstItemScreen = 10;
constexpr int32_t kLastItemScreen = 12;

enum Screen : int32_t {
  kPersonalize = 0,
  kMasterMenu = 1,
  kNewPolicy = 8,
  kPolicyProperties = 9,
  kVaultProperties = 10,
  kTokenProperties = 11,
  kTokenGroupProperties = 12,
  kManagementLog = 13,
  kRemoteManager = 14,
};

// Outside the operation numbers 0-5, so RunMasterMenu can tell the menu itself from a chosen
// operation.
constexpr int32_t kShowMasterMenu = -1;
constexpr uint8_t kListOption = 1;

// The default stands for screen 12 alone, because the caller has checked that the index is within
// 10-12.
uint32_t ItemKindOfScreen(int32_t index) {
  switch (index) {
    case kVaultProperties: return kItemVault;
    case kTokenProperties: return kItemToken;
    default: return kItemTokenGroup;
  }
}

}  // namespace

// Checks the kind, traces the parsed value, connects, looks up the item for screens 10-12 and then
// opens the screen. A nonzero result from connecting ends the flow before any screen opens.
int32_t ShowScreenFlow(NorvaneGui& gui, const VaultUrl& link) {
  if (link.type != VAULT_URL_UI) return static_cast<int32_t>(ERROR_INVALID_PARAMETER);
  const ScreenLinkValue screen = ParseScreenLinkValue(link.value);
  std::fputs(ScreenTraceLine(screen).c_str(), stdout);
  std::fflush(stdout);

  // HandleUrl gets a copy of kind ROOT, so it handles the server part of the link and not the
  // screen link again; host and port stay those of the link.
  VaultUrl root = link;
  root.type = VAULT_URL_ROOT;
  if (const int32_t r = gui.HandleUrl(root); r != 0) return r;

  VaultItem item;
  if (screen.index >= kFirstItemScreen && screen.index <= kLastItemScreen) {
    if (screen.id.empty()) return static_cast<int32_t>(ERROR_INVALID_NAME);
    std::vector<VaultItem> items;
    (void)gui.ListItems(gui.Token(), items, screen.clientId, kListOption, nullptr);
    // The result of ListItems is ignored, so a listing that fails and leaves the vector empty ends
    // as ERROR_FILE_NOT_FOUND, like an id that is not in the list.
    auto found = std::find_if(items.begin(), items.end(), [&](const VaultItem& i) { return i.id == screen.id; });
    if (found == items.end()) return static_cast<int32_t>(ERROR_FILE_NOT_FOUND);
    item = *found;
    // The screen decides the kind, whatever the list entry held.
    item.kind = ItemKindOfScreen(screen.index);
  }

  switch (screen.index) {
    case kPersonalize:
      (void)gui.NrUsbToken::Connect(kTokenTypeAny);
      return gui.Personalize() == 0 ? 0 : kDeclined;
    case kMasterMenu:
      gui.RunMasterMenu(kShowMasterMenu);
      return 0;
    case kNewPolicy: {
      std::string name = screen.name;
      return gui.ShowNewPolicy(link.host, link.port, name, screen.id, screen.duplicate);
    }
    case kPolicyProperties: {
      VaultItem policy;
      policy.kind = kItemPolicy;
      policy.id = screen.id;
      return gui.ShowItemProperties(link.host, link.port, policy, 0);
    }
    case kVaultProperties:
    case kTokenProperties:
    case kTokenGroupProperties:
      return gui.ShowItemProperties(link.host, link.port, item, screen.tab);
    case kManagementLog:
      return gui.ShowManagementLogs(link.host, link.port);
    case kRemoteManager: {
      WxLibraryReference wx;
      // The wx reference above lives to the end of this block and so outlasts the dialog; the
      // sign-out follows however the dialog ended.
      const int end = CurrentLinkDialogs().remoteManager(gui, link.host, link.port);
      (void)gui.SignOut();
      return end == kEndOk ? 0 : kDeclined;
    }
    default:
      // Screen 2 is operation 0 and screen 7 is operation 5. An index that is neither in this
      // range nor a case above is an invalid parameter.
      if (screen.index >= kFirstMasterOperationScreen && screen.index < kNewPolicy) {
        gui.RunMasterMenu(screen.index - kFirstMasterOperationScreen);
        return 0;
      }
      return static_cast<int32_t>(ERROR_INVALID_PARAMETER);
  }
}

}  // namespace Norvane
