/*
 * Keeps one set of flows for the whole process behind a mutex.
 */
#include "ui/controller/controller_flows.h"

#include <mutex>

namespace Norvane {
namespace {

std::mutex flowsMutex;

ControllerFlows& Flows() {
  static ControllerFlows flows;
  return flows;
}

}  // namespace

void InstallControllerFlows(const std::function<void(ControllerFlows&)>& install) {
  std::lock_guard lock(flowsMutex);
  // Runs under the lock, so install must not call either function here.
  install(Flows());
}

ControllerFlows InstalledControllerFlows() {
  std::lock_guard lock(flowsMutex);
  // The copy is complete before the lock is released.
  return Flows();
}

}  // namespace Norvane
