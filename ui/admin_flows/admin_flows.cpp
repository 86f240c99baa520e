/*
 * Hands the controller module a callback that fills a flow table with the personalisation flow and
 * a Master flow carrying its own copy of the product's dialogs.
 */
#include "ui/admin_flows/admin_flows.h"

#include "ui/admin_flows/master_flow.h"
#include "ui/admin_flows/personalize_flow.h"
#include "ui/controller/controller_flows.h"

namespace Norvane {

void InstallAdminFlows() {
  InstallControllerFlows([](ControllerFlows& flows) {
    flows.personalize = &RunPersonalizeFlow;
    flows.runMasterMenu = [parts = ProductMasterFlowParts()](NorvaneGui& gui, int32_t action) {
      RunMasterFlow(gui, action, parts);
    };
  });
}

}  // namespace Norvane
