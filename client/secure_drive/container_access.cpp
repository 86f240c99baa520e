/*
 * Looks for the token's id, then for its groups' ids, in the key set stored inside a container
 * file. CanTokenOpenContainer reads the bytes and leaves the judging to CanTokenOpenKeySet. Doubt
 * answers true, so false needs a complete key set with the known magic.
 */
#include "client/secure_drive/container_access.h"

#include <algorithm>
#include <fstream>

#include "core/token/card/key_records.h"

namespace Norvane {
namespace {

constexpr size_t kKeySetFileOffset = 512;
constexpr size_t kEntrySize = 53;

bool EntryIs(const KeySet& keySet, size_t offset, const TokenId& id) {
  return std::equal(id.begin(), id.end(), keySet.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace

bool CanTokenOpenContainer(const std::string& path, const TokenId& token, const std::vector<GroupEntry>& groups) {
  if (path.empty()) return true;
  std::ifstream in(path, std::ios::binary);
  if (!in) return true;
  KeySet keySet{};
  in.seekg(static_cast<std::streamoff>(kKeySetFileOffset));
  // A partial read counts as a failure: a 600-byte file has just 88 bytes from offset 512 on.
  if (!in.read(reinterpret_cast<char*>(keySet.data()), static_cast<std::streamsize>(keySet.size()))) return true;
  return CanTokenOpenKeySet(keySet, token, groups);
}

bool CanTokenOpenKeySet(const KeySet& keySet, const TokenId& token, const std::vector<GroupEntry>& groups) {
  if (KeySetMagic(keySet) != kKeySetMagic) return true;
  for (size_t offset : {kKeySetOwnerOffset, kKeySetConfigRecord2Offset, kKeySetConfigRecord1Offset}) {
    if (EntryIs(keySet, offset, token)) return true;
  }
  const TokenId empty{};
  for (const GroupEntry& group : groups) {
    for (size_t k = 0; k < kKeySetMaxGroups; ++k) {
      const size_t offset = kKeySetGroupsOffset + kEntrySize * k;
      // Tested before the match, so an empty group id never counts as listed. The break ends the
      // walk for this group only; the next starts again at entry 0.
      if (EntryIs(keySet, offset, empty)) break;
      if (EntryIs(keySet, offset, group.id)) return true;
    }
  }
  return false;
}

}  // namespace Norvane
