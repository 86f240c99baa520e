/*
 * Plugs the link, screen and console flows into the controller's flow table and hands the policy
 * link its e-mail and copy actions, so that callers reach them through installed callbacks.
 */
#include "ui/links/links.h"

#include "ui/console_layouts/policy_properties.h"
#include "ui/controller/controller_flows.h"
#include "ui/links/link_flows.h"
#include "ui/links/policy_link.h"

namespace Norvane {

void InstallLinkFlows() {
  InstallControllerFlows([](ControllerFlows& flows) {
    flows.handleUrl = HandleUrlFlow;
    flows.showScreenFromUrl = ShowScreenFlow;
    flows.showNewPolicy = ShowNewPolicyFlow;
    flows.showItemProperties = ShowItemPropertiesFlow;
    flows.showManagementLogs = ShowManagementLogsFlow;
  });
  InstallPolicyLinkActions({.email = EmailPolicyLink, .copy = CopyPolicyLink});
}

}  // namespace Norvane
