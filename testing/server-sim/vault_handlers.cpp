// The simulated server's vault account, information and label messages.
#include "testing/server-sim/server_sim.h"

namespace Norvane::testing {
namespace {

constexpr uint32_t kNoAccount = 156;
constexpr uint32_t kAccessDenied = 5;

// Reads the bytes as one big-endian integer: {0x01, 0x2C} gives 1, then 1 << 8 | 0x2C = 300. An
// empty field gives 0, and of more than eight bytes the last eight remain.
uint64_t Number(std::span<const uint8_t> value) {
  uint64_t n = 0;
  for (uint8_t b : value) n = n << 8 | b;
  return n;
}

}  // namespace

std::shared_ptr<SimVaults> MakeSimVaults() { return std::make_shared<SimVaults>(); }

void SimGetVaultAccount(SimContext& context, std::span<const uint8_t>, SimReply& reply) {
  SimVaults& v = context.server.Vaults();
  std::lock_guard lock(v.mutex);
  ++v.accountReads;
  if (!v.account) {
    reply.status = kNoAccount;
    // A reply without an account can still carry the kind, next to the non-zero status.
    if (v.kindOnCreate) reply.fields.Uint(35, *v.kindOnCreate);
    return;
  }
  reply.fields.Uint(32, v.account->encryptedId).Bytes(33, v.account->keySet);
  for (const auto& e : v.account->entries) reply.fields.Bytes(34, e);
  if (v.account->kind) reply.fields.Uint(35, *v.account->kind);
}

void SimSetVaultAccount(SimContext& context, std::span<const uint8_t> request, SimReply&) {
  SimVaults& v = context.server.Vaults();
  SimVaultUpdate u;
  const std::span<const uint8_t> fields = SimMessageFields(request);
  size_t pos = 0;
  // Unknown tags are skipped. Tag 7 may repeat, and each one adds an entry, while a second tag 6
  // replaces the key set.
  for (SimField f; ReadSimRecord(fields, pos, f);) {
    switch (f.tag) {
      case 3: u.previousId = Number(f.value); break;
      case 4: u.accountId = Number(f.value); break;
      case 5: u.encryptedId = Number(f.value); break;
      case 6: u.keySet.assign(f.value.begin(), f.value.end()); break;
      case 7: u.entries.emplace_back(f.value.begin(), f.value.end()); break;
      default: break;
    }
  }
  // Parsing touches only the request and u, so the lock starts here and covers the swap of the
  // account and its record together.
  std::lock_guard lock(v.mutex);
  // The request carries no kind: an existing account keeps its own, and a first one takes
  // kindOnCreate.
  std::optional<uint8_t> kind = v.account ? v.account->kind : v.kindOnCreate;
  v.account = SimVaultAccount{u.encryptedId, u.keySet, u.entries, kind};
  // Moves u away, so it has to follow the line that copies its fields into the account.
  v.updates.push_back(std::move(u));
}

void SimVaultInfo(SimContext& context, std::span<const uint8_t>, SimReply& reply) {
  SimVaults& v = context.server.Vaults();
  std::lock_guard lock(v.mutex);
  reply.fields.Text(32, v.label).Text(33, v.description).Uint(34, v.capacity).Uint(35, v.freeSpace);
  reply.fields.Uint(36, v.identifier).Text(37, "unused").Text(38, "unused").Uint(39, 0x0102030405).Uint(40, 7);
}

void SimSetVaultLabel(SimContext& context, std::span<const uint8_t> request, SimReply& reply) {
  SimVaults& v = context.server.Vaults();
  {
    // This lock ends with its block, before the second one is taken below. A refused request
    // changes nothing and is not recorded.
    std::lock_guard lock(v.mutex);
    if (!v.managementRights) {
      reply.status = kAccessDenied;
      return;
    }
  }
  SimVaults::LabelRequest r;
  const std::span<const uint8_t> fields = SimMessageFields(request);
  size_t pos = 0;
  for (SimField f; ReadSimRecord(fields, pos, f);) {
    if (f.tag == 3) r.accountId = Number(f.value);
    if (f.tag == 4) r.label = std::string(f.value.begin(), f.value.end());
    if (f.tag == 5) r.description = std::string(f.value.begin(), f.value.end());
  }
  std::lock_guard lock(v.mutex);
  // A field left out keeps the stored text, while one sent empty clears it.
  if (r.label) v.label = *r.label;
  if (r.description) v.description = *r.description;
  v.labelRequests.push_back(std::move(r));
}

}  // namespace Norvane::testing
