/*
 * Links the drive engine to the message boxes, the progress display and the one token session that
 * the dialog controller owns. For an existing drive, the key set decides which connected token is
 * bound to that session before its PIN is asked for; if none fits or binding fails, the prompt
 * accepts any token. The binding outlives the call, so later token work on the same session uses
 * the token chosen here.
 */
#include "client/secure_drive/engine_services.h"

#include <fstream>

#include "client/program/process_objects.h"
#include "client/progress/progress_display.h"
#include "client/secure_drive/container_access.h"
#include "client/secure_drive/container_layout.h"
#include "core/token/codec/token_id.h"
#include "core/token/session/nr_usb_token.h"
#include "platform/secret_buffer.h"
#include "ui/controller/norvane_gui.h"

namespace Norvane {

BoxAnswer DriveBox(wxWindow* owner, const std::string& text, const char* caption, BoxButtons buttons,
                   BoxIcon icon) {
  return MessageBoxWithProgress(owner, wxString::FromUTF8(text), wxString::FromUTF8(caption), buttons, icon);
}

bool HideDriveProgress() { return HideProgress(); }
void StartDriveProgress() { (void)StartProgress(); }

bool CurrentTokenPresent(NrUsbToken& token) {
  // Only the opening counts as the answer; the session is ended again whatever came of it.
  const TokenResult opened = token.BeginSession(0);
  (void)token.EndSession();
  return opened == kTokenOk;
}

int EnsureDriveToken(wxWindow* owner) {
  NorvaneGui& gui = TheNorvaneGui();
  gui.SetParentWindow(owner);
  return gui.EnsureTokenAndPin(0, kTokenTypeAny, true);
}

namespace {

// The key set names the token or one of its groups (named or not).
bool Opens(const KeySet& keySet, const TokenInfo& info) {
  // Works on a copy, so the two group lists can be joined without changing the caller's token
  // info.
  std::vector<GroupEntry> groups = info.groups;
  groups.insert(groups.end(), info.unnamedGroups.begin(), info.unnamedGroups.end());
  return CanTokenOpenKeySet(keySet, info.tokenId, groups);
}

}  // namespace

std::optional<TokenId> TokenThatOpens(const KeySet& keySet) {
  NrUsbToken& session = TheNorvaneGui().Token();
  TokenInfo bound;
  session.GetTokenInfo(bound, 0);
  const std::vector<TokenListEntry> connected = ListConnectedTokens(kTokenTypeAny);
  if (!IsNullTokenId(bound.tokenId)) {
    for (const TokenListEntry& e : connected) {
      // The bound token counts only if it is still in the connected list; one that was pulled out
      // is passed over.
      if (e.tokenId != bound.tokenId) continue;
      TokenInfo info;
      if (Opens(keySet, session.GetTokenInfo(info, kInfoGroups))) return bound.tokenId;
    }
  }
  // The groups are read without a PIN, on a card of the probe's own.
  for (const TokenListEntry& e : connected) {
    if (e.tokenId == bound.tokenId) continue;
    NrUsbToken probe;
    TokenInfo info;
    // A token that cannot be selected is skipped, so one bad reader does not end the search.
    if (probe.SelectToken(e.tokenId) == kTokenOk && Opens(keySet, probe.GetTokenInfo(info, kInfoGroups)))
      return e.tokenId;
  }
  return std::nullopt;
}

int EnsureDriveTokenFor(wxWindow* owner, const KeySet& keySet) {
  const std::optional<TokenId> chosen = TokenThatOpens(keySet);
  if (!chosen) return EnsureDriveToken(owner);
  NorvaneGui& gui = TheNorvaneGui();
  // The token can be removed between the search and this call; then any token is asked for.
  if (gui.Token().SelectToken(*chosen) != kTokenOk) return EnsureDriveToken(owner);
  gui.SetParentWindow(owner);
  // The prompt asks for this token, and names it.
  return gui.EnsureTokenAndPin(0, kTokenTypeAny, false);
}

int EnsureDriveTokenFor(wxWindow* owner, const std::string& container) {
  SecretValue<KeySet> keySet;
  keySet.get().fill(0);
  std::ifstream in(container, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(kKeySetOffset));
  // Unlike a partly filled key set, a file too short for a whole one is not used to pick a token.
  if (!in || !in.read(reinterpret_cast<char*>(keySet.get().data()), static_cast<std::streamsize>(kKeySetSize)))
    return EnsureDriveToken(owner);
  return EnsureDriveTokenFor(owner, keySet.get());
}

}  // namespace Norvane
