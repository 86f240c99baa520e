// The personalisation and Master operations flows, installed into every
// dialog controller of the process (ui/controller/controller_flows.h).
#pragma once

namespace Norvane {

// Once per process, at start-up, by the programs that open these flows.
void InstallAdminFlows();

}  // namespace Norvane
