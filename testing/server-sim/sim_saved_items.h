// Management items saved to the simulated server: policies get new ids,
// token groups must be registered first, server groups take new names, and
// the key records of a token can be asked for through the relay.
//
//   MSG_SAVE_POLICY  {4 id (5 or 6 bytes), 5-11} -> {32 new id} for a new
//                    policy (03 00 00 00 00 00); status 2 for a token
//                    group (role 81/82) that has not registered
//   MSG_UPDATE_TOKEN {4 id (integer), 8 name}   -> status
//   MSG_TOKEN_RELAY  {7 id}                     -> {32 its key records} or status 2
//
// Answered when a test installs them with ServerSim::SetHandler.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace Norvane::testing {

struct SimSavedItems {
  mutable std::mutex mutex;
  uint8_t nextPolicyNumber = 1;  // the last byte of the next new policy id
  // The fields of each save and name update as received.
  std::vector<std::vector<uint8_t>> saves;
  std::vector<std::vector<uint8_t>> nameUpdates;
  // Key records answered for a relayed id (106 or 3445 bytes, or any).
  std::map<std::array<uint8_t, 5>, std::vector<uint8_t>> keyRecords;
};

std::shared_ptr<SimSavedItems> MakeSimSavedItems();

struct SimContext;
struct SimReply;

void SimSaveItem(SimContext& context, std::span<const uint8_t> request, SimReply& reply);
void SimUpdateTokenName(SimContext& context, std::span<const uint8_t> request, SimReply& reply);
void SimRelayKeyRecords(SimContext& context, std::span<const uint8_t> request, SimReply& reply);

}  // namespace Norvane::testing
