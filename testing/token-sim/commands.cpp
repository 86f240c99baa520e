// Token-side behaviour that the host does not pin down. Where the host
// leaves a choice open, the token behaves like a plain PIV-style card; keep
// to these rules when adding commands.
//
// Transport (simulated_token.cpp)
// - Every reply that carries data is announced with 61xx (xx = bytes left,
//   00 for 256 or more) and handed out by GET RESPONSE, whatever Le the
//   command carried. The last piece carries the command's own status word.
// - GET RESPONSE hands out at most Le bytes (Le 00 is 256, as ISO 7816-4
//   says), fewer when fewer are left (never 6Cxx). Without Le it hands out
//   nothing: 61xx again. With no reply waiting it answers 6985. Any other
//   command discards an unfetched reply.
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
//
// Data objects: GET DATA CB / PUT DATA DB (data_objects.cpp)
// - P1 P2 3F FF; the object is named by 5C with exactly three tag bytes,
//   the value travels in 53. Other forms: 6A80; other P1 P2: 6A86.
// - Known objects: 5FC501-5FC50B (the token's own), 5FC520 (identity),
//   5FC109 (offline-use counter), the PIV objects 5FC101, 5FC102, 5FC105,
//   5FC107, 5FC10A, 5FC10B, 5FC10D-5FC120. GET DATA of another tag or of an
//   object never written: 6A82. The offline-use counter and the flash
//   layout 5FC50B are issued empty and read 53 00 until written (a profile
//   without emptyIssuedObjects issues neither: 6A82). PUT DATA of an
//   unknown tag: 6A80.
// - Reading needs no verification. Writing the token's own objects needs
//   the PIN, a security answer or the management key; 5FC109, 5FC520 and
//   the PIV objects need the management key. Else 6982.
// - An empty 53 stores an empty object (it does not delete). Values above
//   4090 bytes (4480 for the group lists 5FC507, 5FC508): 6A84.
//
// Key references (key_references.cpp); the reference is P2
// - 80 user PIN; answers 82-84 and offline-unlock value 85 below firmware
//   112, A2-A4 and A5 from 112 (82-85 are then PIV key slots); 9B card
//   management key (3DES) and 81 PIV unblocking key, for GENERAL
//   AUTHENTICATE and CHANGE REFERENCE DATA only (below). Others: 6A88.
// - Factory values: PIN and answers empty, the offline-unlock value and the
//   management key from the settings (token.offline_unlock_value,
//   token.card_management_key) until set otherwise; the PIV unblocking key
//   81 empty.
// - Master programming: a command that comes inside an envelope on the
//   channel relayed by the registering Master (keyed with the token's held
//   key 05, see the key records) may do all that the PIN and the management
//   key allow, without them. The factory channel (06) carries key stores
//   only.
// - Values under 8 bytes are padded with FF to 8, when set and when
//   presented, so "1234" and 31 32 33 34 FF FF FF FF are the same PIN.
// - 3 tries for the PIN, each answer and the offline-unlock value.
// - VERIFY 20, P1 00 (else 6A86): without data answers 9000 when verified,
//   else 63Cx (tries left) or 6983 when blocked. With data: more than 64
//   bytes 6A80; the PIN check above.
// - CHANGE REFERENCE DATA 24: P1 00 for the PIN only (else 6A86), 16 bytes
//   old and new padded (else 6A80); a wrong old value counts as a wrong
//   VERIFY. P1 FF sets a value without the old one: the PIN needs the PIN,
//   an answer or the management key verified; an answer the PIN or the
//   management key; the offline value the management key (else 6982). PIN
//   at most 8 bytes, answers at most 64, offline value exactly 32 (else
//   6A80). Setting restores the tries and keeps the verification state.
//   From firmware 144, emptying a PIN that is set, without the PIN
//   verified, needs the token re-keyed in this session (a Master stored the
//   key under its master id): else 6982.
// - CHANGE REFERENCE DATA under the management key: 9B P1 03 sets the
//   card management key (24 bytes; no data disables it: every later
//   authentication with it is refused, 6A80); 81 P1 FF sets
//   the unblocking key (1-64 bytes), P1 03 without data resets it; P1 0C
//   P2 A0 with a 5-byte key id drops the key held under it (6A88 when none).
//   Other P1: 6A86; other data: 6A80.
// - GENERAL AUTHENTICATE 87, P1 03 (else 6A86), P2 9B: 7C{81 empty} answers
//   7C{81 <8-byte challenge>}; 7C{82 <3DES-ECB of the challenge under the
//   key>} authenticates; a wrong one, or one without a challenge, 6A80 and
//   the authentication is dropped. A challenge is good for one answer.
//   Mutual authentication (80) is not offered: 6A80.
// - GENERAL AUTHENTICATE 87, P1 0C (else 6A86), P2 A7, the server's
//   approval: 7C{81 empty} answers 7C{81 <16-byte challenge>}; 7C{82
//   <answer>} approves when the answer is the challenge enciphered with
//   the token's approval key (key model), else 6A80 and the approval is
//   dropped. An empty 81 or 82 beside the other is ignored. The approval
//   outlives the state command's reset (later sessions read it with the
//   state command); a card reset drops it.
// - Random bytes E5: P1 = count 1-255, P2 00 (else 6A86); answers 54 with
//   that many bytes from the system random source.
// - State command ED: 6D00 below firmware 112. P1 00 P2 00 drops every
//   verification but the server's approval (applet stays selected). From firmware 114, P1 FF P2 00
//   answers one byte: 01 PIN, 04 any answer, 08 server approval (A7),
//   10 offline-unlock value, 80 management key verified. Else 6A86.
//
// PIV slot keys (piv_keys.cpp); the key reference is P2
// - Slot keys 9A, 9C, 9D, 9E; from firmware 112 also 82-95 (4 and 24
//   slots). GENERATE on another reference: 6A88; CHANGE REFERENCE DATA and
//   GENERAL AUTHENTICATE on another one follow the key-reference rules.
// - GENERATE ASYMMETRIC KEY PAIR 47, P1 00 (else 6A86), under the
//   management key: data AC{80 algorithm, 82 01 00 01 for RSA only}; other
//   items 6A80. Below firmware 112 only 06 (RSA 1024), from 112 also 07,
//   11 (P-256), 14 (P-384); others 6A80. Answers 7F49{81 n, 82 e} or
//   7F49{86 04 x y} and replaces the slot's key.
// - CHANGE REFERENCE DATA 24 on a slot key imports it, under the management
//   key: P1 the algorithm (allowed as for GENERATE, else 6A86); data 420
//   bytes (e, d, n; below 112 only), 792 (e, d, n) or 1208 (e, n, p, q,
//   dP, dQ, qInv) for RSA, 156 (x, y, private value) for ECC. A block whose
//   layout is not exact (word count, bit length, unused words, zero fill)
//   or whose numbers do not make a key of P1's size: 6A80. No data (from
//   112), or 420 bytes of FF (below), removes the key.
// - GENERAL AUTHENTICATE 87 on a slot key signs, under the PIN: P1 the
//   key's algorithm (else 6A86; no key 6A88); 7C{81 challenge, 82 empty}
//   answers 7C{82 signature}: RSA the raw private operation on a challenge
//   of the modulus size and below n; ECC an ECDSA signature (DER) of a
//   1-64-byte challenge taken as the digest. Other forms: 6A80.
// - Certificate objects, the CCC and the CHUID are plain data objects
//   (above): the token does not read them, and issues none.
//
// Key records, key sets and the channel (key_records.cpp, secure_channel.cpp)
// - How keys are made, sealed and opened: testing/key-model/key_model.h.
// - Access (the rule table kAccessRules below, checked before the handler
//   runs; failing it answers 6982 whatever the data): the key-set and chain
//   records (E6 P1 0 and 1, read or load), a peer channel record (E6 P1 2
//   P2 0), the wrap E7, the key-set cipher E8, the association key (87 P2
//   A1), the peer wrap EB and the key transfer EC need the user PIN
//   verified, or come inside an envelope on a channel keyed for a Master
//   (programming by a Master, which stands in for the holder). Storing a
//   key (E6 P1 3) only comes that way. The token's own channel record (E6
//   P1 2 P2 1) and the envelope E9 are open: every session starts with
//   them, before any verification. A personalised token (description not
//   empty) stores a key from a channel not keyed by its registering Master
//   only while a security answer is verified (6982 otherwise); the relayed
//   channel's own key (05), which opens every registration and clear, is
//   the exception: a Master clears a token in hand whoever registered it.
// - E6 data 62{80 key id, ...}. Without 81 it reads a record, answering
//   62{81 sealed (48)} and, when asked with 82, 82{the same secret sealed
//   under the server key}: P1 0 the key-set key (P2 1 a new one, P2 0 the
//   loaded one), P1 1 the chain key (likewise), P1 2 P2 1 a new channel key.
//   No key held under the id: 6A88; nothing loaded for P2 0: 6982.
// - E6 with 81 loads a record, P2 00 (else 6A86): P1 0 the key-set key, P1 1
//   the chain key (6A88 when no key of the token opens it), P1 2 the channel
//   key of a token this one relays for (6A80 when it does not open; the
//   factory form with 83 only on Masters and GrandMasters, else 6982).
// - E6 P1 3 62{80 id, 84 key, 85 flags} stores a key; only as the inner
//   command of an envelope on a channel keyed for a Master (ids 05, 06),
//   else 6982. A key transfer EC makes it.
// - E7 63{80 value (32)} answers 63{81 value sealed under the server key}.
// - GENERAL AUTHENTICATE 87 P2 A1, the association key (association_key.cpp):
//   P1 0C (else 6A86); 7C{80 value (32), 82 empty} answers 7C{82 the value
//   deciphered with AES-256-ECB under AssociationKey(chain key)}; 6982
//   without a chain key; other forms 6A80.
// - E8 64{81 IV, 80 parameter, 82 plain | 83 cipher} answers 64{83 | 82} of
//   the same length; 6982 without a loaded key-set key. IV or parameter
//   start a new stream, which later commands without them continue; loading
//   or making a key-set key ends it.
// - E9 (own chaining: each envelope reaches the handler, the inner pieces
//   chain as usual): 56{enciphered IV, enciphered APDU} under the channel
//   key (6982 without one); the inner APDU runs as if sent alone and appears
//   in the command log in plain. Its reply data go out through GET RESPONSE
//   wrapped piece by piece, each Le covering 16 IV bytes too; its status
//   word stays in clear. An inner E9 or C0: 6A80.
// - EB wraps 57{APDU} into 56{...} or unwraps 56{IV, cipher} into
//   57{plain} with the peer channel key (6982 without one).
// - EC P1 flags, P2 1 derive from the chain key / P2 0 the held key, data
//   58{id}: answers 58{the store command wrapped for the peer's channel}.
//   Masters and GrandMasters only (else 6982).
//
// Flash disk: INS EF (mass_storage.cpp)
// - Only tokens given a flash disk (mass_storage.h) have one; on the others
//   every EF command answers 6D00. No EF command needs a verification.
// - P1 00 P2 00 shows the default startup disk; P1 01 P2 n (1-4) shows
//   partition n, whether the layout lists it or not. The choice is
//   persistent: it survives resets.
// - P1 03 P2 00: 65{80 shown partition (1 byte, 0 the default disk),
//   84 00, 85 total size in blocks (4 bytes), unreduced}.
// - P1 05 P2 n (1-4): names partition n's device, 1-14 bytes (else 6A80);
//   6A86 below firmware 119.
// - Other P1 or P2: 6A86; data where none belongs: 6A80.
// - The token does not interpret its layout object 5FC50B.
#include "testing/token-sim/commands.h"

