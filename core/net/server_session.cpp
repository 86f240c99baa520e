#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "core/net/nrv_connection.h"
#include "core/net/tcp_connection.h"
#include "core/net/tls_connection.h"
#include "core/token/crypto/crypto.h"
#include "platform/settings.h"
#include "platform/system_random.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

constexpr uint8_t kProtocolBytes[2] = {0xE2, 0x2C};
constexpr size_t kRandomSize = 32;
constexpr size_t kGcmTagSize = 16;
constexpr size_t kKeyedHeadSize = 8;
constexpr size_t kTlsSeedSize = 128;
// The handshake went unanswered: the server is taken to speak TLS.
constexpr uint32_t kHandshakeUnanswered = UINT32_MAX;

// The value length a record head announces. `extra` holds the length bytes
// that follow the length byte; the low two bits of a long-form length byte
// say how many there are.
uint32_t RecordValueLength(uint8_t lengthByte, const uint8_t* extra, uint32_t extraCount) {
  if ((lengthByte & 0x80) == 0) return lengthByte;
  uint32_t length = 0;
  for (uint32_t i = 0; i < extraCount; ++i) length = (length << 8) | extra[i];
  return length;
}

// A wait that ends when the caller cancels or when `limitMs` have passed,
// whichever comes first; the connection asks it every slice.
struct BoundedWait {
  const CancelCheck* caller;
  uint64_t start;
  uint64_t limitMs;
  CancelCheck check{reinterpret_cast<uintptr_t>(this), 0, &BoundedWait::GoOn};

  static bool GoOn(uintptr_t self) {
    const auto* wait = reinterpret_cast<const BoundedWait*>(self);
    return !CancelRequested(wait->caller) && ElapsedMilliseconds(wait->start) < wait->limitMs;
  }
};

uint32_t ExtraLengthBytes(uint8_t lengthByte) { return (lengthByte & 0x80) != 0 ? (lengthByte & 0x03u) : 0; }

// The channel key that the bootstrap key makes of a handshake random.
bool ChannelKeyFromRandom(const SecretBuffer& bootstrapKey, const uint8_t random[kRandomSize], SecretBuffer& key) {
  key = SecretBuffer(kRandomSize);
  return AesEcbCrypt(0, bootstrapKey.data(), random, key.data(), kRandomSize) == 0;
}

}  // namespace

std::vector<uint8_t> TokenIdToBytes(const TokenId& id) { return {id.begin(), id.end()}; }

ServerSession::ServerSession()
    : connection(std::make_unique<TcpConnection>()),
      ctrReceive(std::make_unique<AesCtrCipher>()),
      ctrSend(std::make_unique<AesCtrCipher>()),
      gcmReceive(std::make_unique<AesGcmCipher>()),
      gcmSend(std::make_unique<AesGcmCipher>()) {}

ServerSession::~ServerSession() {
  alternateSession.reset();
  if (connection) connection->Close();
  connection.reset();
  // The vault key, the credential and the open vault keys wipe themselves.
  cachedCredential.Clear();
  openVaults.clear();
  authenticatedTokens.clear();
  DeleteAesCtrCipher(ctrReceive);
  DeleteAesCtrCipher(ctrSend);
  DeleteAesGcmCipher(gcmReceive);
  DeleteAesGcmCipher(gcmSend);
}

namespace {

// A session of the same server and login as `from`, not connected.
std::unique_ptr<ServerSession> UnconnectedCopy(const ServerSession& from) {
  auto copy = std::make_unique<ServerSession>();
  copy->cachedCredential = from.cachedCredential.Clone();
  copy->login = from.login;
  copy->login.connected = false;
  copy->selfTestFailed = from.selfTestFailed;
  return copy;
}

}  // namespace

NrvConnection::NrvConnection(const NrvConnection* cloneFrom)
    : session(std::make_unique<ServerSession>()), sessionLock(std::make_unique<BusyLock>()) {
  InitCryptoLibrary();
  const bool failed = AesCtrSelfTest() != 0 || AesGcmSelfTest() != 0;
  if (cloneFrom != nullptr && cloneFrom->session) session = UnconnectedCopy(*cloneFrom->session);
  if (failed) session->selfTestFailed = true;
}

