// One simulated token: answers the reader's command APDUs and power
// controls, and lets the test inspect and change it. Thread-safe: the vpcd
// thread and the test's thread share it.
//
//   SimulatedToken token(TokenProfile{.role = 0x81, .serial = 42});
//   token.SetCommand(0xF0, kNeedsApplet, [](CommandContext&, const Command& c) { ... });
//   token.InjectFault({.kind = FaultKind::StatusWord, .ins = 0xCB, .statusWord = 0x6A84});
//   token.InjectCommandFault({.ins = 0xCB, .objectTag = 0x5FC508, .statusWord = 0x6F00});
//   for (const CommandRecord& r : token.CommandLog()) ...
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/secret_buffer.h"
#include "testing/token-sim/commands.h"
#include "testing/token-sim/token_state.h"

namespace Norvane::TokenSim {

enum class FaultKind {
  CutReply,    // the reply reaches the reader cut to keepBytes bytes
  StatusWord,  // the APDU is not run; the reply is statusWord alone
  Reset,       // the token resets (session state dropped), then runs the APDU
  Remove,      // the token leaves the reader without answering
};

// A fault fires on one APDU from the reader. Faults fire in the order they
// were injected; only the first one waiting is armed.
struct Fault {
  FaultKind kind = FaultKind::StatusWord;
  std::optional<uint8_t> ins = std::nullopt;  // only APDUs with this INS count; any when empty
  unsigned skip = 0;           // counting APDUs let through before it fires
  uint16_t statusWord = sw::kNoDiagnosis;
  size_t keepBytes = 1;
};

// A fault on one whole command as the table runs it, chaining undone and
// envelopes opened (so it reaches commands inside the secure channel,
// which an APDU fault cannot tell apart). A matching command answers
// statusWord without running; with whenStatus set, the command runs and
// only a reply with that status word is replaced (its data dropped).
// Every armed command fault is checked; each fires once.
struct CommandFault {
  uint8_t ins = 0;
  std::optional<uint8_t> p1 = std::nullopt;
  std::optional<uint8_t> p2 = std::nullopt;
  // GET DATA and PUT DATA: the object the command names in 5C.
  std::optional<uint32_t> objectTag = std::nullopt;
  std::optional<uint16_t> whenStatus = std::nullopt;
  unsigned skip = 0;  // matching commands let through before it fires
  uint16_t statusWord = sw::kNoDiagnosis;
};

enum class WireEvent { Apdu, PowerOff, PowerOn, Reset };

// What crossed the reader interface (ATR requests are not logged).
struct WireRecord {
  WireEvent event = WireEvent::Apdu;
  Bytes command;  // the APDU as sent by the reader
  Bytes reply;    // as sent back (empty after a removal)
};

// A whole command as the table ran it, chaining undone, with its whole reply.
struct CommandRecord {
  Command command;
  Bytes replyData;
  uint16_t sw = 0;
};

struct CardAnswer {
  Bytes reply;
  bool removed = false;  // the token left the reader instead of answering
};

using CommandHandler = std::function<Reply(CommandContext& ctx, const Command& cmd)>;

class SimulatedToken {
 public:
  explicit SimulatedToken(TokenProfile profile = {});
  explicit SimulatedToken(TokenState state);
  SimulatedToken(const SimulatedToken&) = delete;
  SimulatedToken& operator=(const SimulatedToken&) = delete;

  // The reader's side.
  Bytes Atr() const;
  CardAnswer Transmit(std::span<const uint8_t> apdu);
  void PowerOff();
  void PowerOn();
  void Reset();

  // Result of reading the device signature setting at construction
  // (ERROR_SUCCESS, or the settings error; SELECT then answers 6F00).
  uint32_t DeviceSignatureResult() const { return signatureResult_; }

  // Runs fn(TokenState&) under the token's lock and returns its result.
  template <typename Fn>
  auto WithState(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return fn(state_);
  }
  TokenProfile Profile() const;
  bool AppletSelected() const;

  // Adds or replaces the command of one INS for this token only (tests).
  void SetCommand(uint8_t ins, unsigned flags, CommandHandler handler);

  void InjectFault(const Fault& fault);
  void InjectCommandFault(const CommandFault& fault);
  // Drops the waiting APDU and command faults.
  void ClearFaults();
  // Command faults armed and not yet fired.
  size_t PendingCommandFaults() const;

  std::vector<WireRecord> WireLog() const;
  std::vector<CommandRecord> CommandLog() const;
  void ClearLog();

  // Dump of the persistent state; Load replaces it and starts a fresh session.
  uint32_t Dump(const std::string& path, std::string* error = nullptr) const;
  uint32_t Load(const std::string& path, std::string* error = nullptr);

 private:
  struct Pending {
    Bytes data;
    size_t offset = 0;
    uint16_t sw = sw::kOk;
    std::function<Bytes(std::span<const uint8_t>)> wrapPiece;
    size_t wrapOverhead = 0;
  };
  struct Chain {
    uint8_t ins = 0, p1 = 0, p2 = 0;
    Bytes data;
  };
  struct Custom {
    unsigned flags;
    CommandHandler handler;
  };

  Bytes Answer(std::span<const uint8_t> apdu);
  Bytes GetResponse(std::span<const uint8_t> apdu);
  Reply RunApdu(std::span<const uint8_t> apdu);
  // The reply of the first command fault matching the command (none: empty).
  std::optional<Reply> CommandFaultBefore(const Command& c);
  void CommandFaultAfter(const Command& c, Reply& r);
  void DropSession();
  void LogEvent(WireEvent event);

  mutable std::mutex mutex_;
  TokenState state_;
  SecretBuffer deviceSignature_;
  uint32_t signatureResult_ = 0;
  std::optional<Pending> pending_;
  std::optional<Chain> chain_;
  std::map<uint8_t, Custom> custom_;
  std::deque<Fault> faults_;
  std::vector<CommandFault> commandFaults_;
  std::vector<WireRecord> wireLog_;
  std::vector<CommandRecord> commandLog_;
};

}  // namespace Norvane::TokenSim