#include <algorithm>

#include "testing/key-model/key_model.h"
#include "testing/token-sim/ber.h"
#include "testing/token-sim/key_references.h"
#include "testing/token-sim/piv_keys.h"

namespace Norvane::TokenSim {
namespace {

constexpr CommandEntry kCommands[] = {
    {0xA4, "SELECT", 0, &SelectApplet},
    {0xCB, "GET DATA", kNeedsApplet, &GetData},
    {0xDB, "PUT DATA", kNeedsApplet, &PutData},
    {0x20, "VERIFY", kNeedsApplet, &Verify},
    {0x24, "CHANGE REFERENCE DATA", kNeedsApplet, &ChangeReferenceData},
    {0x87, "GENERAL AUTHENTICATE", kNeedsApplet, &GeneralAuthenticate},
    {0xE5, "RANDOM BYTES", kNeedsApplet, &RandomBytes},
    {0xED, "AUTHENTICATION STATE", kNeedsApplet, &AuthState},
    {0x47, "GENERATE ASYMMETRIC KEY PAIR", kNeedsApplet, &GenerateKeyPair},
    {0xE6, "KEY RECORD", kNeedsApplet, &KeyRecord},
    {0xE7, "WRAP KEY", kNeedsApplet, &WrapKey},
    {0xE8, "KEY SET CIPHER", kNeedsApplet, &KeySetCipher},
    {0xE9, "ENVELOPE", kNeedsApplet | kOwnChaining, &Envelope},
    {0xEB, "PEER WRAP", kNeedsApplet, &PeerWrap},
    {0xEC, "KEY TRANSFER", kNeedsApplet, &KeyTransfer},
    {0xEF, "MASS STORAGE", kNeedsApplet, &MassStorage},
};

constexpr int kAny = -1;

// First match wins; commands without a row check access in their handler.
constexpr AccessRule kAccessRules[] = {
    {0xE6, 0x00, kAny, kByPin | kByMasterChannel},  // key-set record, read or load
    {0xE6, 0x01, kAny, kByPin | kByMasterChannel},  // chain record, read or load
    {0xE6, 0x02, 0x01, 0},                          // the token's own channel record
    {0xE6, 0x02, kAny, kByPin | kByMasterChannel},  // a peer's channel record
    {0xE6, 0x03, kAny, kByMasterChannel},           // a key handed over by a Master
    {0xE6, kAny, kAny, kByPin | kByMasterChannel},
    {0xE7, kAny, kAny, kByPin | kByMasterChannel},
    {0xE8, kAny, kAny, kByPin | kByMasterChannel},
    {0x87, kAny, kRefAssociationKey, kByPin | kByMasterChannel},
    {0xEB, kAny, kAny, kByPin | kByMasterChannel},
    {0xEC, kAny, kAny, kByPin | kByMasterChannel},
};

bool Matches(int want, uint8_t have) { return want == kAny || want == have; }

bool FromMasterChannel(const TokenState& state) {
  const auto& v = state.session.values;
  return v.contains("channel-inner") && v.contains("channel-master");
}

}  // namespace

std::span<const CommandEntry> CommandTable() { return kCommands; }

std::span<const AccessRule> AccessRules() { return kAccessRules; }

const AccessRule* FindAccessRule(const Command& cmd) {
  auto it = std::find_if(std::begin(kAccessRules), std::end(kAccessRules), [&cmd](const AccessRule& r) {
    return r.ins == cmd.ins && Matches(r.p1, cmd.p1) && Matches(r.p2, cmd.p2);
  });
  return it == std::end(kAccessRules) ? nullptr : &*it;
}

// Whether a key store (62{80 id, ...}) stores the relayed channel's key.
bool StoresRelayedChannelKey(const Command& cmd) {
  size_t pos = 0;
  Tlv outer;
  if (!ReadTlv(cmd.data, pos, outer) || outer.tag != 0x62) return false;
  for (size_t at = 0; at < outer.value.size();) {
    Tlv child;
    if (!ReadTlv(outer.value, at, child)) return false;
    if (child.tag == 0x80) return std::ranges::equal(child.value, KeyModel::kRelayedChannelId);
  }
  return false;
}

// A personalised token takes a key from a Master it is not registered to
// (on the factory channel) only with its holder's consent: an answer
// verified in the session. The relayed channel's key starts registrations
// and clears alike; what follows it comes on that channel.
bool ForeignKeyRefused(const TokenState& state, const Command& cmd) {
  if (cmd.ins != 0xE6 || cmd.p1 != 0x03 || FromRegisteringMaster(state)) return false;
  if (StoresRelayedChannelKey(cmd)) return false;
  const auto description = state.values.find("do.5fc502");
  const bool personalised = description != state.values.end() && !description->second.empty();
  return personalised && !AnyAnswerVerified(state);
}

bool AccessGranted(const TokenState& state, const Command& cmd) {
  if (ForeignKeyRefused(state, cmd)) return false;
  const AccessRule* rule = FindAccessRule(cmd);
  if (rule == nullptr || rule->anyOf == 0) return true;
  return ((rule->anyOf & kByPin) && IsVerified(state, kRefPin)) ||
         ((rule->anyOf & kByMasterChannel) && FromMasterChannel(state));
}

const CommandEntry* FindCommand(uint8_t ins) {
  auto it = std::find_if(std::begin(kCommands), std::end(kCommands),
                         [ins](const CommandEntry& e) { return e.ins == ins; });
  return it == std::end(kCommands) ? nullptr : &*it;
}

}  // namespace Norvane::TokenSim