void NrvConnection::ResetSession() {
  std::unique_ptr<ServerSession> next = std::move(session->alternateSession);
  if (!next || !next->login.connected) next = UnconnectedCopy(*session);
  next->fileNumberCounter = session->fileNumberCounter;
  next->alternateSession = std::move(session);
  session = std::move(next);
}

NrvConnection::~NrvConnection() = default;

uint32_t NrvConnection::SignOut() {
  BusyLockGuard hold(*sessionLock);
  session->cachedCredential.Clear();
  (void)Disconnect();
  return ERROR_SUCCESS;
}

SessionLoginState NrvConnection::LoginSnapshot() {
  BusyLockGuard hold(*sessionLock);
  return session->login;
}

uint32_t NrvConnection::Disconnect() {
  ServerSession& s = *session;
  s.vaultAccountId = 0;
  s.accountOpen = false;
  s.login.vaultAccountKind = 0;
  s.login.currentServer.clear();
  s.login.tokenId = {};
  SecureWipe(s.vaultKey.data(), s.vaultKey.size());
  s.openVaults.clear();
  // The channel keys go with the channel; the next handshake or key
  // installation loads new ones.
  s.ctrReceive->Reset();
  s.ctrSend->Reset();
  s.gcmReceive->Reset();
  s.gcmSend->Reset();

  if (!s.connection->IsOpen() && !s.login.connected) return ERROR_SUCCESS;
  s.login.connected = false;
  s.login.loggedIn = false;
  s.login.messagesSent = 0;
  s.connection->Close();
  s.channelKeyed = false;
  s.alternateSession.reset();
  s.authenticatedTokens.clear();
  return ERROR_SUCCESS;
}

uint32_t NrvConnection::Connect(std::string_view host, int port, uint32_t timeoutMs) {
  (void)Disconnect();
  session->login.currentVault.clear();
  ProxyInfo proxy = LookupProxyForServer(host, port);
  uint32_t r = OpenChannel(proxy, host, port, timeoutMs);
  if (r != ERROR_SUCCESS && !proxy.host.empty() && !CancelRequested(cancelCheck)) {
    const ProxyInfo direct;
    r = OpenChannel(direct, host, port, timeoutMs);
  }
  if (r != ERROR_SUCCESS) return ERROR_TIMEOUT;
  session->login.connected = true;
  session->login.homeHost = std::string(host);
  session->login.homePort = port;
  return ERROR_SUCCESS;
}

uint32_t NrvConnection::OpenChannel(const ProxyInfo& proxy, std::string_view host, int port, uint32_t timeoutMs) {
  ServerSession& s = *session;
  // Without a bootstrap key there is no plain-TCP handshake to try: TLS
  // straight away. A settings file that is there but unusable is an error.
  bool plainHandshake = true;
  {
    SecretBuffer bootstrapKey;
    const uint32_t keyRead = settings::ReadBytes(kChannelBootstrapKeySetting, kRandomSize, bootstrapKey);
    if (keyRead == ERROR_NOT_FOUND || keyRead == ERROR_FILE_NOT_FOUND) plainHandshake = false;
    else if (keyRead != ERROR_SUCCESS) return keyRead;
  }
  if (plainHandshake) {
    if (s.connection->IsTls()) s.connection = std::make_unique<TcpConnection>();
    if (const uint32_t r = s.connection->Connect(proxy, host, port, timeoutMs, cancelCheck); r != ERROR_SUCCESS) {
      return r;
    }
    const uint32_t r = KeyHandshake(timeoutMs);
    if (r != kHandshakeUnanswered) return r;
  }

  // The server did not answer the handshake (or none was tried): it speaks TLS.
  s.connection = std::make_unique<TlsConnection>();
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  SecretValue<std::array<uint8_t, kTlsSeedSize>> seed;
  if (SystemRandom(seed->data(), seed->size()) == 0) RAND_seed(seed->data(), static_cast<int>(seed->size()));
  return s.connection->Connect(proxy, host, port, timeoutMs, cancelCheck);
}

