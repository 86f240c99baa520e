// The simulated server's remote management: it pairs one token-side
// session (MSG_MANAGEMENT_EXCHANGE) with one Master-side session
// (MSG_TOKEN_RELAY) and passes commands, answers and the closing message
// between them. One pairing at a time per simulator.
//
//   token  {8 own id, 9 master id, 4 policy id?, 5 proof?}
//            -> state 255 when a policy (stored under that id) or pending
//               changes for the token wait, else state 2 with a text
//   token  {7 result, 6 answer?} -> the Master's next word: {32 command,
//            34 255}, or its message {33 text, 34 code}; status 18 when no
//            Master took the token within pairingLimitMs, state 254 when
//            the Master fell silent for stepLimitMs
//   Master {8 1?}   -> {32 sealed policy and its id, 34 proof, 35 token id},
//            status 18 while no token waits (pending changes only with 8)
//   Master {4 command} -> {35 answer, 36 result}; status 1460 when the
//            token side fell silent for stepLimitMs
//   Master {5 text, 6 code} -> status; ends the pairing
//   Master {7 id}   -> {32 its key records}, status 2 when unknown
#pragma once
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Norvane::testing {

// A word from the Master for the token side: a command, or the closing
// message (text and code).
struct SimRelayWord {
  std::vector<uint8_t> command{};
  std::optional<std::pair<std::string, uint8_t>> message{};
};

struct SimRelay {
  mutable std::mutex mutex;
  std::condition_variable changed{};
  uint32_t pairingLimitMs = 5000;
  uint32_t stepLimitMs = 10000;
  // Key records answered for a relayed id (106 or 3445 bytes, or any).
  std::map<std::array<uint8_t, 5>, std::vector<uint8_t>> keyRecords{};
  // Sealed policy and its 6-byte id waiting for a token, by token id.
  std::map<std::array<uint8_t, 5>, std::vector<uint8_t>> pendingChanges{};

  // The pairing.
  struct Waiting {
    std::array<uint8_t, 5> tokenId{};
    std::vector<uint8_t> policy{};  // sealed, then the 6-byte id
    std::vector<uint8_t> proof{};
    bool pending = false;
  };
  std::optional<Waiting> waiting{};  // announced, not yet taken by a Master
  std::deque<SimRelayWord> toToken{};
  std::optional<std::pair<std::vector<uint8_t>, int32_t>> toMaster{};  // answer and result

  // Seen by the tests.
  std::vector<std::vector<uint8_t>> commands{};  // relayed to the token side
  std::vector<std::vector<uint8_t>> answers{};   // the token side's answers
  std::vector<std::pair<std::string, uint8_t>> messages{};
  std::vector<std::vector<uint8_t>> proofs{};  // field 5 of each first step
};

std::shared_ptr<SimRelay> MakeSimRelay();

struct SimContext;
struct SimReply;
void SimManagementExchange(SimContext& context, std::span<const uint8_t> request, SimReply& reply);
void SimTokenRelay(SimContext& context, std::span<const uint8_t> request, SimReply& reply);

}  // namespace Norvane::testing
