/*
 * Gives the Master dialogs their busy cursor, status texts, PIN hand-over and delayed ending, as
 * helpers that share no state with one another.
 */
#include "ui/master_dialogs/dialog_support.h"

#include <wx/dialog.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "core/token/codec/text.h"

namespace Norvane {
namespace {

constexpr int kStatusWrapWidth = 285;

}  // namespace

BusyCursorScope::BusyCursorScope() { wxBeginBusyCursor(); }

void BusyCursorScope::End() {
  // wx counts nested busy cursors, so a second End, from the destructor after an explicit call,
  // would take away one that belongs to another scope.
  if (!on_) return;
  on_ = false;
  wxEndBusyCursor();
}

wxString Worded(const std::string& text) { return wxString::FromUTF8(ApplyTokenWording(text)); }

void ShowStatusLine(wxDialog& dialog, wxStaticText& line, const wxString& text) {
  line.SetLabel(text);
  dialog.Layout();
  line.Wrap(dialog.FromDIP(kStatusWrapWidth));
  dialog.Layout();
  line.Refresh();
}

bool Answered(const TokenInfo& info) { return !IsNullTokenId(info.tokenId); }

SecretBuffer TakeSecret(wxTextCtrl& field) {
  wxString value = field.GetValue();
  wxScopedCharBuffer utf8 = value.utf8_str();
  SecretBuffer secret(utf8.data(), utf8.length());
  SecureWipe(utf8.data(), utf8.length());
  SecureWipe(const_cast<wchar_t*>(value.wc_str()), value.length() * sizeof(wchar_t));
  return secret;
}

void EndModalFromRefresh(wxDialog& dialog, int code) {
  dialog.CallAfter([&dialog, code] {
    // When two endings are queued, the second finds the dialog no longer modal and does nothing.
    if (dialog.IsModal()) dialog.EndModal(code);
  });
}

}  // namespace Norvane
