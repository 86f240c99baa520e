// The simulated token's commands: one handler per instruction byte, listed
// in the table of commands.cpp (read the comment block there before adding
// one). Adding a command is one handler function plus one table row.
//
// Handlers run with the token's lock held, after the transport has checked
// the class byte, reassembled command chaining and required the applet
// where the row asks for it. Reply data always reaches the reader through
// 61xx and GET RESPONSE; the handler just returns it.
#pragma once
#include <cstdint>
#include <functional>
#include <span>

#include "platform/secret_buffer.h"
#include "testing/token-sim/token_state.h"

namespace Norvane::TokenSim {

// Status words the token answers with.
namespace sw {
inline constexpr uint16_t kOk = 0x9000;
inline constexpr uint16_t kVerifyFailed = 0x63C0;  // | tries left
inline constexpr uint16_t kWrongLength = 0x6700;
inline constexpr uint16_t kSecurityStatus = 0x6982;
inline constexpr uint16_t kAuthBlocked = 0x6983;
inline constexpr uint16_t kConditionsOfUse = 0x6985;
inline constexpr uint16_t kWrongData = 0x6A80;
inline constexpr uint16_t kNotFound = 0x6A82;
inline constexpr uint16_t kNoMemory = 0x6A84;
inline constexpr uint16_t kIncorrectP1P2 = 0x6A86;
inline constexpr uint16_t kDataNotFound = 0x6A88;
inline constexpr uint16_t kInsNotSupported = 0x6D00;
inline constexpr uint16_t kClaNotSupported = 0x6E00;
inline constexpr uint16_t kNoDiagnosis = 0x6F00;
}  // namespace sw

// One whole command as the token sees it, chaining undone.
struct Command {
  uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  Bytes data;
  uint16_t le = 0;  // P3 of a command without data (0 when absent)
};

struct Reply {
  Bytes data;
  uint16_t sw = sw::kOk;
  // For a reply fetched through a wrapped channel: applied to every piece
  // that GET RESPONSE hands out; each Le then asks for wrapOverhead bytes
  // more than the plain piece it gets.
  std::function<Bytes(std::span<const uint8_t> piece)> wrapPiece;
  size_t wrapOverhead = 0;
};

inline Reply Status(uint16_t statusWord) { return Reply{{}, statusWord, {}, 0}; }

struct CommandContext {
  TokenState& state;
  // The 23-byte device signature from the settings (empty when unreadable).
  const SecretBuffer& deviceSignature;
  // Runs an inner APDU through chaining and the table as if the reader had
  // sent it (for the envelope of a wrapped channel).
  std::function<Reply(std::span<const uint8_t> apdu)> runApdu;
};

using CommandFn = Reply (*)(CommandContext& ctx, const Command& cmd);

enum CommandFlags : unsigned {
  kNeedsApplet = 1,  // answered 6D00 while the token applet is not selected
  kOwnChaining = 2,  // every APDU reaches the handler as sent, CLA 0x10 included
};

struct CommandEntry {
  uint8_t ins;
  const char* name;
  unsigned flags;
  CommandFn handler;
};

std::span<const CommandEntry> CommandTable();
const CommandEntry* FindCommand(uint8_t ins);

// Access rules of the key commands (table beside the command table): what
// a command must find verified in the session before its handler runs.
// Any one of the listed ways suffices.
enum AccessWay : unsigned {
  kByPin = 1,            // the user PIN verified
  kByMasterChannel = 2,  // the inner command of an envelope on a channel keyed for a Master
};

struct AccessRule {
  uint8_t ins;
  int p1;  // -1: any
  int p2;  // -1: any
  unsigned anyOf;  // AccessWay bits; 0: open to all
};

std::span<const AccessRule> AccessRules();
// The first rule that matches the command; null when none does (the
// handler's own rules then apply, as for data objects and references).
const AccessRule* FindAccessRule(const Command& cmd);
// Whether the session meets the command's rule (true without one).
bool AccessGranted(const TokenState& state, const Command& cmd);

// The token applet's AID.
inline constexpr uint8_t kAppletAid[] = {0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00};
// Setting that holds the device signature: the 7-byte first part, then the 16-byte second.
inline constexpr char kDeviceSignatureSetting[] = "token.device_signature";
inline constexpr size_t kDeviceSignatureSize = 23;

// Handlers, grouped by file.
Reply SelectApplet(CommandContext& ctx, const Command& cmd);  // applet.cpp
// data_objects.cpp
Reply GetData(CommandContext& ctx, const Command& cmd);
Reply PutData(CommandContext& ctx, const Command& cmd);
// key_references.cpp
Reply Verify(CommandContext& ctx, const Command& cmd);
Reply ChangeReferenceData(CommandContext& ctx, const Command& cmd);
Reply GeneralAuthenticate(CommandContext& ctx, const Command& cmd);
Reply RandomBytes(CommandContext& ctx, const Command& cmd);
Reply AuthState(CommandContext& ctx, const Command& cmd);
// key_records.cpp
Reply KeyRecord(CommandContext& ctx, const Command& cmd);
Reply WrapKey(CommandContext& ctx, const Command& cmd);
Reply KeySetCipher(CommandContext& ctx, const Command& cmd);
// secure_channel.cpp
Reply Envelope(CommandContext& ctx, const Command& cmd);
Reply PeerWrap(CommandContext& ctx, const Command& cmd);
Reply KeyTransfer(CommandContext& ctx, const Command& cmd);
// mass_storage.cpp
Reply MassStorage(CommandContext& ctx, const Command& cmd);

}  // namespace Norvane::TokenSim
