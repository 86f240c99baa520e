/*
 * Turns the parsed command line into one run of the explorer and says whether the event loop
 * follows. The cases are tried in a fixed order: usage error, unsupported link, request without a
 * window, then the window; the first three return before a frame exists. A PIN is verified on the
 * controller that goes on to do the work, so the windowless path and the panel each check it on
 * their own token. OnInit hands the outcome to wx and keeps the exit code.
 */
#include "explorer/start_up.h"

#include <wx/icon.h>

#include <cstdio>

#include "core/token/codec/text.h"
#include "core/vault/vault_url.h"
#include "explorer/explorer_frame.h"
#include "explorer/explorer_messages.h"
#include "explorer/explorer_panel.h"
#include "explorer/remote_manager.h"
#include "ui/controller/norvane_gui.h"
#include "ui/frame/pictures.h"
#include "ui/texts/texts.h"

namespace Norvane {
namespace {

constexpr uint32_t kSupportPageEntry = 3178;
constexpr uint32_t kDefaultVaultServerEntry = 3191;
constexpr int kUsbTokenPicture = 3222;

// Written by length, as a view need not end in a zero. The flush puts the text out before a
// message box that follows can hold the process up.
void WriteOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Connects a token of any type and verifies the PIN on it; the PIN goes.
bool VerifyStartPin(NrUsbToken& token, SecretBuffer& pin) {
  // If the connection fails, the PIN is never tried on the token.
  const bool verified = token.Connect(kTokenTypeAny) == kTokenOk && token.VerifyPin(pin) == kTokenOk;
  pin.Clear();
  return verified;
}

void ShowUnsupportedLink() {
  const std::string text =
      "The version of NorvaneVault Explorer installed on this computer does not support a feature requested by the "
      "remote server. Please visit " +
      WideToUtf8(LoadText(kSupportPageEntry)) + " to download the latest software.";
  (void)ExplorerMessageBox(wxString::FromUTF8(text), "Feature Not Supported", wxOK | wxICON_WARNING, nullptr);
}

// The remote-management options win over the link's kind, so even a synchronisation link runs
// without a window when one of them is set.
bool IsWindowless(const ExplorerOptions& options, const VaultUrl& link) {
  if (options.remoteManage || options.manageAny) return true;
  switch (link.type) {
    case VAULT_URL_MANAGEMENT:
    case VAULT_URL_SESSION:
    case VAULT_URL_SOFTTOKEN:
    case VAULT_URL_UI: return true;
    default: return false;
  }
}

StartOutcome RunWindowless(ExplorerOptions& options, const std::string& urlText, const VaultUrl& link) {
  NorvaneGui gui;
  if (!options.pin.empty() && !VerifyStartPin(gui.Token(), options.pin)) {
    WriteOut(kPinFailedLine);
    return {false, kExitPinFailed};
  }
  // The session's result is dropped: a cancelled dialog still ends the process with 0.
  if (const RemoteManagementMode mode = RemoteManagementModeOf(options); mode.mode != 0) {
    const VaultUrl server = ParseVaultUrl(urlText);
    (void)RunExplorerRemoteManager(gui, server.host, server.port, mode.mode, mode.flag);
    return {false, 0};
  }
  // The report's return value becomes the exit code; a soft token link with a malformed value, for
  // example, ends with 87.
  const int32_t result = gui.HandleUrl(link);
  return {false, gui.ReportError(WindowlessOperationText(link.type), result)};
}

}  // namespace

// Each text completes a sentence that starts with "Failed to", as in "Failed to create a Norvane."
std::string WindowlessOperationText(int32_t type) {
  switch (type) {
    case VAULT_URL_MANAGEMENT: return "receive management changes";
    case VAULT_URL_SESSION: return "authenticate with server";
    case VAULT_URL_SOFTTOKEN: return "create a Norvane";
    case VAULT_URL_UI: return "run the requested feature because it is not supported by this software version";
    default: return "perform the requested operation";
  }
}

std::string SyncFolderUrl(const VaultUrl& link) {
  std::string url = "nrv://" + link.host;
  if (link.port != 443) url += ":" + std::to_string(link.port);
  if (!link.vault.empty()) url += "/" + link.vault;
  url += link.path;
  for (char& c : url)
    if (c == '\\') c = '/';
  return url;
}

StartOutcome RunExplorerStartUp(ExplorerOptions& options) {
  (void)SetTokenWording("Norvane", "Norvane Token");
  // The banner of the shared dialogs is drawn by the frame layer itself.
  if (options.usageError) {
    WriteOut(kExplorerUsage);
    (void)ExplorerMessageBox(wxString::FromUTF8(kExplorerUsage.data(), kExplorerUsage.size()), "Invalid Parameter",
                             wxOK | wxICON_WARNING, nullptr);
    return {false, kExitUsage};
  }
  const std::string urlText =
      options.urlGiven ? options.serverUrl : "nrv://" + WideToUtf8(LoadText(kDefaultVaultServerEntry));
  const VaultUrl link = ParseVaultUrl(urlText);
  // Comes before the windowless test, so an unknown link ends here even with remote management
  // asked for, and with exit code 0.
  if (link.type == VAULT_URL_NONE) {
    ShowUnsupportedLink();
    return {false, 0};
  }
  if (IsWindowless(options, link)) return RunWindowless(options, urlText, link);

  // wx owns a top-level window, so the failing paths below call Destroy and never delete.
  auto* frame = new NrvExplorerFrame();
  NrvExplorerPanel& panel = frame->Panel();
  if (!options.pin.empty() && !VerifyStartPin(panel.Gui().Token(), options.pin)) {
    WriteOut(kPinFailedLine);
    frame->Destroy();
    return {false, kExitPinFailed};
  }
  if (link.type == VAULT_URL_SYNC) {
    // Download wins if both options are set.
    const int choice = options.download ? kSyncDownload : options.upload ? kSyncUpload : kSyncAsk;
    if (!panel.StartFolderSync(SyncFolderUrl(link), link.value, choice)) {
      frame->Destroy();
      return {false, kExitUsage};
    }
    // Returns ahead of the Show call below, with the event loop still needed for the
    // synchronisation.
    return {true, 0};
  }
  panel.shown = true;
  wxIcon icon;
  icon.CopyFromBitmap(DrawPicture(kUsbTokenPicture, wxSize(32, 32), frame->GetBackgroundColour()));
  frame->SetIcon(icon);
  frame->Show();
  if (options.urlGiven) {
    const wxString location = wxString::FromUTF8(urlText);
    // Set before navigating, so the link stays in the address box even when the sign-in is
    // declined.
    panel.SetAddress(location);
    (void)panel.NavigateTo(location, kAnyVaultKind);
    // If navigating left no connected token in the kept information, it is read here. Both results
    // are ignored, because the window opens without a token too.
    if (!panel.KeptTokenInfo().connected) {
      (void)panel.Gui().Token().Connect(kTokenTypeAny);
      (void)panel.Gui().Token().GetTokenInfo(panel.KeptTokenInfo(), kInfoIdentity);
    }
  }
  return {true, 0};
}

// False makes wx leave without running the event loop, so the exit code is stored first for
// ExitCode to return.
bool MyApp::OnInit() {
  const StartOutcome outcome = RunExplorerStartUp(options_);
  exitCode_ = outcome.exitCode;
  return outcome.runLoop;
}

}  // namespace Norvane
