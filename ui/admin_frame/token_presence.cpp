/*
 * Refreshes a dialog when its session reports a change, and words the reason when no usable token
 * is found.
 */
#include "ui/admin_frame/token_presence.h"

#include "core/token/session/token_info.h"
#include "ui/signin_prompt/prompt_rules.h"

namespace Norvane {

TokenPresencePoll::TokenPresencePoll(NrUsbToken* session, std::function<void()> refreshTokenState)
    : session_(session), refresh_(std::move(refreshTokenState)) {}

void TokenPresencePoll::Begin() {
  (void)session_->WaitForChange(changeCounter_, 0);
  // Runs after the counter was brought up to date, so the first tick does not report the same
  // change again.
  refresh_();
  Start(kIntervalMs, wxTIMER_CONTINUOUS);
}

void TokenPresencePoll::Notify() {
  if (session_->WaitForChange(changeCounter_, 0)) refresh_();
}

// Writes status only on failure; on success the caller's text stays.
bool CheckTokenPresence(bool search, wxString& status, NrUsbToken* session, int32_t type) {
  if (search) {
    if (session->Connect(static_cast<TokenType>(type)) == kTokenOk) return true;
    status = wxString::FromUTF8(NoTokenStatus(false, type));
    return false;
  }
  TokenInfo info;
  if (session->GetTokenInfo(info, 1).valid) return true;
  status = wxString::FromUTF8(NoTokenStatus(true, type));
  return false;
}

}  // namespace Norvane
