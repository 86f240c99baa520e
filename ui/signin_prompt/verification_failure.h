// The one report of a failed PIN, answer or password check on the token.
#pragma once
#include <cstdint>
#include <string>

class wxWindow;

namespace Norvane {

// The text for a verification that ended with `result` (10 wrong value, 4
// blocked, else a communication failure); `what` names the value, such as
// "PIN". Empty for result 0.
std::string VerificationFailureText(int32_t result, int32_t triesLeft, const std::string& what);

// Shows that text in an error box captioned "Verification Failed" owned by
// `parent`; nothing for result 0.
void ShowVerificationFailure(wxWindow* parent, int32_t result, int32_t triesLeft, const std::string& what);

}  // namespace Norvane
