// Whether the connected token can open a container, judged from the
// container's key blob alone (no token call): the automatic unlock skips
// the drives it cannot open.
#pragma once
#include <string>
#include <vector>

#include "core/token/card/group_entry.h"
#include "core/token/card/key_records.h"
#include "core/token/codec/token_id.h"

namespace Norvane {

// True when the token or one of its groups is listed in the container's
// KeySet, and whenever the check cannot be made (no path, an unreadable
// file, a short file, an unknown magic).
bool CanTokenOpenContainer(const std::string& path, const TokenId& token, const std::vector<GroupEntry>& groups);
// The same judged from a key set already read (true for an unknown magic).
bool CanTokenOpenKeySet(const KeySet& keySet, const TokenId& token, const std::vector<GroupEntry>& groups);

}  // namespace Norvane
