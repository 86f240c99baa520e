/*
 * Judges a new PIN against its repetition, words the verdict, reads a field into a SecretBuffer
 * and cuts an overlong question. The verdict functions test in a fixed order and return the first
 * failure, so the order decides which reason is given. Nothing is kept between calls except the
 * replacement beep.
 */
#include "ui/token_dialogs/pin_rules.h"

#include <wx/textentry.h>
#include <wx/utils.h>

#include <algorithm>
#include <string>

#include "ui/portal/portal_fields.h"

namespace Norvane {
namespace {

std::function<void()>& BeepOverride() {
  static std::function<void()> beep;
  return beep;
}

// Overwrites the characters of a wxString in place.
void WipeWx(wxString& text) {
  // The zeros go in first because clear() alone may leave the characters in memory.
  for (auto it = text.begin(); it != text.end(); ++it) *it = wxUniChar(0);
  text.clear();
}

}  // namespace

wxString PinVerdictText(PinVerdict verdict) {
  switch (verdict) {
    case PinVerdict::Missing: return "A PIN must be specified to continue.";
    case PinVerdict::TooShort: return "The PIN must be at least four characters long.";
    case PinVerdict::TooLong: return "The PIN cannot be longer than eight characters.";
    case PinVerdict::Mismatch: return "The PINs do not match.";
    case PinVerdict::NotAscii: return "The PIN cannot contain Unicode characters.";
    case PinVerdict::Valid: return "The PINs match and are valid.";
  }
  return {};
}

bool HasNonAscii(const wxString& text) {
  return std::any_of(text.begin(), text.end(), [](wxUniChar c) { return c.GetValue() > 0x7F; });
}

bool PinTooLong(const wxString& pin) { return pin.length() > kPinMaxCharacters; }

PinVerdict ChangePinVerdict(const wxString& newPin, const wxString& verifyPin) {
  if (newPin.empty() && verifyPin.empty()) return PinVerdict::Missing;
  if (newPin.length() < kPinMinCharacters) return PinVerdict::TooShort;
  // "123456789" typed twice ends here as TooLong; PersonalizePinVerdict returns Valid for the same
  // input.
  if (PinTooLong(newPin) || PinTooLong(verifyPin)) return PinVerdict::TooLong;
  if (newPin != verifyPin) return PinVerdict::Mismatch;
  // The two are equal by now, so checking one covers both.
  if (HasNonAscii(newPin)) return PinVerdict::NotAscii;
  return PinVerdict::Valid;
}

PinVerdict PersonalizePinVerdict(const wxString& pin, const wxString& verifyPin) {
  if (pin.empty() && verifyPin.empty()) return PinVerdict::Missing;
  if (pin.length() < kPinMinCharacters) return PinVerdict::TooShort;
  if (pin != verifyPin) return PinVerdict::Mismatch;
  if (HasNonAscii(pin)) return PinVerdict::NotAscii;
  return PinVerdict::Valid;
}

void ReadSecret(const wxTextEntry& field, SecretBuffer& out) {
  wxString value = field.GetValue();
  std::string utf8 = value.utf8_string();
  out.Assign(utf8.data(), utf8.size());
  WipeText(utf8);
  WipeWx(value);
}

void SystemBeep() {
  if (BeepOverride()) BeepOverride()();
  else wxBell();
}

void SetSystemBeepForTesting(std::function<void()> beep) { BeepOverride() = std::move(beep); }

std::optional<LimitedText> LimitQuestion(const wxString& text, long insertionPoint) {
  const size_t length = text.length();
  if (length <= kQuestionMaxCharacters) return std::nullopt;
  // With 129 characters and the insertion point at 50, index 49 is erased and the point becomes
  // 49. The clamp turns a point of 0 into 1, so the index never falls below 0.
  if (length == kQuestionMaxCharacters + 1) {
    // A key typed: the character before the insertion point goes.
    const long at = std::clamp<long>(insertionPoint, 1, static_cast<long>(length));
    wxString shortened = text;
    shortened.erase(static_cast<size_t>(at - 1), 1);
    return LimitedText{shortened, at - 1};
  }
  // A text of 200 characters lands here and loses its last 72.
  return LimitedText{text.Left(kQuestionMaxCharacters), static_cast<long>(kQuestionMaxCharacters)};
}

}  // namespace Norvane
