// The histories the simulated server keeps: vault accesses with the names
// of the tokens, the actions of each vault session, and the management
// log. The tests fill them (long enough to reach the client's caps) and
// read the requests under the mutex.
//
//   MSG_ACCESS_HISTORY {}             -> every access, then the name list
//                      {4 token id}   -> the accesses of that token
//                      {5 group id}   -> the accesses through that group
//                      {6 session id} -> that session's actions
//   MSG_MANAGEMENT_LOG {}             -> every log entry
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace Norvane::testing {

struct SimAccess {
  uint64_t time = 0;
  std::vector<uint8_t> tokenId;  // sent as it stands (any length)
  std::vector<uint8_t> groupId;  // matched by {5}
  std::string clientVersion;
  uint8_t privilege = '1';
  std::string vaultName;  // left out when empty
  std::string clientIp;   // left out when empty
  uint64_t sessionId = 0;
  uint64_t vaultNumber = 0;
};

struct SimSessionAction {
  uint32_t code = 0;
  std::string path;  // as the vault code stores it (encrypted components)
  uint64_t time = 0;
};

struct SimLogEntry {
  uint64_t time = 0;
  std::vector<uint8_t> policyId;  // sent as it stands
  std::string name;
  std::vector<uint8_t> tokenId;   // sent as it stands
  std::string connectingIp;
};

struct SimHistories {
  mutable std::mutex mutex;
  std::vector<SimAccess> accesses;
  // The name list after the accesses: (id bytes, name) pairs in order.
  std::vector<std::pair<std::vector<uint8_t>, std::string>> names;
  std::map<uint64_t, std::vector<SimSessionAction>> sessions;
  std::vector<SimLogEntry> log;
  // The fields of each MSG_ACCESS_HISTORY request as received.
  std::vector<std::vector<uint8_t>> requests;
};

std::shared_ptr<SimHistories> MakeSimHistories();

struct SimContext;
struct SimReply;

void SimAccessHistory(SimContext& context, std::span<const uint8_t> request, SimReply& reply);
void SimManagementLog(SimContext& context, std::span<const uint8_t> request, SimReply& reply);

}  // namespace Norvane::testing
