#include "client/secure_drive/per_file_encryption.h"

#include <algorithm>

namespace Norvane {

bool FindGroupByName(std::string_view name, const std::vector<GroupEntry>& groups, GroupEntry& out) {
  const auto found = std::find_if(groups.begin(), groups.end(), [&](const GroupEntry& g) { return g.name == name; });
  if (found == groups.end()) return false;
  out.id = found->id;
  return true;
}

}  // namespace Norvane
