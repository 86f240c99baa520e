// NorvaneGui: the dialog controller. Its NrvFileSystem base holds the token
// session and the server connection (whose sign-in callback it points at
// UrlHandlerCallback); its DialogHost decides where its windows go.
//
// A program makes one for the whole process, lazily; Master dialogs and
// other operations make further ones for their own use. Window thread only.
// The operations that may show a window hold a wx library reference while
// they run (wx_library.h).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/vault_items.h"
#include "core/vault/nrv_file_system.h"
#include "platform/secret_buffer.h"
#include "ui/controller/dialog_host.h"

class wxWindow;

namespace Norvane {

class NorvaneGui : public NrvFileSystem {
 public:
  // No token bound, no server connection, no owner window. Server texts go
  // to the host's sink; the event-logging policy is applied again.
  NorvaneGui();
  // The owner window, wx or foreign, stays alive.
  ~NorvaneGui();
  NorvaneGui(const NorvaneGui&) = delete;
  NorvaneGui& operator=(const NorvaneGui&) = delete;

  // The owner of every dialog, prompt and message box shown afterwards;
  // null (or 0) clears it.
  void SetParentWindow(wxWindow* window);
  void SetParentWindow(NativeWindowId foreign);
  wxWindow* ParentWindow() const { return host_->Parent(); }
  DialogHost& Host() { return *host_; }

  // 0 when a token of the type is connected and a session opens with the
  // cached credentials and the authentications the token requires plus
  // authFlags. Otherwise the sign-in prompt asks (anyToken: any token of
  // the type, else the one connected now): 0 when it verified, 16 when it
  // was left or "Personalize Now" was chosen (Personalize runs first).
  [[nodiscard]] int32_t EnsureTokenAndPin(uint8_t authFlags, int32_t typeFilter, bool anyToken);

  // The installed personalisation flow on the bound token (it asks for
  // what it needs itself): 0 when it ran through; non-zero without a
  // token, when the user stopped, or 50 when no flow is installed.
  [[nodiscard]] int32_t Personalize();

  // Installed flows (controller_flows.h); 50 while not installed.
  void RunMasterMenu(int32_t action);
  // quiet: only a signed-in session on the link's server is reused (its
  // vault opened when another is current) or a soft token's session
  // restored; where a sign-in would need a dialog, 2250 and no window.
  [[nodiscard]] int32_t HandleUrl(const VaultUrl& url, bool quiet = false);
  [[nodiscard]] int32_t ShowScreenFromUrl(const VaultUrl& url);
  [[nodiscard]] int32_t ShowNewPolicy(std::string_view host, int32_t port, std::string& name, std::string_view id,
                                      bool duplicate);
  [[nodiscard]] int32_t ShowItemProperties(std::string_view host, int32_t port, const VaultItem& item, int32_t tab);
  [[nodiscard]] int32_t ShowManagementLogs(std::string_view host, int32_t port);

  // Shows "Failed to <operation>. <reason>" over the owner and returns
  // code; 0 and 0x8010006E show nothing (error_reports.h).
  int32_t ReportError(std::string_view operation, int32_t code);

  // Carries out a server's certificate request (kind: 0 generate, 1
  // import, 2 renew) in PIV slot 0-23 of the bound token, asking about a
  // CHUID or a certificate in the slot first; brings in the registered
  // Master when it holds the token's management key
  // (server_certificates.cpp). 0; 31 no token or a bad slot; 5 the
  // session did not open; 0x8010006E declined or already explained; else
  // RunPkiRequest's result. Leaves no token session open.
  [[nodiscard]] int32_t WriteServerCertificate(int32_t kind, int32_t slot, std::string_view requestCode);
  // Shows a DER certificate or the certificate of a PIV certificate
  // object in the viewer over the owner; nothing for other bytes.
  void ViewCertificate(const std::vector<uint8_t>& bytes);

  // The PIN personalisation dialog for the token this object is bound to
  // (run_personalize_pin_dialog.cpp). 0 when the PIN was set (pinOut, when
  // given, holds it); 2 when no token answers; 0x8010006E when cancelled.
  // A null owner means ParentWindow().
  uint32_t RunPersonalizePinDialog(SecretBuffer* pinOut, bool pinExpired, wxWindow* owner);

 private:
  std::unique_ptr<DialogHost> host_;
};

// The vault file API's sign-in callback: 87 without a context, else
// HandleUrl of the controller it points at.
int32_t UrlHandlerCallback(void* context, const VaultUrl& url);

}  // namespace Norvane
