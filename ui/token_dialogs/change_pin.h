// The PIN change dialog: the holder of a personalised token gives the
// current PIN and the new one twice; the new PIN is judged while it is
// typed, the current one verified on the token and the new one written.
// It works on the controller's token session (not owned) and keeps in step
// with the token through the 500 ms token-presence poll.
#pragma once
#include <wx/button.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cstdint>

#include "core/token/session/nr_usb_token.h"
#include "ui/admin_frame/admin_layout.h"
#include "ui/admin_frame/token_presence.h"

namespace Norvane {

// The layout. Its controls are public: tests and the flow reach them.
class ChangePin : public AdminLayout {
 public:
  ChangePin(wxWindow* parent, const wxString& title);

  wxStaticText* tokenStatus_;
  wxTextCtrl* currentPin_;
  wxStaticText* pinStatus_;
  wxTextCtrl* newPin_;
  wxTextCtrl* verifyPin_;
  wxButton* ok_;
  wxButton* cancel_;

  virtual void OnPinText(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnPinMaxLen(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnOK(wxCommandEvent& event) { SkipEvent(event); }
};

class wxChangePin : public ChangePin {
 public:
  // session: the controller's, outlives the dialog.
  wxChangePin(wxWindow* parent, NrUsbToken* session);
  // Stops the poll and empties the PIN fields.
  ~wxChangePin() override;

  void OnPinText(wxCommandEvent& event) override;
  void OnPinMaxLen(wxCommandEvent& event) override;
  void OnOK(wxCommandEvent& event) override;

  // One tick of the poll, as the timer runs it.
  void Notify() { poll_.Notify(); }
  void RefreshTokenState();

 private:
  NrUsbToken* token_;
  int32_t typeFilter_ = 0;
  bool search_ = false;
  // The bound token answers and is personalised: only then may OK write.
  bool tokenReady_ = false;
  wxString tokenText_;  // the status line unwrapped
  TokenPresencePoll poll_;
};

}  // namespace Norvane
