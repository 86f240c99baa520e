// The rules the PIN dialogs judge a new PIN by while it is typed, and the
// small pieces the token dialogs share: reading a PIN field into a locked
// buffer, the system beep, and the length limit of a question of one's own.
// Lengths count characters (code points), as wxString does here.
#pragma once
#include <wx/string.h>

#include <functional>
#include <optional>

#include "platform/secret_buffer.h"

class wxTextEntry;

namespace Norvane {

// The longest PIN a USB token holds, and the shortest any PIN may be.
inline constexpr size_t kPinMaxCharacters = 8;
inline constexpr size_t kPinMinCharacters = 4;
// What a PIN field takes; beyond it the field refuses and tells.
inline constexpr int kPinFieldLength = 64;

enum class PinVerdict { Missing, TooShort, TooLong, Mismatch, NotAscii, Valid };

// The status line's text of a verdict.
wxString PinVerdictText(PinVerdict verdict);

// The PIN change dialog: a PIN or verify PIN beyond eight characters is
// too long before the two are compared.
PinVerdict ChangePinVerdict(const wxString& newPin, const wxString& verifyPin);
// The wizard's first step: the same checks without the length limit,
// which its Next button enforces (PinTooLong then replaces the text).
PinVerdict PersonalizePinVerdict(const wxString& pin, const wxString& verifyPin);
bool PinTooLong(const wxString& pin);

// Whether the text holds a character outside 7-bit ASCII.
bool HasNonAscii(const wxString& text);

// The field's text as UTF-8 in `out`; the copies on the way are wiped.
void ReadSecret(const wxTextEntry& field, SecretBuffer& out);

// The platform's beep (wxBell); tests put a counter in its place (empty:
// the bell again).
void SystemBeep();
void SetSystemBeepForTesting(std::function<void()> beep);

// A security question of one's own holds at most this many characters.
inline constexpr size_t kQuestionMaxCharacters = 128;
struct LimitedText {
  wxString text;
  long insertionPoint = 0;
};
// The question text cut back to the limit: one character over (a key
// typed) loses the character before the insertion point, which moves back
// one place; more (a paste) keeps the first 128 with the insertion point at
// the end. Nothing for a text within the limit.
std::optional<LimitedText> LimitQuestion(const wxString& text, long insertionPoint);

}  // namespace Norvane
