// The token's key references (PIN, security answers, offline-unlock value,
// card management key), the personalisation record and the result codes of
// the operations on them. The operations are TokenCard members
// (token_card.h).
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "platform/secret_buffer.h"

namespace Norvane {

inline constexpr uint8_t kRefUserPin = 0x80;
inline constexpr uint8_t kRefManagementKey = 0x9B;
inline constexpr uint8_t kPivAlg3Des = 0x03;

// Firmware from which answers use A2-A4 and the offline value A5, and the
// state-reset command exists; from which the state can be read.
inline constexpr uint32_t kFirmwareNewReferences = 112;
inline constexpr uint32_t kFirmwareStateCommand = 114;

// Authentication state bits (TokenCard::GetAuthState).
inline constexpr uint8_t kAuthPin = 0x01;
inline constexpr uint8_t kAuthAnswer = 0x04;
inline constexpr uint8_t kAuthAlternate = 0x08;
inline constexpr uint8_t kAuthOffline = 0x10;
inline constexpr uint8_t kAuthCounterUnchecked = 0x80;

// A PIN takes at most this many bytes of UTF-8, as on PIV-style cards.
inline constexpr size_t kMaxPinBytes = 8;
// The tries a reference has once a right value was presented.
inline constexpr int kPinTryLimit = 3;


// Answer reference n (1-3) and the offline-unlock reference on a firmware.
uint8_t AnswerReference(uint32_t firmwareVersion, int n);
uint8_t OfflineReference(uint32_t firmwareVersion);

// At least 8 characters (up to the first NUL) of at least three of: a-z,
// A-Z, 0-9, anything else. Characters are UTF-8 sequences.
bool PinPassesComplexity(std::span<const uint8_t> pin);

// What TokenCard::WritePersonalization writes. Texts are UTF-8; the PIN and
// the answers are secrets.
struct PersonalizationData {
  bool skipQuestions = false;  // questions and answers are not written
  SecretBuffer newPin;         // empty leaves the PIN alone
  std::string description;     // empty leaves it alone
  std::string question1;
  SecretBuffer answer1;        // empty: replaced by 32 random bytes
  std::string question2;
  SecretBuffer answer2;
  std::string question3;
  SecretBuffer answer3;
};

}  // namespace Norvane
