// Link requests, screens and the console's server operations: the bodies
// of NorvaneGui::HandleUrl, ShowScreenFromUrl, ShowNewPolicy,
// ShowItemProperties and ShowManagementLogs, and the policy dialog's
// e-mail and copy actions.
#pragma once

namespace Norvane {

// Installs them for every controller of the process; once, at start-up.
void InstallLinkFlows();

}  // namespace Norvane
