// The PIN rules of the machine policy for a new USB-token PIN.
//
// A USB token takes at most kMaxPinBytes (8) bytes of PIN. Where the
// policy's PinMaxLength is above that, the effective maximum is 8: the
// check enforces it and UsbPinLimitNotice gives the text that tells the
// user where a PIN is chosen. A soft token's PIN has the policy's maximum.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace Norvane {

// String-table entry of the notice about the USB token's limit.
inline constexpr uint32_t kTextUsbPinLimit = 3243;

// PinMaxLength, but never above what a USB token takes.
uint32_t EffectivePinMaxLength();
// The notice when the policy allows longer PINs than a USB token takes;
// "" otherwise.
std::u16string UsbPinLimitNotice();

// Whether the PIN (one byte per character) meets the rules. When it does
// not and `message` is given, it receives the text to show: entry 3110 or
// 3111 for the length (tested first), else entry 3106.
bool CheckPinPolicy(std::string_view pin, std::u16string* message);
// The same rules for a soft token's PIN: the policy's own maximum, without
// the USB token's limit (the soft-token file is kept under that PIN).
bool CheckSoftTokenPinPolicy(std::string_view pin, std::u16string* message);
// The rules with the given maximum length.
bool CheckPinRules(std::string_view pin, uint32_t maxLength, std::u16string* message);

}  // namespace Norvane
