// What NrUsbToken::Personalize writes: the holder's PIN, name, contact texts
// and security questions with their answers. All texts are UTF-8; the PIN
// and the answers are secrets. Callers fill it, pass it by reference and
// let it go; the secrets are wiped with it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/secret_buffer.h"

namespace Norvane {

struct PersonalizeRequest {
  SecretBuffer pin;       // the new user PIN
  std::string name;       // the holder's name, written as the token description
  std::string email;      // contact text 1 of the second group list
  std::string phone;      // contact text 2 of the second group list
  std::string question1;
  std::string question2;
  std::string question3;
  SecretBuffer answer1;
  SecretBuffer answer2;
  SecretBuffer answer3;
};

// Stored as question 1 when a personalisation gives no answers at all; the
// token information shows it as an empty question.
inline constexpr char kNoQuestionsText[] = "No questions have been configured. ";

// The characters of UTF-8 text: every byte that does not continue a
// sequence starts one.
inline size_t Utf8CharacterCount(std::span<const uint8_t> text) {
  size_t count = 0;
  for (uint8_t b : text)
    if ((b & 0xC0) != 0x80) ++count;
  return count;
}

// Whether the request may be written to a token (personalized: whether the
// token already is): a first personalisation needs a name and a PIN; a
// given PIN has 4 characters or more, and so has an answer that is given
// or whose question is.
bool PersonalizeRequestAllowed(const PersonalizeRequest& request, bool personalized);

}  // namespace Norvane
