// Groups: the group lists, the gathering of a token's groups from its
// configuration and lists, renaming groups on the token, and the Master
// record.
#include "core/token/card/groups.h"

#include <algorithm>

#include "core/token/codec/tlv.h"
#include "core/token/card/token_card.h"

namespace Norvane {
namespace {

// The 7C list of a group list object differs from that of the configuration record: 89 and 8A
// agree, but the flag is 8E here and 8B there, and 8B here is a text.
constexpr uint32_t kTagList = 0x7C;
constexpr uint32_t kTagId = 0x89;
constexpr uint32_t kTagName = 0x8A;
constexpr uint32_t kTagText = 0x8B;
constexpr uint32_t kTagEmail = 0x8C;
constexpr uint32_t kTagPhone = 0x8D;
constexpr uint32_t kTagFlag = 0x8E;
constexpr uint32_t kTagMasterContainer = 0x79;
constexpr uint32_t kTagMasterKeys = 0x80;

// Names are user text of any length the record holds: taken whole.
std::string WholeText(const TlvReader& r) {
  // The test also keeps a negative length from turning into a huge size_t.
  if (r.value == nullptr || r.valueLength <= 0) return {};
  return std::string(reinterpret_cast<const char*>(r.value), static_cast<size_t>(r.valueLength));
}

bool SameId(const GroupEntry& a, const TokenId& id) { return a.id == id; }

// The pointer leads into the vector, so an insertion may leave it dangling.
GroupEntry* FindById(std::vector<GroupEntry>& groups, const TokenId& id) {
  auto it = std::find_if(groups.begin(), groups.end(), [&](const GroupEntry& g) { return SameId(g, id); });
  return it == groups.end() ? nullptr : &*it;
}

}  // namespace

// --- free functions ---------------------------------------------------------

std::string DefaultGroupName(const TokenId& id) { return FormatTokenId(id); }

bool UpdateGroupEntry(const GroupEntry& entry, std::vector<GroupEntry>& groups) {
  GroupEntry* found = FindById(groups, entry.id);
  if (found == nullptr) return false;
  // An entry named 00-00-00-00-09 for that id fills an empty name but does not replace "Everyone";
  // the result is true either way.
  if (found->name.empty() || entry.name != DefaultGroupName(entry.id)) {
    found->name = entry.name;
    found->flag = entry.flag;
  }
  return true;
}

void SortGroupsByName(std::vector<GroupEntry>& groups) {
  // std::string compares its bytes as unsigned values.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const GroupEntry& a, const GroupEntry& b) { return a.name < b.name; });
}

std::vector<uint8_t> EncodeGroupList(const GroupList& list) {
  TlvWriter w;
  for (const GroupEntry& g : list.entries) {
    w.AddBytes(kTagId, g.id.data(), static_cast<uint32_t>(g.id.size()));
    w.AddText(kTagName, g.name);
    if (g.flag != 1) w.AddUint(kTagFlag, g.flag);
  }
  for (const std::string& text : list.texts) w.AddText(kTagText, text);
  w.AddText(kTagEmail, list.email);
  w.AddText(kTagPhone, list.phone);
  w.Wrap(kTagList);
  return std::move(w.Finish().buffer);
}

GroupList DecodeGroupList(const uint8_t* value, size_t length) {
  GroupList list;
  list.present = 1;
  TlvReader r = TlvReader::Over(value, length);
  if (!r.FindFirst(kTagList) || !r.Descend()) return list;

  // As in DecodeTokenConfig, each round starts on an id record, and the inner loop runs to the
  // next id or to the end. An id of the wrong length ends the entries, but the texts below are
  // still read.
  bool found = r.FindFirst(kTagId);
  while (found && r.valueLength == static_cast<int32_t>(TokenId{}.size())) {
    GroupEntry g;
    std::copy_n(r.value, g.id.size(), g.id.begin());
    found = false;
    while (r.Next()) {
      if (r.tag == kTagId) {
        found = true;
        break;
      }
      if (r.tag == kTagName) g.name = WholeText(r);
      // The flag is the value's last byte; an empty value is 0.
      if (r.tag == kTagFlag) g.flag = r.valueLength > 0 ? r.value[r.valueLength - 1] : 0;
    }
    list.entries.push_back(std::move(g));
  }

  // The loop above may have moved past the texts already, so the null cursor sends Next back to
  // the first record.
  r.cursor = nullptr;
  while (r.Next())
    if (r.tag == kTagText) list.texts.push_back(WholeText(r));
  if (r.FindFirst(kTagEmail)) list.email = WholeText(r);
  if (r.FindFirst(kTagPhone)) list.phone = WholeText(r);
  return list;
}

// --- TokenCard ----------------------------------------------------------------

GroupList TokenCard::ReadGroupList(bool second) {
  // A failure of any kind gives an empty list with present = 0; LoadGroupList reports it instead,
  // except for a missing object.
  std::vector<uint8_t> value;
  if (GetData(second ? kTagGroupList2 : kTagGroupList1, value) != kTokenOk) return GroupList{};
  return DecodeGroupList(value.data(), value.size());
}

TokenResult TokenCard::LoadGroupList(bool second, GroupList& list) {
  list = GroupList{};
  std::vector<uint8_t> value;
  const TokenResult r = GetData(second ? kTagGroupList2 : kTagGroupList1, value);
  if (r == kTokenNotFound) return kTokenOk;
  if (r != kTokenOk) return r;
  list = DecodeGroupList(value.data(), value.size());
  return kTokenOk;
}

TokenResult TokenCard::WriteGroupList(const GroupList& list, bool second, bool checkOnly) {
  const std::vector<uint8_t> record = EncodeGroupList(list);
  if (checkOnly) return record.size() < kGroupListLimit ? kTokenOk : kTokenNoMemory;
  return PutData(second ? kTagGroupList2 : kTagGroupList1, record);
}

// The configuration comes first, the first list only adds ids not yet held, and named entries of
// the second list rename or add. If the configuration holds an id without a name and the first
// list calls it A, the result is unnamed with includeUnnamed and A without it; a second list
// calling it B gives B in both cases. Unreadable sources count as empty.
size_t TokenCard::CollectGroups(std::vector<GroupEntry>& groups, bool includeUnnamed, bool includeSecond) {
  groups.clear();
  // The loop's reference keeps the temporary configuration alive, so its groups can be moved out.
  for (GroupEntry& g : ReadTokenConfig().groups)
    if (includeUnnamed || !g.name.empty()) groups.push_back(std::move(g));

  for (GroupEntry& g : ReadGroupList(false).entries)
    if ((includeUnnamed || !g.name.empty()) && FindById(groups, g.id) == nullptr)
      groups.push_back(std::move(g));

  if (includeSecond) {
    for (GroupEntry& g : ReadGroupList(true).entries)
      if (!g.name.empty() && !UpdateGroupEntry(g, groups)) groups.push_back(std::move(g));
  }
  SortGroupsByName(groups);
  return groups.size();
}

// Rebuilds the entries of the second list from the edits that differ from the names beneath it.
// Edits of groups the token lacks are dropped, and of two differing edits with one id the first
// counts.
TokenResult TokenCard::UpdateGroupNames(const std::vector<GroupEntry>& edited) {
  // The list also holds the holder's contact texts: rewrite it only when it
  // was read (or is absent).
  GroupList second;
  TokenResult r = LoadGroupList(true, second);
  if (r != kTokenOk) return r;
  second.entries.clear();
  // The groups named now come from the configuration and the first list: an
  // unreadable one would drop the edits of its groups.
  {
    TokenConfig config;
    GroupList first;
    if ((r = LoadTokenConfig(config)) != kTokenOk || (r = LoadGroupList(false, first)) != kTokenOk)
      return r;
  }
  std::vector<GroupEntry> current;
  // The second list stays out: compared with it, a rename already stored there would look
  // unchanged and be lost from the rewritten list.
  CollectGroups(current, true, false);
  for (const GroupEntry& e : edited) {
    const GroupEntry* known = FindById(current, e.id);
    if (known == nullptr || (known->name == e.name && known->flag == e.flag)) continue;
    if (FindById(second.entries, e.id) == nullptr) second.entries.push_back(e);
  }
  return WriteGroupList(second, true, false);
}

TokenResult TokenCard::ReadMasterRecord(MasterRecordBytes& record) {
  std::vector<uint8_t> value;
  const TokenResult r = GetData(kTagMasterRecord, value);
  if (r != kTokenOk) return r;
  TlvReader reader = TlvReader::Over(value);
  // Only a value of exactly kMasterRecordSize bytes is taken; otherwise record stays as it was.
  if (!reader.FindFirst(kTagMasterContainer) || !reader.Descend() || !reader.FindFirst(kTagMasterKeys) ||
      reader.valueLength != static_cast<int32_t>(kMasterRecordSize))
    return kTokenDataNotFound;
  std::copy_n(reader.value, kMasterRecordSize, record.begin());
  return kTokenOk;
}

TokenResult TokenCard::WriteMasterRecord(const MasterRecordBytes& record) {
  TlvWriter w(static_cast<uint32_t>(kMasterRecordSize + 8));
  w.AddBytes(kTagMasterKeys, record.data(), static_cast<uint32_t>(record.size()));
  w.Wrap(kTagMasterContainer);
  return PutData(kTagMasterRecord, w.Finish().buffer);
}

}  // namespace Norvane
