// The result of every token operation, by name. The numbers are what the
// token library has always returned (callers and dialogs compare them), so
// they stay; where an operation gives a number a meaning of its own, its
// header says so beside the call.
#pragma once
#include <cstdint>

namespace Norvane {

using TokenResult = int32_t;

inline constexpr TokenResult kTokenOk = 0;             // 9000
inline constexpr TokenResult kTokenStatusWord = 1;     // any other status word, or a reply under 2 bytes
inline constexpr TokenResult kTokenNotFound = 2;       // file or application not found (6A82)
inline constexpr TokenResult kTokenSecurityStatus = 3; // 6982; also an authentication the session asked for not made
inline constexpr TokenResult kTokenMethodBlocked = 4;  // authentication method blocked (6983); an offline allowance used up
inline constexpr TokenResult kTokenWrongData = 5;      // 6A80; also a failed secure-channel step or a request breaking a rule
inline constexpr TokenResult kTokenDataNotFound = 6;   // referenced data not found (6A88): record, slot, question number
inline constexpr TokenResult kTokenIncorrectP1P2 = 7;  // incorrect P1-P2 (6A86); an unsupported algorithm or key size
inline constexpr TokenResult kTokenNoMemory = 8;       // not enough memory (6A84); a list over its limit
inline constexpr TokenResult kTokenNotSupported = 9;   // instruction not supported (6D00); a token without flash
inline constexpr TokenResult kTokenVerifyFailed = 10;  // any 63xx; retriesLeft holds the low 4 bits of SW2
inline constexpr TokenResult kTokenPinTooLong = 11;    // a PIN over kMaxPinBytes; nothing was sent
inline constexpr TokenResult kTokenPinComplexity = 12; // the new PIN fails the token's complexity rule
inline constexpr TokenResult kTokenAssociationConfirmed = 13;  // the exchange's confirmation was accepted
inline constexpr TokenResult kTokenAssociationFailed = 14;     // a step of the association exchange failed
inline constexpr TokenResult kTokenNoRandom = 15;      // the system random source gave too few bytes
inline constexpr TokenResult kTokenBadKeySetMagic = 17;  // a key set whose magic word is wrong
inline constexpr TokenResult kTokenNoneConnected = 254;  // no token of the asked kind is connected
inline constexpr TokenResult kTokenPcscFailure = -2;     // PC/SC failure, no reader or card, refused SELECT
inline constexpr TokenResult kTokenInUse = -3;           // another process holds the card

// Per-operation names for the numbers above, where an operation's own
// table gives one a meaning of its own.
// The registration check: the token's channel relayed by the Master did
// not open, so it is not registered to that Master.
inline constexpr TokenResult kTokenNotRegistered = kTokenNoRandom;
// A Master programming run.
inline constexpr TokenResult kProgramNoFlash = kTokenNotFound;             // flash layout asked of a token without flash
inline constexpr TokenResult kProgramNotAllowed = kTokenSecurityStatus;    // a foreign token without a verified answer
inline constexpr TokenResult kProgramTargetInUse = kTokenMethodBlocked;    // personalised, PIV objects, no or other-type source
inline constexpr TokenResult kProgramUnsupported = kTokenNotSupported;     // unknown operation; replacing a foreign token's groups
inline constexpr TokenResult kProgramNoRelayedChannel = kTokenNoRandom;    // the relayed channel did not open

}  // namespace Norvane
