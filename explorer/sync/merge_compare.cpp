#include "explorer/sync/merge_compare.h"

#include <unordered_map>

namespace Norvane {
namespace {

constexpr char kTileImages[] = ".VaultTileImages";

std::string AsciiLower(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Entries by their case-folded name, in list order, so the first equal name
// is found without a scan of the whole list for each entry.
class NameIndex {
 public:
  explicit NameIndex(const std::vector<VaultFileInfo>& entries) : entries_(entries) {
    for (size_t i = 0; i < entries.size(); ++i) byName_[AsciiLower(entries[i].name)].push_back(i);
  }
  // The first entry whose name equals name: exactly when exact, else
  // ignoring ASCII case.
  const VaultFileInfo* First(const std::string& name, bool exact) const {
    auto it = byName_.find(AsciiLower(name));
    if (it == byName_.end()) return nullptr;
    for (size_t i : it->second)
      if (!exact || entries_[i].name == name) return &entries_[i];
    return nullptr;
  }
  // The first entry whose own flag decides how it matches name.
  const VaultFileInfo* FirstByOwnFlag(const std::string& name) const {
    auto it = byName_.find(AsciiLower(name));
    if (it == byName_.end()) return nullptr;
    for (size_t i : it->second)
      if (!entries_[i].fromVault || entries_[i].name == name) return &entries_[i];
    return nullptr;
  }

 private:
  const std::vector<VaultFileInfo>& entries_;
  std::unordered_map<std::string, std::vector<size_t>> byName_;
};

}  // namespace

uint32_t CompareForMerge(const std::vector<VaultFileInfo>& source, const std::vector<VaultFileInfo>& destination,
                         const DeleteAtDestination& deleteAtDestination, MergeLists& lists) {
  lists = {};
  const NameIndex destinationNames(destination);
  for (const VaultFileInfo& s : source) {
    const VaultFileInfo* d = destinationNames.FirstByOwnFlag(s.name);
    if (d == nullptr) {
      lists.created.push_back(s);
      continue;
    }
    if ((d->isFolder != 0) != (s.isFolder != 0)) {
      const uint32_t rc = deleteAtDestination(s.name);
      if (rc != 0) return rc;
      lists.created.push_back(s);
      continue;
    }
    if (s.isFolder) continue;  // their contents are compared entry by entry
    const bool sameName = d->name == s.name;
    if (d->size == s.size && d->modified == s.modified && (d->fromVault || sameName)) continue;
    VaultFileInfo changed = s;
    changed.fromVault = (d->fromVault || sameName) ? 1 : 0;
    lists.changed.push_back(std::move(changed));
  }

  const NameIndex sourceNames(source);
  std::string lastExtraFolder;
  for (const VaultFileInfo& d : destination) {
    if (d.name.find(kTileImages) != std::string::npos) continue;
    if (sourceNames.First(d.name, d.fromVault != 0) != nullptr) continue;
    if (!lastExtraFolder.empty() && d.name.compare(0, lastExtraFolder.size() + 1, lastExtraFolder + "\\") == 0)
      continue;  // goes with its folder
    lists.extra.push_back(d);
    if (d.isFolder) lastExtraFolder = d.name;
  }
  return 0;
}

}  // namespace Norvane
