// Small pieces the Master dialogs share: the busy cursor that a message box
// interrupts, worded texts, the status lines, the registration state of a
// target and the end of a dialog from its token refresh.
#pragma once
#include <wx/string.h>

#include <string>

#include "core/token/session/token_info.h"
#include "platform/secret_buffer.h"

class wxDialog;
class wxStaticText;
class wxTextCtrl;

namespace Norvane {

// The busy cursor while a dialog works on a token; End() takes it away
// before a message box, at most once.
class BusyCursorScope {
 public:
  BusyCursorScope();
  ~BusyCursorScope() { End(); }
  BusyCursorScope(const BusyCursorScope&) = delete;
  BusyCursorScope& operator=(const BusyCursorScope&) = delete;
  void End();

 private:
  bool on_ = true;
};

// A text with the product's wording for "USB token".
wxString Worded(const std::string& text);

// A status line: the text unwrapped, laid out, wrapped at 285 pixels and
// laid out again.
void ShowStatusLine(wxDialog& dialog, wxStaticText& line, const wxString& text);

// The token answered a read with non-zero flags (TokenInfo::valid also
// needs every object asked for, which a new token lacks).
bool Answered(const TokenInfo& info);


// The text of a PIN field in a locked buffer; wx's copies are wiped.
SecretBuffer TakeSecret(wxTextCtrl& field);

// Ends the modal dialog with `code` once its loop runs: a refresh may come
// from the initialisation, before ShowModal's loop has started.
void EndModalFromRefresh(wxDialog& dialog, int code);

}  // namespace Norvane