uint32_t NrvConnection::KeyHandshake(uint32_t timeoutMs) {
  ServerSession& s = *session;
  NetConnection& connection = *s.connection;
  s.receiveCounter = 0;
  s.sendCounter = 0;

  SecretBuffer bootstrapKey;
  uint8_t opening[sizeof kProtocolBytes + kRandomSize];
  std::memcpy(opening, kProtocolBytes, sizeof kProtocolBytes);
  if (settings::ReadBytes(kChannelBootstrapKeySetting, kRandomSize, bootstrapKey) != ERROR_SUCCESS ||
      SystemRandom(opening + sizeof kProtocolBytes, kRandomSize) != 0 ||
      connection.Send(opening, cancelCheck) != ERROR_SUCCESS) {
    connection.Close();
    return ERROR_TIMEOUT;
  }
  SecretBuffer key;
  if (!ChannelKeyFromRandom(bootstrapKey, opening + sizeof kProtocolBytes, key) || !s.gcmSend->Open(key.span(), true)) {
    connection.Close();
    return ERROR_GEN_FAILURE;
  }

  // The server's answer: the protocol bytes and its random. The random is
  // waited for like the first bytes, since it may come in a later segment.
  // Both waits end at 10 s, at the caller's time-out or when the caller
  // cancels, whichever comes first.
  const BoundedWait wait{cancelCheck, ElapsedMilliseconds(0), std::min<uint64_t>(kRecordRestTimeoutMs, timeoutMs)};
  uint8_t answer[sizeof kProtocolBytes];
  uint8_t serverRandom[kRandomSize];
  if (connection.Receive(answer, 0, &wait.check) != ERROR_SUCCESS ||
      std::memcmp(answer, kProtocolBytes, sizeof answer) != 0 ||
      connection.Receive(serverRandom, 0, &wait.check) != ERROR_SUCCESS ||
      !ChannelKeyFromRandom(bootstrapKey, serverRandom, key) || !s.gcmReceive->Open(key.span(), false)) {
    s.gcmSend->Reset();
    s.gcmReceive->Reset();
    connection.Close();
    // A cancelled wait says nothing about the server: no TLS attempt.
    return CancelRequested(cancelCheck) ? ERROR_TIMEOUT : kHandshakeUnanswered;
  }
  s.channelKeyed = true;
  return ERROR_SUCCESS;
}

uint32_t NrvConnection::InstallSessionKeys(std::span<const uint8_t, 32> receiveKey,
                                           std::span<const uint8_t, 32> sendKey) {
  ServerSession& s = *session;
  if (s.connection->IsTls()) {
    static constexpr uint8_t kStart[16] = {};
    if (!s.ctrReceive->Open(receiveKey, kStart, 1) || !s.ctrSend->Open(sendKey, kStart, 1)) return ERROR_GEN_FAILURE;
  } else {
    s.receiveCounter = 0;
    s.sendCounter = 0;
    if (!s.gcmReceive->Open(receiveKey, false) || !s.gcmSend->Open(sendKey, true)) return ERROR_GEN_FAILURE;
  }
  s.channelKeyed = true;
  return ERROR_SUCCESS;
}

uint32_t NrvConnection::SendMessage(std::span<const uint8_t> message) {
  if (message.empty()) return ERROR_SUCCESS;
  ServerSession& s = *session;
  std::vector<uint8_t> sealed;
  std::span<const uint8_t> record = message;
  if (s.channelKeyed && s.connection->IsTls()) {
    sealed.resize(message.size());
    if (!s.ctrSend->Crypt(sealed.data(), message.data(), message.size())) return ERROR_GEN_FAILURE;
    record = sealed;
  } else if (s.channelKeyed) {
    const uint64_t counter = s.sendCounter++;
    sealed.resize(message.size() + kGcmTagSize);
    if (!s.gcmSend->Crypt(sealed.data(), message.data(), message.size(), counter, sealed.data() + message.size())) {
      return ERROR_GEN_FAILURE;
    }
    record = sealed;
  }
  if (s.login.connected && s.connection->Send(record, cancelCheck) == ERROR_SUCCESS) {
    ++s.login.messagesSent;
    return ERROR_SUCCESS;
  }
  // An unkeyed channel whose send failed stays open.
  if (s.channelKeyed || !s.login.connected) (void)Disconnect();
  return ERROR_NOT_CONNECTED;
}

