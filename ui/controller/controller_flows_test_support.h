// Tests install flows for their own length only: the flows they replace
// come back when the scope ends.
#pragma once
#include <functional>

#include "ui/controller/controller_flows.h"

namespace Norvane::test {

class ScopedControllerFlows {
 public:
  explicit ScopedControllerFlows(const std::function<void(ControllerFlows&)>& install)
      : saved_(InstalledControllerFlows()) {
    InstallControllerFlows(install);
  }
  ~ScopedControllerFlows() {
    InstallControllerFlows([this](ControllerFlows& flows) { flows = saved_; });
  }
  ScopedControllerFlows(const ScopedControllerFlows&) = delete;
  ScopedControllerFlows& operator=(const ScopedControllerFlows&) = delete;

 private:
  ControllerFlows saved_;
};

}  // namespace Norvane::test
