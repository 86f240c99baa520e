// The simulated server's side of saving management items.
#include "testing/server-sim/server_sim.h"

namespace Norvane::testing {
namespace {

constexpr uint32_t kUnknown = 2;
constexpr uint8_t kPolicyByte = 0x03;

}  // namespace

std::shared_ptr<SimSavedItems> MakeSimSavedItems() { return std::make_shared<SimSavedItems>(); }

void SimSaveItem(SimContext& context, std::span<const uint8_t> request, SimReply& reply) {
  const std::span<const uint8_t> fields = SimMessageFields(request);
  SimField id;
  // The id in field 4 must be 5 or 6 bytes long. Any other length, or no such field, ends here
  // with status 87 before anything is recorded.
  if (!FindSimField(fields, 4, id) || (id.value.size() != 5 && id.value.size() != 6)) {
    reply.status = 87;
    return;
  }
  // Only a 5-byte id starting with 0x81 or 0x82 has to be known already; other ids pass without a
  // lookup. The logins lock ends with this block, so it is never held together with the items lock
  // taken below.
  if (id.value.size() == 5 && (id.value[0] == 0x81 || id.value[0] == 0x82)) {
    SimId group{};
    std::copy(id.value.begin(), id.value.end(), group.begin());
    SimLogins& logins = context.server.Logins();
    std::lock_guard lock(logins.mutex);
    if (logins.identities.count(group) == 0) {
      reply.status = kUnknown;
      return;
    }
  }
  SimSavedItems& items = context.server.SavedItems();
  std::lock_guard lock(items.mutex);
  items.saves.emplace_back(fields.begin(), fields.end());
  const std::array<uint8_t, 6> newPolicy{kPolicyByte, 0, 0, 0, 0, 0};
  // This form of std::equal compares lengths too, so a 5-byte id never matches. The id 03 00 00 00
  // 00 00 asks for a number: with nextPolicyNumber at 7, field 32 returns 03 00 00 00 00 07 and
  // the counter moves to 8.
  if (std::equal(id.value.begin(), id.value.end(), newPolicy.begin(), newPolicy.end())) {
    std::array<uint8_t, 6> assigned = newPolicy;
    assigned[5] = items.nextPolicyNumber++;
    reply.fields.Bytes(32, assigned);
  }
}

// The reply is left untouched, so its status stays 0.
void SimUpdateTokenName(SimContext& context, std::span<const uint8_t> request, SimReply&) {
  const std::span<const uint8_t> fields = SimMessageFields(request);
  SimSavedItems& items = context.server.SavedItems();
  std::lock_guard lock(items.mutex);
  items.nameUpdates.emplace_back(fields.begin(), fields.end());
}

void SimRelayKeyRecords(SimContext& context, std::span<const uint8_t> request, SimReply& reply) {
  SimField id;
  // The length check keeps the copy below within the five-byte map key.
  if (!FindSimField(SimMessageFields(request), 7, id) || id.value.size() != 5) {
    reply.status = kUnknown;
    return;
  }
  std::array<uint8_t, 5> key{};
  std::copy(id.value.begin(), id.value.end(), key.begin());
  SimSavedItems& items = context.server.SavedItems();
  std::lock_guard lock(items.mutex);
  const auto found = items.keyRecords.find(key);
  if (found == items.keyRecords.end()) {
    reply.status = kUnknown;
    return;
  }
  // The lock is still held here because found points into the shared map.
  reply.fields.Bytes(32, found->second);
}

}  // namespace Norvane::testing
