// The state of one connection to the management and vault server: the
// stream, the channel keys and counters, the identity logged in and the
// vault state. Owned by an NrvConnection and used only under its session
// lock.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/channel_ciphers.h"
#include "core/net/net_connection.h"
#include "core/net/vault_state.h"
#include "core/token/codec/token_id.h"
#include "platform/secret_buffer.h"

namespace Norvane {

// Where the server's texts for the user go. The record belongs to the
// caller; the callback runs on the calling thread under the session lock.
struct MessageSink {
  uintptr_t userData = 0;
  void (*callback)(uintptr_t userData, std::string_view text, uint32_t code) = nullptr;
};

// The part of the login state that callers copy out as a snapshot.
struct SessionHead {
  bool connected = false;          // a channel is open
  bool loggedIn = false;           // a token or soft token logged in on it
  uint32_t vaultAccountKind = 0;   // 0, 2 or 3; 0 after disconnecting
  std::string currentServer;       // where a redirect moved the session
  std::string currentVault;
  std::string homeHost;            // the server Connect reached
};

struct SessionLoginState : SessionHead {
  int32_t homePort = 0;
  uint32_t messagesSent = 0;  // reset when the channel closes
  TokenId tokenId{};          // all zero after disconnecting
  uint8_t vaultFlag = 0;
};

struct ServerSession {
  // The connection's other session, which the vault file system switches
  // to (NrvConnection::ResetSession); owned by the current session and freed
  // when it disconnects or ends.
  std::unique_ptr<ServerSession> alternateSession;
  SessionLoginState login;
  bool channelKeyed = false;
  // A TcpConnection from construction on; a TlsConnection when the server
  // speaks TLS.
  std::unique_ptr<NetConnection> connection;
  // Message counters of the keyed TCP channel (the GCM nonces).
  uint64_t receiveCounter = 0;
  uint64_t sendCounter = 0;
  // Keyed TLS channel.
  std::unique_ptr<AesCtrCipher> ctrReceive;
  std::unique_ptr<AesCtrCipher> ctrSend;
  // Keyed TCP channel.
  std::unique_ptr<AesGcmCipher> gcmReceive;
  std::unique_ptr<AesGcmCipher> gcmSend;
  // TokenId text -> proven on this channel.
  std::map<std::string, bool> authenticatedTokens;
  uint64_t vaultAccountId = 0;
  bool accountOpen = false;
  // Locked for the session's life, zeroed on disconnect.
  SecretBuffer vaultKey{kVaultKeySize};
  // The open-file table of the vault file system (at most 4095 entries).
  std::vector<OpenVault> openVaults;
  // The last vault file number issued; follows the connection across its
  // two sessions.
  int32_t fileNumberCounter = 0;
  bool selfTestFailed = false;  // the logins then fail with 31
  // The scrambled soft-token credential; empty when none.
  SecretBuffer cachedCredential;

  ServerSession();
  ~ServerSession();
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;
};

// The five bytes of a TokenId.
std::vector<uint8_t> TokenIdToBytes(const TokenId& id);

}  // namespace Norvane
