// The vault account the simulated server keeps for the session's vault,
// and its label and figures. One account per simulator (the tests use one
// vault at a time); the tests read and change it under the mutex.
//
//   MSG_GET_VAULT_ACCOUNT  {}  -> {32 encrypted id, 33 key set, 34 entry...,
//                                 35 kind}, or status 156 {35 kindOnCreate}
//   MSG_SET_VAULT_ACCOUNT  {3, 4, 5, 6, 7...} -> status; the account is set
//   MSG_VAULT_INFO         {3, 32-36 asked} -> {32 label, 33 description,
//                                 34 capacity, 35 free, 36 identifier}
//   MSG_SET_VAULT_LABEL    {3, 4 label, 5 description} -> status; 5 and
//                                 nothing changed for a session without
//                                 management rights
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Norvane::testing {

struct SimVaultAccount {
  uint64_t encryptedId = 0;
  std::vector<uint8_t> keySet;
  // Raw entry values, as sent or as the test wants them answered.
  std::vector<std::vector<uint8_t>> entries;
  std::optional<uint8_t> kind;  // field 35 left out when none
};

// One MSG_SET_VAULT_ACCOUNT as received.
struct SimVaultUpdate {
  uint64_t previousId = 0;
  uint64_t accountId = 0;
  uint64_t encryptedId = 0;
  std::vector<uint8_t> keySet;
  std::vector<std::vector<uint8_t>> entries;
};

struct SimVaults {
  mutable std::mutex mutex;
  std::optional<SimVaultAccount> account;  // none: status 156
  std::optional<uint8_t> kindOnCreate;     // field 35 of the 156 reply
  std::vector<SimVaultUpdate> updates;
  size_t accountReads = 0;
  std::string label;
  std::string description;
  uint64_t capacity = 0;
  uint64_t freeSpace = 0;
  uint64_t identifier = 0;
  // Label requests as received: field 3, and 4 and 5 when present.
  struct LabelRequest {
    uint64_t accountId = 0;
    std::optional<std::string> label;
    std::optional<std::string> description;
  };
  std::vector<LabelRequest> labelRequests;  // the accepted ones
  // Off: the sessions lack management rights, and every label change
  // (the empty one too) is refused.
  bool managementRights = true;
};

std::shared_ptr<SimVaults> MakeSimVaults();

struct SimContext;
struct SimReply;

void SimGetVaultAccount(SimContext& context, std::span<const uint8_t> request, SimReply& reply);
void SimSetVaultAccount(SimContext& context, std::span<const uint8_t> request, SimReply& reply);
void SimVaultInfo(SimContext& context, std::span<const uint8_t> request, SimReply& reply);
void SimSetVaultLabel(SimContext& context, std::span<const uint8_t> request, SimReply& reply);

}  // namespace Norvane::testing
