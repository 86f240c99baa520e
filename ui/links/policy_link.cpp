/*
 * Writes a vault link as text and gives that text to the mail program or the clipboard.
 * PolicyLinkText builds the address, and PolicyMailDraft sets it into a mailto address with one
 * more layer of escaping, so that the mail program's decoding yields the link again.
 * EmailPolicyLink and CopyPolicyLink turn away a link of kind VAULT_URL_NONE before they build or
 * open anything, and answer with Win32 codes. The clipboard is wx's unless SetClipboardForTesting
 * has set another, which is borrowed and not deleted here.
 */
#include "ui/links/policy_link.h"

#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/uri.h>

#include "platform/web_link.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

constexpr int32_t kDefaultLinkPort = 443;
constexpr int32_t kNoLink = static_cast<int32_t>(ERROR_PATH_NOT_FOUND);  // 3
constexpr wxStringCharType kLineBreaks[] = wxS("\r\n\r\n");

wxString Wide(std::string_view text) { return wxString::FromUTF8(text.data(), text.size()); }

// "&" and "?" would end the part they stand in.
void EscapeQueryMarks(wxString& text) {
  text.Replace("&", "%26");
  text.Replace("?", "%3f");
}

wxClipboard* testClipboard = nullptr;

wxString Normalised(const wxString& text) { return wxURI(text).BuildURI(); }

}  // namespace

std::string PolicyLinkText(const VaultUrl& link, bool escapeHash) {
  wxString text = "nrv://" + Wide(link.host);
  if (link.port != kDefaultLinkPort) text += wxString::Format(":%d", link.port);
  switch (link.type) {
    case VAULT_URL_PATH: text += "/" + Wide(link.vault) + Wide(link.path); break;
    case VAULT_URL_MANAGEMENT: text += "/" + Wide(link.value) + "/"; break;
    default: text += Wide(link.path); break;
  }
  text.Replace("\\", "/");
  EscapeQueryMarks(text);
  // Must come before Normalised: wxURI takes a bare "#" as the start of the fragment and leaves
  // it. The mail path passes false because it escapes "#" over the whole draft.
  if (escapeHash) text.Replace("#", "%23");
  return Normalised(text).utf8_string();
}

std::string PolicyMailDraft(std::string_view subject, std::string_view body, const VaultUrl& link,
                            std::string_view trailer) {
  wxString linkText = Wide(PolicyLinkText(link, false));
  wxString subjectText = Wide(subject), bodyText = Wide(body), trailerText = Wide(trailer);
  for (wxString* part : {&subjectText, &bodyText, &trailerText}) EscapeQueryMarks(*part);
  // The link's own escapes must survive one decoding: "a%20b" becomes "a%2520b", which the mail
  // program reads as "a%20b".
  linkText.Replace("%", "%25");
  wxString draft = "mailto:?subject=" + subjectText + "&body=" + bodyText;
  if (!bodyText.empty()) draft += kLineBreaks;
  draft += linkText + kLineBreaks + trailerText;
  // After the "%" step, so a "#" of the link becomes "%23" and not "%2523".
  draft.Replace("#", "%23");
  return Normalised(draft).utf8_string();
}

int32_t EmailPolicyLink(std::string_view subject, std::string_view body, const VaultUrl& link,
                        std::string_view trailer) {
  if (link.type == VAULT_URL_NONE) return kNoLink;
  if (OpenMailDraft(PolicyMailDraft(subject, body, link, trailer)) != ERROR_SUCCESS)
    return static_cast<int32_t>(ERROR_NOT_SUPPORTED);
  return 0;
}

int32_t CopyPolicyLink(const VaultUrl& link) {
  if (link.type == VAULT_URL_NONE) return kNoLink;
  const wxString text = Wide(PolicyLinkText(link, true));
  wxClipboard* clipboard = testClipboard != nullptr ? testClipboard : wxTheClipboard;
  // Open until Close below; SetData takes ownership of the new data object.
  if (!clipboard->Open()) return static_cast<int32_t>(ERROR_GEN_FAILURE);
  (void)clipboard->SetData(new wxTextDataObject(text));
  // Keeps the text after the program ends where a clipboard manager runs;
  // without one (as under Xvfb) there is nothing to keep it.
  (void)clipboard->Flush();
  clipboard->Close();
  return 0;
}

void SetClipboardForTesting(wxClipboard* clipboard) { testClipboard = clipboard; }

}  // namespace Norvane
