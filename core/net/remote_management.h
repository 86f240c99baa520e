// Remote management: a Master changes a token plugged into another
// computer. Both sides talk only to the server, which pairs them: the
// token's side sends MSG_MANAGEMENT_EXCHANGE and runs the commands that come
// back; the Master's side sends MSG_TOKEN_RELAY to learn which token waits
// with which policy and to pass that token's commands through. The
// operations run on NrvConnection (nrv_connection.h); this header holds
// their plain records and the relay function.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/net/vault_items.h"
#include "core/token/card/token_result.h"
#include "core/token/codec/token_id.h"
#include "platform/secret_buffer.h"

namespace Norvane {

class NrvConnection;

// State byte of an exchange reply: continue (run the command, if any);
// anything else ends the exchange, 0 with success.
inline constexpr uint8_t kExchangeContinue = 255;
inline constexpr uint8_t kExchangeApplied = 0;

// Code of a message relayed to the waiting token's user.
inline constexpr uint8_t kRelayApplied = 0;
inline constexpr uint8_t kRelayPassPhraseNeeded = 1;
inline constexpr uint8_t kRelayRefused = 2;

// The token's side of one MSG_MANAGEMENT_EXCHANGE: each field only when set.
struct ExchangeRequest {
  std::optional<ItemId> policyId{};
  std::optional<std::array<uint8_t, 32>> proof{};  // of the pass phrase
  std::optional<std::vector<uint8_t>> answer{};    // to the last command
  std::optional<int32_t> result{};                 // of the last command
  std::optional<TokenId> ownId{};
  std::optional<TokenId> masterId{};
};

struct ExchangeReply {
  std::vector<uint8_t> command{};  // empty when none
  std::string text{};              // for the token's user
  uint8_t state = kExchangeContinue;
};

// The Master's side of one MSG_TOKEN_RELAY: each field only when set.
struct RelayRequest {
  std::optional<std::vector<uint8_t>> command{};  // for the remote token
  std::optional<std::string> text{};              // for the remote user, with code
  std::optional<uint8_t> code{};
  std::optional<TokenId> recordsOf{};  // whose key records are asked for
  bool acceptPending = false;        // pending changes as well as sealed policies
};

// The reply's fields 32-35 (their meaning depends on the request) and 36.
// Its fields may carry key records and the token's answers: wiped when it goes.
struct RelayReply {
  std::vector<uint8_t> field32{};  // sealed policy and its id; key records
  std::vector<uint8_t> field33{};
  std::vector<uint8_t> field34{};  // the pass-phrase proof the token sent
  std::vector<uint8_t> field35{};  // the waiting token's id; the token's answer
  int32_t result = kTokenPcscFailure;  // the remote token's; -2 when absent
  ~RelayReply() {
    for (std::vector<uint8_t>* field : {&field32, &field33, &field34, &field35}) SecureWipe(*field);
  }
};

// Relays one command to the remote token: the token's result, or -2 when
// the relay failed. At most *replyLength bytes of its answer are copied;
// *replyLength becomes the number copied. Caller holds the session lock.
[[nodiscard]] TokenResult RelayTokenMessage(NrvConnection& connection, const uint8_t* command,
                                            uint32_t commandLength, uint8_t* reply, uint32_t* replyLength);

// The same as a card transport (CardHooks::transport) over the connection;
// -2 without one, and a call without a command (a security-state reset)
// sends nothing and gives -2: the remote token resets when its run ends.
[[nodiscard]] TokenResult RelayTokenApdusCallback(NrvConnection* connection, const uint8_t* command,
                                                  uint32_t commandLength, uint8_t* reply, uint32_t* replyLength);

}  // namespace Norvane
