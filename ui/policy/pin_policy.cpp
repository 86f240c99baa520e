/*
 * Tests a new PIN against the machine policy and picks the text for the first rule it breaks. The
 * USB and soft-token checks differ in the maximum they hand to CheckPinRules, which holds the
 * shared rules. Policy values are read anew on each call, so a change applies to the next check.
 */
#include "ui/policy/pin_policy.h"

#include <algorithm>

#include "core/token/card/key_references.h"
#include "ui/policy/policy_values.h"
#include "ui/texts/texts.h"

namespace Norvane {
namespace {

constexpr uint32_t kTextPinTooShort = 3110;
constexpr uint32_t kTextPinTooLong = 3111;
constexpr uint32_t kTextPinNotComplex = 3106;

// Returns false so that a check can store its text and leave in one statement; a null message
// drops the text.
bool Fail(std::u16string* message, std::u16string text) {
  if (message != nullptr) *message = std::move(text);
  return false;
}

}  // namespace

uint32_t EffectivePinMaxLength() {
  // A policy of 12 gives 8, a policy of 5 stays 5.
  return std::min<uint32_t>(ReadPolicyNumber(kPolicyPinMaxLength, kDefaultPinMaxLength),
                            static_cast<uint32_t>(kMaxPinBytes));
}

std::u16string UsbPinLimitNotice() {
  // Compares the policy's own value, because EffectivePinMaxLength is already cut and would never
  // exceed the limit.
  if (ReadPolicyNumber(kPolicyPinMaxLength, kDefaultPinMaxLength) <= kMaxPinBytes) return {};
  return LoadText(kTextUsbPinLimit, static_cast<uint32_t>(kMaxPinBytes));
}

bool CheckPinPolicy(std::string_view pin, std::u16string* message) {
  return CheckPinRules(pin, EffectivePinMaxLength(), message);
}

bool CheckSoftTokenPinPolicy(std::string_view pin, std::u16string* message) {
  return CheckPinRules(pin, ReadPolicyNumber(kPolicyPinMaxLength, kDefaultPinMaxLength), message);
}

bool CheckPinRules(std::string_view pin, uint32_t maxLength, std::u16string* message) {
  const uint32_t minLength = ReadPolicyNumber(kPolicyPinMinLength, kDefaultPinMinLength);
  const uint32_t minTypes = ReadPolicyNumber(kPolicyPinMinCharacterTypes, kDefaultPinMinCharacterTypes);
  const bool needUpper = ReadPolicyNumber(kPolicyPinRequireUppercase, 0) != 0;
  const bool needLower = ReadPolicyNumber(kPolicyPinRequireLowercase, 0) != 0;
  const bool needDigit = ReadPolicyNumber(kPolicyPinRequireNumerical, 0) != 0;
  const bool needSpecial = ReadPolicyNumber(kPolicyPinRequireSpecialChars, 0) != 0;

  // Length is counted in bytes. The message is written just on failure, so a caller's text
  // survives a PIN that passes.
  if (pin.size() < minLength) return Fail(message, LoadText(kTextPinTooShort, minLength));
  if (pin.size() > maxLength) return Fail(message, LoadText(kTextPinTooLong, maxLength));

  bool upper = false, lower = false, digit = false, special = false;
  for (char ch : pin) {
    if (ch >= 'A' && ch <= 'Z') upper = true;
    else if (ch >= 'a' && ch <= 'z') lower = true;
    else if (ch >= '0' && ch <= '9') digit = true;
    else special = true;  // punctuation, blanks and every byte from 0x80 on
  }
  // Counts the kinds present, 4 at most. "abc123" has two, so it meets a minimum of 2 and fails
  // one of 3. The single requirements apply on top of the count.
  const uint32_t types = uint32_t{upper} + lower + digit + special;
  if (types < minTypes || (needUpper && !upper) || (needLower && !lower) || (needDigit && !digit) ||
      (needSpecial && !special)) {
    return Fail(message, LoadText(kTextPinNotComplex));
  }
  return true;
}

}  // namespace Norvane
