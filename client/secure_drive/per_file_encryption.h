// Per-file encryption: files, groups of files or one folder put into a
// small secure drive of their own (a ".nrv" container beside the first
// file), and such a container copied back out; with the drive deletion
// and the group look-up the pages share.
#pragma once
#include <string_view>
#include <vector>

#include "core/token/card/group_entry.h"

namespace Norvane {

// The first group whose name equals `name` byte for byte; its TokenId goes
// to `out`. False when none does.
bool FindGroupByName(std::string_view name, const std::vector<GroupEntry>& groups, GroupEntry& out);

}  // namespace Norvane
