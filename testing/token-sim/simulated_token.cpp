/*
 * Plays the card side of the reader interface: takes APDUs, runs them against a token state and
 * keeps logs of both. Transmit applies at most one APDU fault and passes the bytes to Answer,
 * which either serves waiting reply data or has RunApdu undo chaining, find the handler, apply
 * command faults and log the result. Reply data goes out in pieces through GET RESPONSE, with the
 * final status word held back until the last piece. One non-recursive mutex guards the state;
 * public methods take it, while the private ones expect it to be held.
 */
#include "testing/token-sim/simulated_token.h"

#include <algorithm>

#include "platform/settings.h"
#include "platform/win32_errors.h"

namespace Norvane::TokenSim {
namespace {

constexpr uint8_t kGetResponse = 0xC0;
constexpr uint8_t kChainBit = 0x10;
constexpr size_t kMaxChain = 65535;

// Accepts CLA 00 and 10 only; 10 marks a command part with more to follow.
bool ValidCla(uint8_t cla) { return (cla & ~kChainBit) == 0; }

Bytes StatusBytes(uint16_t s) { return {static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)}; }

// 61xx: xx bytes are waiting, 00 for 256 or more.
Bytes MoreData(size_t left) { return {0x61, static_cast<uint8_t>(left >= 256 ? 0 : left)}; }

// Short APDU without extended lengths; a trailing Le after the data is accepted.
bool ParseApdu(std::span<const uint8_t> apdu, Command& c) {
  if (apdu.size() < 4) return false;
  c.cla = apdu[0], c.ins = apdu[1], c.p1 = apdu[2], c.p2 = apdu[3];
  if (apdu.size() == 4) return true;
  // Five bytes are a header and Le, never an Lc without data.
  if (apdu.size() == 5) {
    c.le = apdu[4];
    return true;
  }
  size_t lc = apdu[4];
  // With more than five bytes the fifth is Lc, and the total must be 5 + Lc, or 6 + Lc with a
  // trailing Le. Lc 05 thus means 10 or 11 bytes. That trailing Le is not stored in `c.le`.
  if (lc == 0 || (apdu.size() != 5 + lc && apdu.size() != 6 + lc)) return false;
  c.data.assign(apdu.begin() + 5, apdu.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
  return true;
}

// The object a GET DATA or PUT DATA names: 5C 03 <tag> first in its data.
std::optional<uint32_t> ObjectTagOf(const Command& c) {
  if (c.data.size() < 5 || c.data[0] != 0x5C || c.data[1] != 3) return std::nullopt;
  // 5C 03 5F C5 08 gives 0x5FC508.
  return uint32_t{c.data[2]} << 16 | uint32_t{c.data[3]} << 8 | c.data[4];
}

// Unset fields match anything. With objectTag set, a command that names no object yields an empty
// optional, which compares unequal and so does not match.
bool FaultMatches(const CommandFault& f, const Command& c) {
  return f.ins == c.ins && (!f.p1 || *f.p1 == c.p1) && (!f.p2 || *f.p2 == c.p2) &&
         (!f.objectTag || ObjectTagOf(c) == f.objectTag);
}

}  // namespace

SimulatedToken::SimulatedToken(TokenProfile profile) : SimulatedToken(TokenState{profile, {}, {}, {}}) {}

SimulatedToken::SimulatedToken(TokenState state) : state_(std::move(state)) {
  // A state handed in may carry a session; a new token starts without one.
  state_.session = {};
  signatureResult_ = settings::ReadBytes(kDeviceSignatureSetting, kDeviceSignatureSize, deviceSignature_);
  if (signatureResult_ != ERROR_SUCCESS) deviceSignature_.Clear();
}

Bytes SimulatedToken::Atr() const {
  std::lock_guard lock(mutex_);
  return AtrOf(state_.profile.atr);
}

// Waiting reply data and half-received chains belong to the session and go with it. Persistent
// state, custom commands, faults and logs stay. The caller holds mutex_.
void SimulatedToken::DropSession() {
  state_.session = {};
  pending_.reset();
  chain_.reset();
}

void SimulatedToken::LogEvent(WireEvent event) { wireLog_.push_back({event, {}, {}}); }

void SimulatedToken::PowerOff() {
  std::lock_guard lock(mutex_);
  DropSession();
  LogEvent(WireEvent::PowerOff);
}

void SimulatedToken::PowerOn() {
  std::lock_guard lock(mutex_);
  DropSession();
  LogEvent(WireEvent::PowerOn);
}

void SimulatedToken::Reset() {
  std::lock_guard lock(mutex_);
  DropSession();
  LogEvent(WireEvent::Reset);
}

// The lock is held for the whole exchange, handlers included, so a handler must work through its
// context and must not call the token's public methods, which would lock again.
CardAnswer SimulatedToken::Transmit(std::span<const uint8_t> apdu) {
  std::lock_guard lock(mutex_);
  WireRecord rec{WireEvent::Apdu, Bytes(apdu.begin(), apdu.end()), {}};

  std::optional<Fault> fired;
  if (!faults_.empty()) {
    Fault& f = faults_.front();
    // Only the front fault is looked at, and APDUs with another INS leave it untouched. With ins
    // CB and skip 2, the third CB fires it. A fault without ins counts GET RESPONSE as well.
    if (!f.ins || (apdu.size() >= 2 && apdu[1] == *f.ins)) {
      if (f.skip > 0) {
        --f.skip;
      } else {
        // Copied before pop_front, which destroys what `f` refers to.
        fired = f;
        faults_.pop_front();
      }
    }
  }

  CardAnswer answer;
  if (fired && fired->kind == FaultKind::Remove) {
    DropSession();
    answer.removed = true;
  } else if (fired && fired->kind == FaultKind::StatusWord) {
    // The APDU never reaches Answer, so waiting reply data and an open chain survive this fault
    // and the reader can go on afterwards.
    answer.reply = StatusBytes(fired->statusWord);
  } else {
    if (fired && fired->kind == FaultKind::Reset) {
      DropSession();
      // Logged here so that the reset precedes the record of its APDU, which is appended at the
      // end.
      LogEvent(WireEvent::Reset);
    }
    answer.reply = Answer(apdu);
    // The command has already run and its effects stay; just the reply bytes are lost. With
    // keepBytes 1, 90 00 becomes 90.
    if (fired && fired->kind == FaultKind::CutReply && answer.reply.size() > fired->keepBytes)
      answer.reply.resize(fired->keepBytes);
  }
  rec.reply = answer.reply;
  wireLog_.push_back(std::move(rec));
  return answer;
}

Bytes SimulatedToken::Answer(std::span<const uint8_t> apdu) {
  // Must come before the reset below, since GET RESPONSE reads the very data that any other
  // command discards. It also bypasses RunApdu, so it shows in the wire log but not in the command
  // log.
  if (apdu.size() >= 4 && ValidCla(apdu[0]) && apdu[1] == kGetResponse) return GetResponse(apdu);
  pending_.reset();
  Reply r = RunApdu(apdu);
  if (r.data.empty()) return StatusBytes(r.sw);
  // Even short data is announced with 61xx first; the handler's own status word is kept in
  // pending_ for the last piece.
  Bytes out = MoreData(r.data.size());
  pending_ = Pending{std::move(r.data), 0, r.sw, std::move(r.wrapPiece), r.wrapOverhead};
  return out;
}

Bytes SimulatedToken::GetResponse(std::span<const uint8_t> apdu) {
  chain_.reset();
  if (apdu.size() > 5) return StatusBytes(sw::kWrongLength);
  if (!pending_) return StatusBytes(sw::kConditionsOfUse);
  Pending& p = *pending_;
  const size_t left = p.data.size() - p.offset;
  // Le 00 asks for 256 bytes (ISO 7816-4); without Le nothing is handed out.
  const size_t le = apdu.size() == 5 ? (apdu[4] == 0 ? 256 : apdu[4]) : 0;
  if (le == 0) return MoreData(left);
  // An Le that leaves no room for data beside the IV is refused, while the data stays waiting.
  if (le <= p.wrapOverhead) return StatusBytes(sw::kWrongLength);
  // With 300 bytes waiting, an overhead of 16 and Le 00, the first call hands out 240 bytes and
  // leaves 60; a second with Le 00 hands out those and ends with the status word.
  const size_t n = std::min(le - p.wrapOverhead, left);
  std::span<const uint8_t> piece(p.data.data() + p.offset, n);
  Bytes out = p.wrapPiece ? p.wrapPiece(piece) : Bytes(piece.begin(), piece.end());
  p.offset += n;
  if (p.offset < p.data.size()) {
    Bytes more = MoreData(p.data.size() - p.offset);
    out.insert(out.end(), more.begin(), more.end());
  } else {
    // The status is copied out first, as `p` refers into pending_ and is gone after the reset.
    Bytes s = StatusBytes(p.sw);
    out.insert(out.end(), s.begin(), s.end());
    pending_.reset();
  }
  return out;
}

// Also entered from within Envelope for the inner command, which thus gets the same chaining,
// fault and log treatment. It neither locks nor touches pending_, so that nesting works.
Reply SimulatedToken::RunApdu(std::span<const uint8_t> apdu) {
  Command c;
  if (!ParseApdu(apdu, c)) {
    chain_.reset();
    return Status(sw::kWrongLength);
  }
  if (!ValidCla(c.cla)) {
    chain_.reset();
    return Status(sw::kClaNotSupported);
  }

  unsigned flags = 0;
  CommandHandler handler;
  bool tableCommand = false;
  // A custom command hides the table's entry for its INS and, with tableCommand false, also skips
  // the AccessGranted check.
  if (auto it = custom_.find(c.ins); it != custom_.end()) {
    flags = it->second.flags;
    handler = it->second.handler;
  } else if (const CommandEntry* e = FindCommand(c.ins)) {
    flags = e->flags;
    handler = e->handler;
    tableCommand = true;
  }
  if (!handler || ((flags & kNeedsApplet) && !state_.session.appletSelected)) {
    chain_.reset();
    return Status(sw::kInsNotSupported);
  }

  if (!(flags & kOwnChaining)) {
    // A command that differs in INS, P1 or P2 abandons the chain begun before it and then runs on
    // its own data.
    if (chain_ && (chain_->ins != c.ins || chain_->p1 != c.p1 || chain_->p2 != c.p2)) chain_.reset();
    if (c.cla & kChainBit) {
      if (!chain_) chain_ = Chain{c.ins, c.p1, c.p2, {}};
      // A total of exactly 65535 bytes is accepted; one more drops the chain. Parts merely stored
      // answer OK and are neither checked for access, nor faulted, nor logged.
      if (chain_->data.size() + c.data.size() > kMaxChain) {
        chain_.reset();
        return Status(sw::kNoMemory);
      }
      chain_->data.insert(chain_->data.end(), c.data.begin(), c.data.end());
      return Status(sw::kOk);
    }
    if (chain_) {
      // The last part has the chain bit clear; earlier data goes in front of its own, so the
      // handler sees one whole command.
      c.data.insert(c.data.begin(), chain_->data.begin(), chain_->data.end());
      chain_.reset();
    }
  }

  CommandContext ctx{state_, deviceSignature_,
                     [this](std::span<const uint8_t> inner) { return RunApdu(inner); }};
  // Tried before the access check, so an injected status also replaces a refusal.
  std::optional<Reply> faulted = CommandFaultBefore(c);
  Reply r = faulted                                       ? std::move(*faulted)
            : tableCommand && !AccessGranted(state_, c) ? Status(sw::kSecurityStatus)
                                                        : handler(ctx, c);
  // Skipped after a before-fault, so one command fires at most one command fault. A refused access
  // does pass through here and can match whenStatus.
  if (!faulted) CommandFaultAfter(c, r);
  // Appended after the handler returns, so an inner command is logged ahead of its envelope. The
  // data logged is whole and not yet wrapped.
  commandLog_.push_back({std::move(c), r.data, r.sw});
  return r;
}

TokenProfile SimulatedToken::Profile() const {
  std::lock_guard lock(mutex_);
  return state_.profile;
}

bool SimulatedToken::AppletSelected() const {
  std::lock_guard lock(mutex_);
  return state_.session.appletSelected;
}

void SimulatedToken::SetCommand(uint8_t ins, unsigned flags, CommandHandler handler) {
  std::lock_guard lock(mutex_);
  custom_[ins] = Custom{flags, std::move(handler)};
}

void SimulatedToken::InjectFault(const Fault& fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(fault);
}

void SimulatedToken::InjectCommandFault(const CommandFault& fault) {
  std::lock_guard lock(mutex_);
  commandFaults_.push_back(fault);
}

void SimulatedToken::ClearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  commandFaults_.clear();
}

