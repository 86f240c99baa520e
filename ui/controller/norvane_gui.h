// NorvaneGui: the dialog controller. A program makes one for the whole
// process; its NrUsbToken part is the token session of every drive
// operation, its NrvConnection part the server connection of the console
// dialogs, and the parent window set here owns what it shows.
#pragma once
#include <cstdint>
#include <functional>

#include "core/net/nrv_connection.h"
#include "core/token/session/nr_usb_token.h"
#include "platform/secret_buffer.h"

class wxWindow;

namespace Norvane {

class NorvaneGui : public NrvConnection, public NrUsbToken {
 public:
  // No token bound, no server connection, no parent window.
  NorvaneGui() = default;
  // The token part goes first (its session ended), then the connection.
  ~NorvaneGui() = default;
  NorvaneGui(const NorvaneGui&) = delete;
  NorvaneGui& operator=(const NorvaneGui&) = delete;

  NrUsbToken& Token() { return *this; }
  NrvConnection& Connection() { return *this; }

  // The owner of every dialog, prompt and message box shown afterwards;
  // null clears it. Window thread only.
  void SetParentWindow(wxWindow* window) { parentWindow_ = window; }
  wxWindow* ParentWindow() const { return parentWindow_; }

  // 0 when a token of the type is connected and a session opens with the
  // cached credentials and the authentications the token requires plus
  // authFlags. Otherwise the sign-in prompt asks (anyToken: any token of
  // the type, else the one connected now): 0 when it verified, 16 when it
  // was left or "Personalize Now" was chosen (Personalize runs first).
  [[nodiscard]] int32_t EnsureTokenAndPin(uint8_t authFlags, int32_t typeFilter, bool anyToken);

  // Proves the current PIN and security answer of the connected token in
  // the sign-in prompt, then runs the personalisation flow. 0 when it ran
  // through; non-zero without a token, when the user stopped, or when no
  // flow is installed.
  [[nodiscard]] int32_t Personalize();
  // The personalisation dialogs the program installs (PIN, questions,
  // description, registration with a Master); their result is Personalize's.
  void SetPersonalizationFlow(std::function<int32_t(NorvaneGui&)> flow) { personalizationFlow_ = std::move(flow); }

  // The PIN personalisation dialog for the token this object is bound to
  // (run_personalize_pin_dialog.cpp). 0 when the PIN was set (pinOut, when
  // given, holds it); 2 when no token answers; 0x8010006E when cancelled.
  // A null owner means ParentWindow(). Window thread only.
  uint32_t RunPersonalizePinDialog(SecretBuffer* pinOut, bool pinExpired, wxWindow* owner);

 private:
  wxWindow* parentWindow_ = nullptr;
  std::function<int32_t(NorvaneGui&)> personalizationFlow_;
};

}  // namespace Norvane