uint32_t NrvConnection::ReceiveMessage(std::vector<uint8_t>& out, uint32_t firstBytesTimeoutMs) {
  out.clear();
  const ServerSession& s = *session;
  const uint32_t r = s.channelKeyed && !s.connection->IsTls() ? ReceiveKeyedTcp(out, firstBytesTimeoutMs)
                                                               : ReceiveStream(out, firstBytesTimeoutMs);
  if (r != ERROR_SUCCESS) {
    SecureWipe(out.data(), out.size());
    out.clear();
  }
  return r;
}

uint32_t NrvConnection::ReceiveKeyedTcp(std::vector<uint8_t>& out, uint32_t firstBytesTimeoutMs) {
  ServerSession& s = *session;
  uint8_t first[kKeyedHeadSize];
  if (const uint32_t r = s.connection->Receive(first, firstBytesTimeoutMs, cancelCheck); r != ERROR_SUCCESS) return r;

  // The key stream alone reveals the tag and length bytes before the whole
  // record is there; the tag check comes once it is.
  uint8_t head[kKeyedHeadSize];
  if (!s.gcmReceive->Crypt(head, first, sizeof head, s.receiveCounter, nullptr)) return ERROR_GEN_FAILURE;
  const uint32_t extra = ExtraLengthBytes(head[1]);
  const uint32_t valueLength = RecordValueLength(head[1], head + 2, extra);
  SecureWipe(head, sizeof head);
  if (valueLength > kMaxMessageValue) return ERROR_INVALID_PARAMETER;

  const size_t recordLength = 2 + extra + size_t{valueLength} + kGcmTagSize;
  out.resize(recordLength);
  std::memcpy(out.data(), first, sizeof first);
  const std::span<uint8_t> rest(out.data() + sizeof first, recordLength - sizeof first);
  if (const uint32_t r = s.connection->Receive(rest, kRecordRestTimeoutMs, cancelCheck); r != ERROR_SUCCESS) return r;

  const uint64_t counter = s.receiveCounter++;
  const size_t messageLength = recordLength - kGcmTagSize;
  if (!s.gcmReceive->Crypt(out.data(), out.data(), messageLength, counter, out.data() + messageLength)) {
    return ERROR_GEN_FAILURE;
  }
  out.resize(messageLength);
  return ERROR_SUCCESS;
}

uint32_t NrvConnection::ReceiveStream(std::vector<uint8_t>& out, uint32_t firstBytesTimeoutMs) {
  ServerSession& s = *session;
  const bool keyed = s.channelKeyed;
  auto decrypt = [&](uint8_t* p, size_t n) { return !keyed || s.ctrReceive->Crypt(p, p, n); };

  uint8_t head[5];
  if (const uint32_t r = s.connection->Receive({head, 2}, firstBytesTimeoutMs, cancelCheck); r != ERROR_SUCCESS) {
    return r;
  }
  if (!decrypt(head, 2)) return ERROR_GEN_FAILURE;
  // Only as many length bytes as the length form names, so that a short
  // element never takes bytes of the next one.
  const uint32_t extra = ExtraLengthBytes(head[1]);
  if (extra != 0) {
    if (const uint32_t r = s.connection->Receive({head + 2, extra}, kRecordRestTimeoutMs, cancelCheck);
        r != ERROR_SUCCESS) {
      return r;
    }
    if (!decrypt(head + 2, extra)) return ERROR_GEN_FAILURE;
  }
  const uint32_t valueLength = RecordValueLength(head[1], head + 2, extra);
  if (valueLength > kMaxMessageValue) return ERROR_INVALID_PARAMETER;

  const size_t held = 2 + extra;
  out.resize(held + valueLength);
  std::memcpy(out.data(), head, held);
  SecureWipe(head, sizeof head);
  if (valueLength == 0) return ERROR_SUCCESS;
  const std::span<uint8_t> rest(out.data() + held, valueLength);
  if (const uint32_t r = s.connection->Receive(rest, kRecordRestTimeoutMs, cancelCheck); r != ERROR_SUCCESS) return r;
  if (!decrypt(rest.data(), rest.size())) return ERROR_GEN_FAILURE;
  return ERROR_SUCCESS;
}

}  // namespace Norvane
