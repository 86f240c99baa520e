// The simulated server's access history, session history and management
// log messages.
#include "testing/server-sim/server_sim.h"

namespace Norvane::testing {
namespace {

// Serves accesses, session actions and log entries out of the server's SimHistories, holding its
// mutex during the lookup. An access history request is first stored in h.requests, then goes one
// of two ways: a session number in field 6 returns that session's actions, otherwise the accesses
// pass through optional token and group filters and the id-to-name list follows. The management
// log ignores its request and returns the log in stored order.
uint64_t Number(std::span<const uint8_t> value) {
  uint64_t n = 0;
  for (uint8_t b : value) n = n << 8 | b;
  return n;
}

// The four-iterator form also compares lengths, so an id that is a mere prefix does not match.
bool Same(std::span<const uint8_t> a, const std::vector<uint8_t>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

void WriteAccess(SimFields& f, const SimAccess& a) {
  f.Uint(32, a.time).Bytes(33, a.tokenId).Text(34, a.clientVersion).Uint(35, a.privilege);
  if (!a.vaultName.empty()) f.Text(36, a.vaultName);
  if (!a.clientIp.empty()) f.Text(39, a.clientIp);
  f.Uint(40, a.sessionId).Uint(44, a.vaultNumber);
}

}  // namespace

std::shared_ptr<SimHistories> MakeSimHistories() { return std::make_shared<SimHistories>(); }

void SimAccessHistory(SimContext& context, std::span<const uint8_t> request, SimReply& reply) {
  SimHistories& h = context.server.Histories();
  const std::span<const uint8_t> fields = SimMessageFields(request);
  std::lock_guard lock(h.mutex);
  h.requests.emplace_back(fields.begin(), fields.end());
  SimField f;
  if (FindSimField(fields, 6, f)) {
    const auto found = h.sessions.find(Number(f.value));
    // An unknown session adds no fields and leaves the status untouched.
    if (found == h.sessions.end()) return;
    for (const SimSessionAction& a : found->second) reply.fields.Uint(41, a.code).Text(42, a.path).Uint(43, a.time);
    return;
  }
  SimField token, group;
  const bool byToken = FindSimField(fields, 4, token);
  const bool byGroup = FindSimField(fields, 5, group);
  for (const SimAccess& a : h.accesses) {
    // A filter that was not sent passes everything; when both are sent, an access must match both.
    if (byToken && !Same(token.value, a.tokenId)) continue;
    if (byGroup && !Same(group.value, a.groupId)) continue;
    WriteAccess(reply.fields, a);
  }
  for (const auto& [id, name] : h.names) reply.fields.Bytes(37, id).Text(38, name);
}

void SimManagementLog(SimContext& context, std::span<const uint8_t>, SimReply& reply) {
  SimHistories& h = context.server.Histories();
  std::lock_guard lock(h.mutex);
  for (const SimLogEntry& e : h.log)
    reply.fields.Uint(36, e.time).Bytes(32, e.policyId).Text(33, e.name).Bytes(34, e.tokenId).Text(35, e.connectingIp);
}

}  // namespace Norvane::testing
