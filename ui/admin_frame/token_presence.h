// Keeping an administration dialog in step with the tokens plugged in.
//
// TokenPresencePoll is the 500 ms poll a dialog holds as a member (a
// dialog is no timer itself: both would be event handlers): every tick
// asks the watched session, without waiting, whether a reader or card
// changed, and runs the dialog's RefreshTokenState once when one did.
// CheckTokenPresence tells whether a session has a usable token, and why
// not in the words of the sign-in prompt.
#pragma once
#include <wx/string.h>
#include <wx/timer.h>

#include <cstdint>
#include <functional>

#include "core/token/session/nr_usb_token.h"

namespace Norvane {

class TokenPresencePoll : public wxTimer {
 public:
  static constexpr int kIntervalMs = 500;

  // session: not owned, outlives the poll.
  TokenPresencePoll(NrUsbToken* session, std::function<void()> refreshTokenState);

  // Primes the change counter, refreshes once and starts ticking. From
  // the dialog's constructor or its initialisation handler.
  void Begin();
  // One tick; never waits.
  void Notify() override;

 private:
  NrUsbToken* session_;
  std::function<void()> refresh_;
  int32_t changeCounter_ = 0;
};

// search: connect a token of `type` (as NrUsbToken::Connect takes it);
// else the token the session is bound to must answer. False with the
// reason in `status`.
bool CheckTokenPresence(bool search, wxString& status, NrUsbToken* session, int32_t type);

}  // namespace Norvane
