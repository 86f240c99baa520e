// The simulator's soft tokens: registered with the enrolment key's private
// half (setting "sim.server.soft_token_enrolment_private_key", 48 bytes),
// each with its current key and login counter, moved on one step by every
// login. Shared by all connections of one ServerSim; safe across its
// worker threads.
//
//   register   67{4: E_K(counter LE, 12 zero bytes) || client key, 6 account, 10 TokenId}
//              K = SHA-256(ECDH secret); the twelve zero bytes prove K.
//   challenge  65{4 TokenId, 5 counter} -> 32: 97{2: E_K(X), 3: Y}
//              (a dropped token: its status and 33: 1)
//   response   66{4: 98{4 R2, 5 R1, 6 E_X(Y)}, [6 E_R1'(V), 5 code]}
//              -> 32: 99{7: E_R1'(R2)}, R1' = D_K(R1); the key becomes X,
//              the counter rises, and the channel is keyed with receive
//              key SHA-256(X || R1') and send key R1' (the client's view).
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret_buffer.h"

namespace Norvane::testing {

inline constexpr std::string_view kSimEnrolmentPrivateKeySetting = "sim.server.soft_token_enrolment_private_key";

// Statuses of the simulator's soft-token answers.
inline constexpr uint32_t kSimSoftUnknown = 2;         // no such soft token
inline constexpr uint32_t kSimSoftBadEnrolment = 13;   // the enrolment block does not open
inline constexpr uint32_t kSimSoftBadCounter = 1355;   // the counter is not the server's
inline constexpr uint32_t kSimSoftBadProof = 1326;     // response or session value does not check

using SimTokenId = std::array<uint8_t, 5>;

// What a test may see of one soft token.
struct SimSoftTokenState {
  std::string account;
  uint32_t counter = 0;         // the counter the next challenge must carry
  uint32_t registeredCounter = 0;
  uint32_t logins = 0;          // confirmed responses
  uint32_t dropStatus = 0;      // non-zero: dropped
  std::string lastSessionCode;  // of the last confirmed response
  bool lastSessionValueChecked = false;
};

class SimSoftTokens {
 public:
  bool Find(const SimTokenId& id, SimSoftTokenState& out) const;
  // The next challenges for the token fail with status and the delete flag.
  void Drop(const SimTokenId& id, uint32_t status);

  // The handlers' side; status 0 or one of the kSimSoft* codes.
  uint32_t Register(std::span<const uint8_t> enrolment, std::string_view account, const SimTokenId& id);
  uint32_t Challenge(size_t connection, const SimTokenId& id, uint32_t counter, std::vector<uint8_t>& record,
                     bool& dropped);
  bool HasChallenge(size_t connection) const;
  // The token a connection's open challenge is for.
  bool PendingToken(size_t connection, SimTokenId& id) const;
  uint32_t Respond(size_t connection, std::span<const uint8_t> response, std::span<const uint8_t> sessionValue,
                   std::string_view sessionCode, std::vector<uint8_t>& record, SecretBuffer& clientReceiveKey,
                   SecretBuffer& clientSendKey);

 private:
  struct Token {
    SimSoftTokenState state;
    SecretBuffer key;
  };
  struct Pending {
    SimTokenId id{};
    SecretBuffer nextKey;
    SecretBuffer serverValue;
  };
  mutable std::mutex mutex_;
  std::map<SimTokenId, Token> tokens_;
  std::map<size_t, Pending> pending_;  // by connection
};

}  // namespace Norvane::testing
