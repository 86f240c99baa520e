// What one simulated token holds: its identity (profile), its persistent
// contents and the volatile session state that every reset drops.
//
// Commands keep their contents under lower-case dotted names ("do.5fc501",
// "pin.80.tries"...), so the dump file format never changes when a command
// is added. Secret contents (PINs, keys) go to `secrets`.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret_buffer.h"

namespace Norvane::TokenSim {

using Bytes = std::vector<uint8_t>;

enum class AtrKind { Norvane, Quillor, Plain };

// Which part of the device signature in the SELECT reply is right.
enum class Signature { Right, WrongFirstPart, WrongSecondPart };

struct TokenProfile {
  uint8_t role = 0x01;  // 0x80 server token, 0x81 Master, 0x82 GrandMaster, else user token
  uint32_t serial = 1;
  uint8_t model = 1;
  uint8_t firmware = 144;
  AtrKind atr = AtrKind::Norvane;
  Signature signature = Signature::Right;
  // Tokens of older batches come without the offline-use counter and the
  // flash layout objects (GET DATA then answers 6A82 until written).
  bool emptyIssuedObjects = true;
};

// The ATR a token of that kind answers with.
Bytes AtrOf(AtrKind kind);

// Dropped by every reset and power cycle of the card.
struct SessionState {
  bool appletSelected = false;
  std::map<std::string, Bytes> values;
  std::map<std::string, SecretBuffer> secrets;
};

struct TokenState {
  TokenProfile profile;
  std::map<std::string, Bytes> values;
  std::map<std::string, SecretBuffer> secrets;
  SessionState session;

  // The five bytes role + serial (big-endian).
  Bytes TokenId() const;
  // The token's contents (profile, values, secrets) without the session,
  // as a freshly powered token with them would start.
  TokenState CopyContents() const;
};

// Content names: non-empty, of [a-z0-9._-].
bool ValidContentName(std::string_view name);

// The dump file: one "key = value" line per item, '#' comments.
//   profile.role / .serial / .model / .firmware = hex
//   profile.atr = norvane | quillor | plain
//   profile.signature = right | wrong-first | wrong-second
//   value.<name> = hex      secret.<name> = hex
// The session state is not part of a dump (a loaded token starts as if
// just powered). The file is written with mode 0600 since it holds secrets.
// Results: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND (cannot open/write),
// ERROR_INVALID_DATA (malformed; `error` names the line).
uint32_t DumpState(const TokenState& state, const std::string& path, std::string* error = nullptr);
uint32_t LoadState(const std::string& path, TokenState& out, std::string* error = nullptr);

}  // namespace Norvane::TokenSim
