// The simulated server's side of remote management (sim_relay.h).
#include <algorithm>
#include <chrono>

#include "testing/server-sim/server_sim.h"

namespace Norvane::testing {
namespace {

// Couples two callers that block on each other: SimManagementExchange serves the token side and
// SimTokenRelay the Master. The token side first posts an offer in relay.waiting, which the Master
// collects. After that, commands and messages travel through the toToken queue and answers come
// back through toMaster. All of this sits in SimRelay under one mutex, and relay.changed is
// signalled when one side has something for the other.
constexpr uint32_t kUnknown = 2;
constexpr uint32_t kNotReady = 18;
constexpr uint32_t kTimedOut = 1460;
constexpr uint8_t kContinue = 255;
constexpr uint8_t kNothing = 2;
constexpr uint8_t kMasterSilent = 254;
constexpr size_t kIdSize = 5;

using Id = std::array<uint8_t, kIdSize>;

uint64_t Number(std::span<const uint8_t> value) {
  uint64_t n = 0;
  for (uint8_t b : value) n = n << 8 | b;
  return n;
}

// A field of the wrong length counts as missing, so the callers go on to their other request
// forms.
bool IdField(std::span<const uint8_t> fields, uint32_t tag, Id& out) {
  SimField f;
  if (!FindSimField(fields, tag, f) || f.value.size() != kIdSize) return false;
  std::copy(f.value.begin(), f.value.end(), out.begin());
  return true;
}

std::chrono::milliseconds Ms(uint32_t ms) { return std::chrono::milliseconds(ms); }

// Hands the token side the Master's next word.
void AnswerWithWord(SimRelay& relay, std::unique_lock<std::mutex>& lock, uint32_t limitMs, bool pairing,
                    SimReply& reply) {
  // The wait releases the mutex, without which the Master's call could not queue a word. The
  // predicate also returns at once if a word is already there.
  if (!relay.changed.wait_for(lock, Ms(limitMs), [&] { return !relay.toToken.empty(); })) {
    if (pairing) {
      // Withdraws the offer, so a Master that arrives later does not pair with a token that has
      // given up. A timeout in mid-session is reported in field 34 instead, with the status
      // untouched.
      relay.waiting.reset();
      reply.status = kNotReady;
    } else {
      reply.fields.Uint(34, kMasterSilent);
    }
    return;
  }
  SimRelayWord word = std::move(relay.toToken.front());
  relay.toToken.pop_front();
  if (word.message) {
    reply.fields.Text(33, word.message->first).Uint(34, word.message->second);
  } else {
    reply.fields.Bytes(32, word.command).Uint(34, kContinue);
  }
}

}  // namespace

std::shared_ptr<SimRelay> MakeSimRelay() { return std::make_shared<SimRelay>(); }

void SimManagementExchange(SimContext& context, std::span<const uint8_t> request, SimReply& reply) {
  const std::span<const uint8_t> fields = SimMessageFields(request);
  SimRelay& relay = context.server.Relay();
  Id own{};
  // A token id in field 8 opens a new exchange; without one, the call continues an exchange.
  if (IdField(fields, 8, own)) {
    SimRelay::Waiting waiting{.tokenId = own};
    SimField f;
    if (FindSimField(fields, 5, f)) waiting.proof.assign(f.value.begin(), f.value.end());
    if (FindSimField(fields, 4, f)) {
      if (f.value.size() != 6) {
        reply.status = 87;
        return;
      }
      SimItemId id{};
      std::copy(f.value.begin(), f.value.end(), id.begin());
      SimItems& items = context.server.Items();
      // Released at the end of this block, before relay.mutex is taken, so the two locks are not
      // nested.
      std::lock_guard itemsLock(items.mutex);
      const auto stored = items.policies.find(id);
      if (stored != items.policies.end() && !stored->second.sealed.empty()) {
        waiting.policy = stored->second.sealed;
        // The Master gets the sealed policy with its six-byte id appended: 40 sealed bytes make
        // 46.
        waiting.policy.insert(waiting.policy.end(), id.begin(), id.end());
      }
    }
    std::unique_lock lock(relay.mutex);
    relay.proofs.push_back(waiting.proof);
    // A pending change is considered only if no policy was named. A named policy that is not
    // stored ends in kNothing.
    if (waiting.policy.empty() && !FindSimField(fields, 4, f)) {
      const auto pending = relay.pendingChanges.find(own);
      if (pending != relay.pendingChanges.end()) {
        waiting.policy = pending->second;
        waiting.pending = true;
      }
    }
    if (waiting.policy.empty()) {
      reply.fields.Text(33, "Nothing is waiting for this token.").Uint(34, kNothing);
      return;
    }
    // Drops words and answers left from an earlier exchange, which the new one would otherwise
    // take for its own.
    relay.toToken.clear();
    relay.toMaster.reset();
    relay.waiting = std::move(waiting);
    reply.fields.Uint(34, kContinue);
    relay.changed.notify_all();
    return;
  }
  SimField result;
  if (!FindSimField(fields, 7, result)) {
    reply.status = 87;
    return;
  }
  std::unique_lock lock(relay.mutex);
  SimField answer;
  // No answer yet means the token side is waiting for its first word, which gets the pairing limit
  // instead of the step limit.
  if (!FindSimField(fields, 6, answer)) {
    AnswerWithWord(relay, lock, relay.pairingLimitMs, true, reply);
    return;
  }
  relay.answers.emplace_back(answer.value.begin(), answer.value.end());
  // The result passes through 32 bits to a signed value: FF FF FF FF is stored as -1, and
  // SimTokenRelay casts it back to 4294967295.
  relay.toMaster.emplace(std::vector<uint8_t>(answer.value.begin(), answer.value.end()),
                         static_cast<int32_t>(static_cast<uint32_t>(Number(result.value))));
  // Wakes the Master's call, which is waiting for this answer, before this one starts waiting for
  // the next word.
  relay.changed.notify_all();
  AnswerWithWord(relay, lock, relay.stepLimitMs, false, reply);
}

void SimTokenRelay(SimContext& context, std::span<const uint8_t> request, SimReply& reply) {
  const std::span<const uint8_t> fields = SimMessageFields(request);
  SimRelay& relay = context.server.Relay();
  std::unique_lock lock(relay.mutex);
  Id id{};
  // A key record lookup stands apart from any exchange and does not touch its state.
  if (IdField(fields, 7, id)) {
    const auto found = relay.keyRecords.find(id);
    if (found == relay.keyRecords.end()) {
      reply.status = kUnknown;
      return;
    }
    reply.fields.Bytes(32, found->second);
    return;
  }
  SimField command, text, code;
  if (FindSimField(fields, 4, command)) {
    // Removes an answer that came after an earlier command had timed out, so the wait below ends
    // on an answer to this command.
    relay.toMaster.reset();
    relay.commands.emplace_back(command.value.begin(), command.value.end());
    relay.toToken.push_back({.command = relay.commands.back()});
    relay.changed.notify_all();
    if (!relay.changed.wait_for(lock, Ms(relay.stepLimitMs), [&] { return relay.toMaster.has_value(); })) {
      reply.status = kTimedOut;
      return;
    }
    reply.fields.Bytes(35, relay.toMaster->first).Uint(36, static_cast<uint32_t>(relay.toMaster->second));
    relay.toMaster.reset();
    return;
  }
  if (FindSimField(fields, 5, text) && FindSimField(fields, 6, code)) {
    const std::string t(text.value.begin(), text.value.end());
    const auto c = static_cast<uint8_t>(Number(code.value));
    relay.messages.emplace_back(t, c);
    relay.toToken.push_back({.message = std::make_pair(t, c)});
    // A message expects no answer, so the Master's call returns without waiting.
    relay.changed.notify_all();
    return;
  }
  SimField accept;
  const bool acceptPending = FindSimField(fields, 8, accept) && Number(accept.value) == 1;
  // A pending change is handed over only when field 8 is 1. Otherwise the offer stays in place and
  // the Master can ask again.
  if (!relay.waiting || (relay.waiting->pending && !acceptPending)) {
    reply.status = kNotReady;
    return;
  }
  reply.fields.Bytes(32, relay.waiting->policy);
  if (!relay.waiting->proof.empty()) reply.fields.Bytes(34, relay.waiting->proof);
  reply.fields.Bytes(35, relay.waiting->tokenId);
  // Collecting a pending change uses it up. This comes before the reset, which destroys the
  // tokenId used as the key.
  if (relay.waiting->pending) relay.pendingChanges.erase(relay.waiting->tokenId);
  relay.waiting.reset();
}

}  // namespace Norvane::testing
