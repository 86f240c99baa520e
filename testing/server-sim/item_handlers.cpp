// The simulated server's management tree: listings, item codes, stored
// policies and token updates.
#include <algorithm>

#include "testing/server-sim/server_sim.h"

namespace Norvane::testing {
namespace {

// Answers tree listings, code queries, policy saves and token updates from the server's SimItems,
// whose mutex guards the maps and the record of what was asked. Requests are split into tagged
// fields, the id in them selects the entry, and the reply is built by appending fields in order.
// The length and first byte of an id decide its path: six bytes name a policy or a pending one,
// five bytes a node of the tree. Saved policies land in items.policies, where a later SimGetItem
// finds them.
constexpr uint32_t kNotFound = 2;
constexpr uint32_t kAccessDenied = 5;
constexpr uint8_t kPolicyMarker = 0x03;
constexpr size_t kIdSize = 5;

// Reads big-endian bytes: 05 B4 gives 5 * 256 + 180 = 1460. An empty value gives 0, and beyond
// eight bytes the earliest ones are shifted out.
uint64_t Number(std::span<const uint8_t> value) {
  uint64_t n = 0;
  for (uint8_t b : value) n = n << 8 | b;
  return n;
}

std::string Text(std::span<const uint8_t> value) { return std::string(value.begin(), value.end()); }

// A value that is not five bytes long becomes the all-zero id, which callers then look up like any
// other.
SimId IdOf(std::span<const uint8_t> value) {
  SimId id{};
  if (value.size() == kIdSize) std::copy(value.begin(), value.end(), id.begin());
  return id;
}

// Whether a listing of id is refused this time.
bool Refused(SimItems& items, const SimId& id) {
  // Needs items.mutex held, since it counts down. A count of 2 refuses two listings of this id and
  // lets the third through.
  auto it = items.refusals.find(id);
  if (it == items.refusals.end() || it->second == 0) return false;
  --it->second;
  return true;
}

// Runs under the caller's lock and copies without a length check, so idBytes must already be known
// to hold six bytes.
void AnswerPolicy(SimItems& items, std::span<const uint8_t> idBytes, SimReply& reply) {
  SimItemId id{};
  std::copy(idBytes.begin(), idBytes.end(), id.begin());
  auto it = items.policies.find(id);
  if (it == items.policies.end()) {
    reply.status = kNotFound;
    return;
  }
  reply.fields.Text(33, it->second.name).Bytes(37, it->second.sealed);
}

}  // namespace

std::shared_ptr<SimItems> MakeSimItems() { return std::make_shared<SimItems>(); }

void SimListVaults(SimContext& context, std::span<const uint8_t> request, SimReply& reply) {
  SimItems& items = context.server.Items();
  SimField f;
  const std::span<const uint8_t> fields = SimMessageFields(request);
  // A request without field 4 lists what is stored under the all-zero id.
  const SimId id = FindSimField(fields, 4, f) ? IdOf(f.value) : SimId{};
  std::lock_guard lock(items.mutex);
  if (Refused(items, id)) {
    reply.status = kAccessDenied;
    return;
  }
  for (const SimVaultEntry& v : items.vaults[id]) {
    reply.fields.Uint(32, v.number).Text(33, v.detail).Text(34, v.name).Text(35, v.text).Uint(36, v.value);
    reply.fields.Uint(37, v.kind).Uint(38, v.shared ? 1 : 0);
  }
}

void SimGetItem(SimContext& context, std::span<const uint8_t> request, SimReply& reply) {
  SimItems& items = context.server.Items();
  const std::span<const uint8_t> fields = SimMessageFields(request);
  SimField f;
  if (!FindSimField(fields, 4, f)) {
    reply.status = 87;
    return;
  }
  std::lock_guard lock(items.mutex);
  // A policy, or the policy pending for a token (00 and its id).
  if (f.value.size() == 6 && (f.value[0] == kPolicyMarker || f.value[0] == 0))
    return AnswerPolicy(items, f.value, reply);
  const SimId parent = IdOf(f.value);
  SimField option;
  // Recorded before the refusal check, so refused listings are logged too; 0 stands for an option
  // that was not sent.
  items.listOptions.push_back(FindSimField(fields, 5, option) ? Number(option.value) : 0);
  if (Refused(items, parent)) {
    reply.status = kAccessDenied;
    return;
  }
  for (const SimChild& c : items.children[parent]) {
    reply.fields.Bytes(32, c.id).Text(33, c.name).Uint(34, c.blocked ? 1 : 0);
    // Fields 35 and 36 may repeat or be absent, so they belong to a child by position, between its
    // field 34 and its field 38.
    for (const auto& d : c.duplicates) reply.fields.Bytes(35, d);
    for (uint64_t p : c.pending) reply.fields.Uint(36, p);
    reply.fields.Text(38, c.email).Text(39, c.telephone);
  }
}

void SimQueryCode(SimContext& context, std::span<const uint8_t> request, SimReply& reply) {
  SimItems& items = context.server.Items();
  const std::span<const uint8_t> fields = SimMessageFields(request);
  SimField code, query;
  const bool haveCode = FindSimField(fields, 4, code);
  std::lock_guard lock(items.mutex);
  // 0xFF records that no field 5 came; otherwise the low byte of its number is kept.
  items.queryBytes.push_back(FindSimField(fields, 5, query) ? static_cast<uint8_t>(Number(query.value)) : 0xFF);
  // A missing code takes the same path as an unknown one and ends in kNotFound.
  auto it = haveCode ? items.codes.find(Number(code.value)) : items.codes.end();
  if (it == items.codes.end()) {
    reply.status = kNotFound;
    return;
  }
  for (const SimId& id : it->second.ids) reply.fields.Bytes(32, id);
  if (!it->second.server.empty()) reply.fields.Text(33, it->second.server);
  reply.fields.Uint(34, it->second.kind).Uint(35, it->second.flag);
}

void SimSavePolicy(SimContext& context, std::span<const uint8_t> request, SimReply& reply) {
  SimItems& items = context.server.Items();
  SimSave save;
  const std::span<const uint8_t> fields = SimMessageFields(request);
  size_t pos = 0;
  // Walks the records in order instead of searching by tag, because tags 7 and 9 can repeat and
  // each value must be kept. For the other tags the last value wins.
  for (SimField f; ReadSimRecord(fields, pos, f);) {
    const std::vector<uint8_t> v(f.value.begin(), f.value.end());
    switch (f.tag) {
      case 4: save.id = v; break;
      case 5: save.name = Text(f.value); break;
      case 6: save.blocked = Number(f.value); break;
      case 7: save.duplicates.push_back(v); break;
      case 8: save.sealed = v; break;
      case 9: save.groups.push_back(v); break;
      case 10: save.email = Text(f.value); break;
      case 11: save.telephone = Text(f.value); break;
      default: break;
    }
  }
  if (save.id.size() == kIdSize && (save.id[0] == 0x81 || save.id[0] == 0x82)) {
    // A token group the server has not registered.
    SimLogins& logins = context.server.Logins();
    // This lock ends with the block, before items.mutex is taken, so the two mutexes are not held
    // together here.
    std::lock_guard lock(logins.mutex);
    if (logins.identities.count(IdOf(save.id)) == 0) {
      reply.status = 2;
      return;
    }
  }
  std::lock_guard lock(items.mutex);
  std::vector<uint8_t> newId = save.id;
  if (save.id.size() == 6 && save.id[0] == kPolicyMarker) {
    SimItemId id{};
    std::copy(save.id.begin(), save.id.end(), id.begin());
    // An id that is zero after the marker asks for a new policy. With nextPolicySerial at 7, 03 00
    // 00 00 00 00 becomes 03 00 00 00 00 07 and the next serial is 8.
    if (std::all_of(id.begin() + 1, id.end(), [](uint8_t b) { return b == 0; })) id[5] = items.nextPolicySerial++;
    SimStoredPolicy& stored = items.policies[id];
    // Fields that were not sent keep their stored value, so a save can rename a policy without
    // resending its sealed bytes.
    if (save.name) stored.name = *save.name;
    if (save.sealed) stored.sealed = *save.sealed;
    newId.assign(id.begin(), id.end());
  } else if (save.id.size() == kIdSize) {
    // A five-byte id is answered in six bytes with a leading 00, the form SimGetItem takes for a
    // token's pending policy.
    newId.insert(newId.begin(), 0);
  }
  reply.fields.Bytes(32, newId);
  // Moved last, as save is read up to here. The record keeps the id as it was sent, not the one
  // assigned above.
  items.saves.push_back(std::move(save));
}

void SimUpdateToken(SimContext& context, std::span<const uint8_t> request, SimReply& reply) {
  SimItems& items = context.server.Items();
  SimTokenUpdate update;
  const std::span<const uint8_t> fields = SimMessageFields(request);
  size_t pos = 0;
  for (SimField f; ReadSimRecord(fields, pos, f);) {
    if (f.tag == 4) update.id = Number(f.value);
    else update.fields[f.tag].assign(f.value.begin(), f.value.end());
  }
  std::lock_guard lock(items.mutex);
  items.updates.push_back(std::move(update));
  // The reply lists the preset entries whatever the update contained.
  for (const SimUpdateEntry& e : items.updateEntries) reply.fields.Uint(32, e.number).Text(33, e.first).Text(34, e.second);
}

}  // namespace Norvane::testing
