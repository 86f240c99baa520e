/*
 * Reads text out of dialog controls, fills the dialling-code box from the country box, and passes
 * a text from a worker thread to the window thread.
 */
#include "ui/portal/dialog_fields.h"

#include <wx/textctrl.h>
#include <wx/window.h>

#include <utility>

#include "ui/frame/frame_dialog.h"
#include "ui/frame/secret_entry.h"
#include "ui/portal/portal_fields.h"

namespace Norvane {

std::string ReadField(wxWindow* dialog, int id) {
  wxWindow* control = FindChild(dialog, id);
  std::string text = control ? std::string(control->GetLabel().utf8_string()) : std::string();
  // For a text entry the typed value replaces the label read above.
  if (auto* entry = dynamic_cast<wxTextEntry*>(control)) text = entry->GetValue().utf8_string();
  if (text.empty() && control) control->SetFocus();
  return text;
}

bool ReadSecretField(wxWindow* dialog, int id, SecretBuffer& out) {
  wxWindow* control = FindChild(dialog, id);
  // Cleared first, so that a missing child or one without text entry cannot leave an old secret in
  // the buffer.
  out.Clear();
  if (auto* entry = dynamic_cast<wxTextEntry*>(control)) out = ReadSecretEntry(*entry);
  if (out.empty() && control) control->SetFocus();
  return !out.empty();
}

void FillCountryCode(wxWindow* dialog, int countryId, int codeId) {
  const std::string country = ReadField(dialog, countryId);
  auto* code = dynamic_cast<wxTextEntry*>(FindChild(dialog, codeId));
  if (!code) return;
  const size_t plus = country.find('+');
  // "Germany  +49" gives "+49". ChangeValue sends no text event, so handlers of the code box do
  // not run.
  code->ChangeValue(plus == std::string::npos ? wxString() : wxString::FromUTF8(country.substr(plus)));
}

void ServerMessageSlot::Store(std::string_view text) {
  std::lock_guard lock(mutex_);
  text_.assign(text);
}

std::string ServerMessageSlot::Take() {
  std::lock_guard lock(mutex_);
  // Reading and emptying share one lock, so a text stored in between cannot be lost.
  return std::exchange(text_, {});
}

void StoreServerMessage(uintptr_t userData, std::string_view text, uint32_t /*code*/) {
  if (userData == 0) return;
  reinterpret_cast<ServerMessageSlot*>(userData)->Store(text);
}

}  // namespace Norvane
