// A management-policy link handed out as text: in a new e-mail draft of the
// user's mail program, or on the clipboard. The policy dialog reaches both
// through the actions installed at start-up (policy_properties.h); neither
// shows anything, the caller reports the result.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/net/vault_state.h"

class wxClipboard;

namespace Norvane {

// "nrv://" host [":" port unless 443] then by kind: 2 "/" vault path, 3 "/"
// value "/", others the path; "\" made "/", "&" and "?" escaped ("#" too
// when escapeHash), then rebuilt by wxURI, which escapes what a URI may not
// hold and keeps the escapes already there.
std::string PolicyLinkText(const VaultUrl& link, bool escapeHash);

// The "mailto:" address of the draft: subject, body, two line breaks (none
// when the body is empty), the link (each "%" written "%25"), two line
// breaks and the trailer.
std::string PolicyMailDraft(std::string_view subject, std::string_view body, const VaultUrl& link,
                            std::string_view trailer);

// 0 once the draft went to the link opener; 3 for a link of kind 0; 50 when
// the opener could not be started.
[[nodiscard]] int32_t EmailPolicyLink(std::string_view subject, std::string_view body, const VaultUrl& link,
                                      std::string_view trailer);
// 0 once the link text is on the clipboard (a flush that finds no clipboard
// manager is not a failure); 3 for a link of kind 0; 31 when the clipboard
// cannot be opened.
[[nodiscard]] int32_t CopyPolicyLink(const VaultUrl& link);

// Tests hand in a clipboard of their own (GTK's opens always); null puts
// wx's back.
void SetClipboardForTesting(wxClipboard* clipboard);

}  // namespace Norvane
