// Token-side behaviour that the host does not pin down. Where the host
// leaves a choice open, the token behaves like a plain PIV-style card; keep
// to these rules when adding commands.
//
// Transport (simulated_token.cpp)
// - Every reply that carries data is announced with 61xx (xx = bytes left,
//   00 for 256 or more) and handed out by GET RESPONSE, whatever Le the
//   command carried. The last piece carries the command's own status word.
// - GET RESPONSE hands out at most Le bytes, fewer when fewer are left
//   (never 6Cxx). Le 0 hands out nothing: the answer is 61xx again while a
//   reply waits, else 6985. Any other command discards an unfetched reply.
// - Chaining: pieces with CLA 0x10 are collected and answered 9000; the
//   piece with CLA 0x00 and the same INS P1 P2 completes the command. A
//   piece with another INS, P1 or P2 drops what was collected and starts
//   afresh. At most 65535 bytes are collected; more gives 6A84.
// - CLA other than 0x00 and 0x10: 6E00. An APDU whose length does not match
//   its P3 (a trailing Le byte is accepted): 6700. Unknown INS: 6D00.
// - While the applet is not selected, every command but SELECT and GET
//   RESPONSE answers 6D00 (rows with kNeedsApplet).
// - Reset, power off and power on drop the whole session state: applet
//   selection, verification state, channel, unfetched reply, chaining.
//   Persistent contents survive.
//
// SELECT (applet.cpp)
// - Only the full AID with P1 04, P2 00; another AID gives 6A82 and keeps
//   the selection; other P1/P2 give 6A86. Selecting the applet again keeps
//   its session state. Reply bytes 0-2 and 5-6 are zero.
//
// Commands of later work
// - Answer only status words the host maps: 9000, 63Cx, 6982, 6983, 6A80,
//   6A82, 6A84, 6A86, 6A88, 6D00 (6700, 6985, 6E00, 6F00 stay transport
//   faults).
// - Absent data object: 6A82. Unknown key or PIN reference: 6A88. Bad or
//   malformed data field: 6A80. No room left: 6A84. Operation that needs a
//   verification not done: 6982.
// - PIN check: a wrong value decrements the tries and answers 63Cx with
//   the tries left and clears that reference's verification; with no tries
//   left, 6983 without comparing. A right value restores the tries. The
//   verification lasts until reset or the state-reset command.
// - Persistent contents go in TokenState::values / ::secrets under dotted
//   names ("do.<tag hex>", "pin.<ref hex>.value"...), volatile ones in
//   TokenState::session; secrets only in the `secrets` maps.
#include "testing/token-sim/commands.h"

#include <algorithm>

namespace Norvane::TokenSim {
namespace {

constexpr CommandEntry kCommands[] = {
    {0xA4, "SELECT", 0, &SelectApplet},
};

}  // namespace

std::span<const CommandEntry> CommandTable() { return kCommands; }

const CommandEntry* FindCommand(uint8_t ins) {
  auto it = std::find_if(std::begin(kCommands), std::end(kCommands),
                         [ins](const CommandEntry& e) { return e.ins == ins; });
  return it == std::end(kCommands) ? nullptr : &*it;
}

}  // namespace Norvane::TokenSim
