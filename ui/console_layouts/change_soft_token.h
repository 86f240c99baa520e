// The soft-token dialog a soft-token link (kind 7) opens: it creates a new
// soft token for the link's server, or gives a stored one a new PIN, after
// the user agreed to a question that names that server.
#pragma once
#include <cstdint>

#include "core/net/vault_state.h"
#include "platform/secret_buffer.h"
#include "ui/console_layouts/soft_token_layouts.h"

namespace Norvane {

class NorvaneGui;

class wxChangeSoftToken : public ChangeSoftToken {
 public:
  // gui: not owned, outlives the dialog. Not shown here.
  wxChangeSoftToken(wxWindow* parent, NorvaneGui& gui);
  // The PIN fields and the PIN taken from them are wiped.
  ~wxChangeSoftToken() override;

  // Checks the link, asks, shows the dialog once and has the server client
  // create the soft token. 0; 87 an invalid link value; 0x8010006E declined,
  // cancelled, already there (create) or not there (reset); else the
  // connection's or the creation's code.
  [[nodiscard]] int32_t CreateOrReset(const VaultUrl& link);

 protected:
  void OnOK(wxCommandEvent& event) override;

  NorvaneGui& gui_;
  // The new PIN, taken when OK passed its checks.
  SecretBuffer newPin_;
};

}  // namespace Norvane