size_t SimulatedToken::PendingCommandFaults() const {
  std::lock_guard lock(mutex_);
  return commandFaults_.size();
}

std::optional<Reply> SimulatedToken::CommandFaultBefore(const Command& c) {
  for (auto it = commandFaults_.begin(); it != commandFaults_.end(); ++it) {
    if (it->whenStatus || !FaultMatches(*it, c)) continue;
    // The search ends at the first match even when it only counts down. Two equal faults with skip
    // 1 therefore work in turn: commands 2 and 4 fail, 1 and 3 pass.
    if (it->skip > 0) {
      --it->skip;
      return std::nullopt;
    }
    // Read before erase, which invalidates the iterator.
    const uint16_t statusWord = it->statusWord;
    commandFaults_.erase(it);
    return Status(statusWord);
  }
  return std::nullopt;
}

void SimulatedToken::CommandFaultAfter(const Command& c, Reply& r) {
  for (auto it = commandFaults_.begin(); it != commandFaults_.end(); ++it) {
    // Compares with the status the command really gave, so a fault whose status never comes up
    // stays armed and keeps its skip count.
    if (!it->whenStatus || *it->whenStatus != r.sw || !FaultMatches(*it, c)) continue;
    if (it->skip > 0) {
      --it->skip;
      return;
    }
    // Replaces the whole reply, so the data and any wrapPiece go too, though the command's effects
    // on the state remain.
    r = Status(it->statusWord);
    commandFaults_.erase(it);
    return;
  }
}

// Returns a copy taken under the lock, so the caller can walk it while the vpcd thread goes on
// logging.
std::vector<WireRecord> SimulatedToken::WireLog() const {
  std::lock_guard lock(mutex_);
  return wireLog_;
}

std::vector<CommandRecord> SimulatedToken::CommandLog() const {
  std::lock_guard lock(mutex_);
  return commandLog_;
}

void SimulatedToken::ClearLog() {
  std::lock_guard lock(mutex_);
  wireLog_.clear();
  commandLog_.clear();
}

uint32_t SimulatedToken::Dump(const std::string& path, std::string* error) const {
  std::lock_guard lock(mutex_);
  return DumpState(state_, path, error);
}

uint32_t SimulatedToken::Load(const std::string& path, std::string* error) {
  TokenState loaded;
  // The file is read into a local state before locking, so a failed load leaves the token as it
  // was.
  uint32_t rc = LoadState(path, loaded, error);
  if (rc != ERROR_SUCCESS) return rc;
  std::lock_guard lock(mutex_);
  state_ = std::move(loaded);
  // Must follow the move: it clears any session that came with the loaded state as well as reply
  // data left from the old one.
  DropSession();
  return ERROR_SUCCESS;
}

}  // namespace Norvane::TokenSim
