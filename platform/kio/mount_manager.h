// The mount-point manager device "\Device\MountPointManager": it takes
// volume arrivals, and creates and deletes mount points (drive-letter
// links). Only administrators may open it for writing, which is what the
// driver's administrator check relies on.
#pragma once
#include <string>
#include <vector>

#include "platform/ntstatus.h"

namespace Norvane::kio {

[[nodiscard]] NTSTATUS StartMountManager();
void StopMountManager();
// Device names announced so far (tests).
std::vector<std::u16string> MountManagerArrivals();

}  // namespace Norvane::kio
