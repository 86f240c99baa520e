// The management tree the simulated server keeps: children of tokens and
// groups, vault lists, item codes, sealed policies and token updates. One
// tree per simulator; the tests fill and read it under the mutex.
//
//   MSG_LIST_VAULTS  {4 id (absent: none), 5 3} -> one record per vault,
//                    32 number, 33 detail, 34 name, 35 text, 36 value,
//                    37 kind, 38 shared
//   MSG_GET_ITEM     {4 5-byte parent, 5 option} -> one record per child,
//                    32 id, 33 name, 34 blocked, 35 duplicate..., 36
//                    pending, 38 e-mail, 39 telephone
//                    {4 6-byte policy id} -> {33 name, 37 sealed policy},
//                    or status 2; a token's pending policy under 00
//                    and its id the same way
//   MSG_QUERY_CODE   {4 code value, 5 query byte} -> {32 id..., 33 server,
//                    34 kind, 35 flag}, or status 2
//   MSG_SAVE_POLICY  {4 id, 5-11} -> {32 new id}; a policy id 03 00... is
//                    given the next free id; status 2 for a token group
//                    (role 81/82) that has not registered
//   MSG_UPDATE_TOKEN {4 id, 5-10} -> the entries set by the test
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testing/server-sim/sim_logins.h"

namespace Norvane::testing {

using SimItemId = std::array<uint8_t, 6>;

struct SimChild {
  std::vector<uint8_t> id;  // 5 or 6 bytes, or any length a test wants
  std::string name;
  bool blocked = false;
  std::vector<std::vector<uint8_t>> duplicates;  // raw 6-byte entries
  std::vector<uint64_t> pending;                 // one field 36 each
  std::string email;
  std::string telephone;
};

struct SimVaultEntry {
  uint64_t number = 0;
  std::string detail;
  std::string name;
  std::string text;
  uint64_t value = 0;
  uint8_t kind = 0;
  bool shared = false;
};

struct SimItemCode {
  std::vector<SimId> ids;
  std::string server;  // field 33 left out when empty
  uint8_t kind = 0;
  uint8_t flag = 0;
};

struct SimStoredPolicy {
  std::string name;
  std::vector<uint8_t> sealed;
};

// One MSG_SAVE_POLICY as received: the raw id and each field given.
struct SimSave {
  std::vector<uint8_t> id;
  std::optional<std::string> name;
  std::optional<uint64_t> blocked;
  std::vector<std::vector<uint8_t>> duplicates;
  std::optional<std::vector<uint8_t>> sealed;
  std::vector<std::vector<uint8_t>> groups;
  std::optional<std::string> email;
  std::optional<std::string> telephone;
};

// One MSG_UPDATE_TOKEN as received: the fields by tag.
struct SimTokenUpdate {
  uint64_t id = 0;
  std::map<uint32_t, std::vector<uint8_t>> fields;
};

struct SimUpdateEntry {
  uint64_t number = 0;
  std::string first;
  std::string second;
};

struct SimItems {
  mutable std::mutex mutex;
  std::map<SimId, std::vector<SimChild>> children;       // by parent
  std::map<SimId, std::vector<SimVaultEntry>> vaults;    // by listed id; all zero when none was sent
  std::map<uint64_t, SimItemCode> codes;                 // by code value
  std::map<SimItemId, SimStoredPolicy> policies;  // also a token's pending one, 00 and its id
  uint8_t nextPolicySerial = 1;
  std::vector<SimSave> saves;
  std::vector<SimTokenUpdate> updates;
  std::vector<SimUpdateEntry> updateEntries;
  // Listings (children or vaults) of these ids answered with status 5,
  // counted down per refusal.
  std::map<SimId, unsigned> refusals;
  // Seen by the tests.
  std::vector<uint8_t> queryBytes;  // of each MSG_QUERY_CODE
  std::vector<uint64_t> listOptions;  // field 5 of each children listing (0 absent)
};

std::shared_ptr<SimItems> MakeSimItems();

struct SimContext;
struct SimReply;

void SimListVaults(SimContext& context, std::span<const uint8_t> request, SimReply& reply);
void SimGetItem(SimContext& context, std::span<const uint8_t> request, SimReply& reply);
void SimQueryCode(SimContext& context, std::span<const uint8_t> request, SimReply& reply);
void SimSavePolicy(SimContext& context, std::span<const uint8_t> request, SimReply& reply);
void SimUpdateToken(SimContext& context, std::span<const uint8_t> request, SimReply& reply);

}  // namespace Norvane::testing
