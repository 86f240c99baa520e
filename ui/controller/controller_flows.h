// The controller operations whose dialogs live in modules above the
// controller (personalisation, the Master menu, links and screens, the
// console). Their bodies are installed once per process, at start-up, by
// the program that links those modules; every controller of the process
// then runs them, the one inside a Master dialog included. An operation
// whose body is not installed answers 50 (not supported).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/net/vault_items.h"
#include "core/net/vault_state.h"

namespace Norvane {

class NorvaneGui;

struct ControllerFlows {
  std::function<int32_t(NorvaneGui&)> personalize;
  std::function<void(NorvaneGui&, int32_t action)> runMasterMenu;
  std::function<int32_t(NorvaneGui&, const VaultUrl&, bool quiet)> handleUrl;
  std::function<int32_t(NorvaneGui&, const VaultUrl&)> showScreenFromUrl;
  std::function<int32_t(NorvaneGui&, std::string_view host, int32_t port, std::string& name, std::string_view id,
                        bool duplicate)>
      showNewPolicy;
  std::function<int32_t(NorvaneGui&, std::string_view host, int32_t port, const VaultItem& item, int32_t tab)>
      showItemProperties;
  std::function<int32_t(NorvaneGui&, std::string_view host, int32_t port)> showManagementLogs;
};

// Lets `install` set the bodies it brings; the others stay as they are.
void InstallControllerFlows(const std::function<void(ControllerFlows&)>& install);
// A copy of what is installed now.
ControllerFlows InstalledControllerFlows();

}  // namespace Norvane
