// NrvFileSystem: the vault file API object. It joins a server connection
// and a token session, and calls its RequestHandler back when a link needs
// a session it cannot open by itself (the dialog controller points it at
// its own link handling). The file operations grow here.
#pragma once
#include <cstdint>

#include "core/net/nrv_connection.h"
#include "core/net/vault_state.h"
#include "core/token/session/nr_usb_token.h"

namespace Norvane {

// The sign-in callback: empty when function is null.
struct RequestHandler {
  void* context = nullptr;
  int32_t (*function)(void* context, const VaultUrl& url) = nullptr;
};

class NrvFileSystem : public NrvConnection, public NrUsbToken {
 public:
  // No token bound, no connection, no callback, callbacks allowed.
  NrvFileSystem() = default;
  // The token part goes first, then the connection.
  ~NrvFileSystem() = default;
  NrvFileSystem(const NrvFileSystem&) = delete;
  NrvFileSystem& operator=(const NrvFileSystem&) = delete;

  NrUsbToken& Token() { return *this; }
  NrvConnection& Connection() { return *this; }

  RequestHandler requestHandler;
  // Set: the connection step never calls requestHandler.
  bool suppressRequests = false;
};

}  // namespace Norvane
