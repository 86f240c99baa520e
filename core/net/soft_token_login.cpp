/*
 * Enrols soft tokens, logs in with them, changes their PIN and keeps the last credential scrambled
 * for a new login. Each login is one exchange: the record answers the server's challenge, checks
 * the server's proof and rotates its key, and the rotated record is written before the channel
 * takes its new keys. AnswerChallenge leaves the pending keys in the record's scratch and
 * ConfirmServer uses them up, so the two run as a pair on the same record. A PIN change runs the
 * same exchange but opens no channel. CreateSoftToken holds the session lock while it calls
 * LoginSoftToken, which takes none itself.
 */
#include "core/net/soft_token_login.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/net/net_text.h"
#include "core/net/nrv_connection.h"
#include "core/net/server_address.h"
#include "core/net/server_messages.h"
#include "core/token/codec/tlv.h"
#include "core/token/crypto/crypto.h"
#include "core/token/session/nr_usb_token.h"
#include "platform/settings.h"
#include "platform/system_random.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

constexpr size_t kBlock = 16;
// The shared secret is the x coordinate of a P-384 point: 384 / 8 = 48 bytes.
constexpr size_t kEcdhSecretSize = 48;
constexpr size_t kMaxOwnKey = 128;
constexpr size_t kMaxRecordInput = 256;
// Five bytes as two hex digits each with four dashes, as in 02-00-00-12-AB: 10 + 4 = 14.
// RecallSoftTokenCredential splits the cached value at this length.
constexpr size_t kTokenIdTextLength = 14;
constexpr uint32_t kConnectTimeoutMs = 10000;

// Fields of the soft-token messages and records.
constexpr uint32_t kFieldTokenId = 4;
constexpr uint32_t kFieldCounter = 5;
// Field numbers have a meaning only inside their message: 4 is the token id in a challenge
// request, the enrolment data in a registration and the second random in a response.
constexpr uint32_t kFieldEnrolment = 4;
constexpr uint32_t kFieldAccount = 6;
constexpr uint32_t kFieldRegisterId = 10;
constexpr uint32_t kFieldChallenge = 32;
constexpr uint32_t kFieldDeleted = 33;
constexpr uint32_t kFieldNextKey = 2;
constexpr uint32_t kFieldServerValue = 3;
constexpr uint32_t kFieldSecondRandom = 4;
constexpr uint32_t kFieldFirstRandom = 5;
constexpr uint32_t kFieldProofOfKey = 6;
constexpr uint32_t kFieldServerProof = 7;

// Raw blocks without IV or padding, so n must be a multiple of 16. The session value is enciphered
// with in and out being the same buffer.
bool Ecb(int encrypt, const SecretBuffer& key, const uint8_t* in, uint8_t* out, size_t n) {
  return AesEcbCrypt(encrypt, key.data(), in, out, static_cast<uint32_t>(n)) == 0;
}

bool PinKey(const SecretBuffer& pin, SecretBuffer& out) {
  out = SecretBuffer(kSoftTokenKeySize);
  return Sha256(pin.data(), static_cast<uint32_t>(pin.size()), out.data()) == 0;
}

// The record `tag` at the start of bytes, walked into; false when bytes is
// empty, too long or holds no such record.
bool OpenRecord(const std::vector<uint8_t>& bytes, uint32_t tag, TlvReader& reader) {
  if (bytes.empty() || bytes.size() > kMaxRecordInput) return false;
  reader = TlvReader::Over(bytes, true);
  return reader.FindFirst(tag) && reader.Descend();
}

// Copies the 32-byte field `tag`, looked for from the start of the record.
bool ReadKeyField(TlvReader& reader, uint32_t tag, SecretBuffer& out) {
  // A missing field and one of another length are both refused, and out is then left as it was.
  // Fields may come in any order.
  if (!reader.FindFirst(tag) || reader.valueLength != static_cast<int32_t>(kSoftTokenKeySize)) return false;
  out.Assign(reader.value, kSoftTokenKeySize);
  return true;
}

// The key that keeps the cached credential scrambled in memory: drawn once
// per process, never written anywhere. Each cached value has a random
// counter block of its own, kept in front of it, so that no two share a
// key stream.
struct CredentialKey {
  SecretBuffer key{kSoftTokenKeySize};
  bool ready = false;
};

const CredentialKey& ProcessCredentialKey() {
  // Initialised once, also when threads race for it, and never freed, so it stays usable while the
  // process shuts down. A failed draw is not retried: ready stays false and scrambling fails for
  // the rest of the process.
  static CredentialKey* key = [] {
    auto* made = new CredentialKey;
    made->ready = SystemRandom(made->key.data(), made->key.size()) == 0;
    return made;
  }();
  return *key;
}

// Counter mode XORs data with a key stream, so the same call scrambles and unscrambles, provided
// that the same counter block is passed both times.
bool ScrambleCredential(const uint8_t* counter, uint8_t* data, size_t n) {
  const CredentialKey& key = ProcessCredentialKey();
  if (!key.ready) return false;
  AesCtrCipher cipher;
  return cipher.Open(key.key.span(), std::span<const uint8_t, kBlock>(counter, kBlock)) &&
         cipher.Crypt(data, data, n);
}

// One challenge and response for record, whose PIN key is set: reply
// receives the server's answer for ConfirmServer. A refused challenge with
// the delete flag removes the token's file.
uint32_t ChallengeAndRespond(NrvConnection& connection, SoftTokenRecord& record, std::string_view sessionCode,
                             SessionValue* sessionValue, std::vector<uint8_t>& reply) {
  ChallengeBuffer buffer{};
  bool deleted = false;
  if (const uint32_t r = connection.RequestSoftChallenge(record.tokenId, record.loginCounter, buffer, deleted);
      r != ERROR_SUCCESS) {
    // The server's status is what the caller gets, even if the file could not be deleted. A delete
    // flag that comes with a successful status has no effect here.
    if (deleted) (void)DeleteSoftTokenFile(record.tokenId);
    return r;
  }
  std::vector<uint8_t> bytes(buffer.begin(), buffer.end());
  // On success bytes holds the response instead of the challenge. On failure nothing has been
  // sent.
  if (!record.AnswerChallenge(bytes, sessionValue)) return ERROR_ACCESS_DENIED;
  // Exactly the buffer's size, zero-filled.
  buffer.fill(0);
  // The response takes 104 bytes, so the last 60 of the 164 stay zero.
  std::copy_n(bytes.begin(), std::min(bytes.size(), buffer.size()), buffer.begin());
  SecureWipe(bytes);
  const uint32_t r = connection.SendChallengeResponse(buffer, sessionCode, nullptr, sessionValue);
  if (r != ERROR_SUCCESS) {
    // Only the pending keys are dropped: the record's stored key and counter have not moved yet
    // and still match its file.
    record.scratch.Wipe();
    return r;
  }
  reply.assign(buffer.begin(), buffer.end());
  return ERROR_SUCCESS;
}

}  // namespace

// On every failure enrolmentData comes back empty. On success the caller owns the plain tokenKey
// and has to clear it once it is enciphered.
bool CreateSoftTokenKey(SecretBuffer& tokenKey, uint32_t loginCounter, std::vector<uint8_t>& enrolmentData) {
  enrolmentData.clear();
  SecretBuffer serverKey;
  if (settings::ReadBytes(kSoftTokenEnrolmentKeySetting, serverKey) != ERROR_SUCCESS) return false;
  uint8_t own[kMaxOwnKey];
  uint32_t ownLength = 0;
  SecretBuffer secret;
  if (EcdhP384Agree(serverKey.data(), static_cast<uint32_t>(serverKey.size()), own, sizeof own, &ownLength,
                    secret) != 0 ||
      secret.size() != kEcdhSecretSize) {
    return false;
  }
  tokenKey = SecretBuffer(kSoftTokenKeySize);
  if (Sha256(secret.data(), static_cast<uint32_t>(secret.size()), tokenKey.data()) != 0) return false;
  secret.Clear();

  uint8_t block[kBlock] = {};
  // Lowest byte first: the counter 0x01020304 gives 04 03 02 01, followed by twelve zero bytes.
  for (int i = 0; i < 4; ++i) block[i] = static_cast<uint8_t>(loginCounter >> (8 * i));
  enrolmentData.resize(kBlock);
  if (!Ecb(1, tokenKey, block, enrolmentData.data(), kBlock)) {
    tokenKey.Clear();
    enrolmentData.clear();
    return false;
  }
  // The public key follows without a length: the first 16 bytes are the enciphered counter and the
  // rest is the key, which the server needs to derive the same secret.
  enrolmentData.insert(enrolmentData.end(), own, own + ownLength);
  return true;
}

// --- the record's side -------------------------------------------------------

bool SoftTokenRecord::AnswerChallenge(std::vector<uint8_t>& bytes, std::array<uint8_t, 16>* sessionValue) {
  if (!valid || !pinKeyPresent) return false;
  scratch.Wipe();
  SecretBuffer firstRandom(kSoftTokenKeySize);
  SecretBuffer secondRandom(kSoftTokenKeySize);
  // The stored key is deciphered without any check. A wrong PIN gives a wrong token key, not an
  // error, and shows only when the server refuses the proof made from it.
  if (SystemRandom(firstRandom.data(), firstRandom.size()) != 0 ||
      SystemRandom(secondRandom.data(), secondRandom.size()) != 0 ||
      !Ecb(0, pinKey, storedKey.data(), scratch.tokenKey.data(), kSoftTokenKeySize)) {
    scratch.Wipe();
    return false;
  }

  TlvReader reader;
  SecretBuffer sealedNext;
  // The next key arrives enciphered under the token key, so a side without the right token key
  // ends up with a different next key and cannot produce the proof below.
  if (!OpenRecord(bytes, SOFT_CHALLENGE, reader) || !ReadKeyField(reader, kFieldNextKey, sealedNext) ||
      !ReadKeyField(reader, kFieldServerValue, scratch.serverValue) ||
      !Ecb(0, scratch.tokenKey, sealedNext.data(), scratch.nextKey.data(), kSoftTokenKeySize)) {
    scratch.Wipe();
    return false;
  }

  SecretBuffer proof(kSoftTokenKeySize);
  // The proof shows the server that the next key was recovered. The first random is sent as drawn
  // while its deciphered form serves as the client key, so the key itself never travels. The
  // answer expected from the server is worked out now and kept for ConfirmServer.
  if (!Ecb(1, scratch.nextKey, scratch.serverValue.data(), proof.data(), kSoftTokenKeySize) ||
      !Ecb(0, scratch.tokenKey, firstRandom.data(), scratch.clientKey.data(), kSoftTokenKeySize) ||
      !Ecb(1, scratch.clientKey, secondRandom.data(), scratch.serverProof.data(), kSoftTokenKeySize)) {
    scratch.Wipe();
    return false;
  }
  // Enciphered under the client key, which the server can derive from the first random in the same
  // response.
  if (sessionValue != nullptr &&
      !Ecb(1, scratch.clientKey, sessionValue->data(), sessionValue->data(), sessionValue->size())) {
    scratch.Wipe();
    return false;
  }

  TlvWriter writer(2 * kBlock + 3 * (kSoftTokenKeySize + 2));
  writer.AddBytes(kFieldSecondRandom, secondRandom.data(), kSoftTokenKeySize);
  writer.AddBytes(kFieldFirstRandom, firstRandom.data(), kSoftTokenKeySize);
  writer.AddBytes(kFieldProofOfKey, proof.data(), kSoftTokenKeySize);
  // Three fields of 2 + 32 bytes make 102, and the outer tag and length bring the record to 104.
  writer.Wrap(SOFT_RESPONSE);
  writer.Finish();
  SecureWipe(bytes);
  bytes = std::move(writer.buffer);
  // Set last, so that ConfirmServer accepts an answer only after a complete response.
  scratch.inProgress = true;
  return true;
}

bool SoftTokenRecord::ConfirmServer(std::vector<uint8_t>& bytes, SecretBuffer* keyA, SecretBuffer* keyB) {
  if (!valid || !pinKeyPresent || !scratch.inProgress) return false;
  // Cleared before the proof is looked at: each response allows one attempt, and a second call
  // fails even with the right proof.
  scratch.inProgress = false;
  TlvReader reader;
  SecretBuffer proof;
  if (!OpenRecord(bytes, SOFT_CONFIRM, reader) || !ReadKeyField(reader, kFieldServerProof, proof) ||
      !scratch.serverProof.Equals(proof.span())) {
    return false;
  }
  SecretBuffer rotated(kSoftTokenKeySize);
  if (!Ecb(1, pinKey, scratch.nextKey.data(), rotated.data(), kSoftTokenKeySize)) return false;
  // The rotation happens in memory only. The caller must write the record, or the file stays one
  // step behind the server and its next login is refused.
  storedKey = std::move(rotated);
  // Cloned before the scratch is wiped. A caller that opens no channel passes null for both.
  if (keyA != nullptr) *keyA = scratch.clientKey.Clone();
  if (keyB != nullptr) *keyB = scratch.nextKey.Clone();
  scratch.Wipe();
  keyChanged = true;
  ++loginCounter;
  SecureWipe(bytes);
  return true;
}

// --- the connection's side ---------------------------------------------------

uint32_t NrvConnection::CreateSoftToken(std::string_view host, int port, const TokenId& tokenId,
                                        uint32_t loginCounter, std::string_view account, const SecretBuffer& pin,
                                        std::string_view note, bool overwrite) {
  BusyLockGuard hold(*sessionLock);
  if (!overwrite) {
    SoftTokenRecord existing;
    // Only a file that can be read blocks the creation; one that fails to read is replaced like a
    // missing one.
    if (ReadSoftTokenFile(tokenId, existing) == ERROR_SUCCESS) return ERROR_ALREADY_EXISTS;
  }

  SoftTokenRecord record;
  record.tokenId = tokenId;
  record.serverHost = std::string(host);
  record.serverPort = static_cast<uint32_t>(port);
  record.account = std::string(account);
  record.note = std::string(note);
  record.loginCounter = loginCounter;
  SecretBuffer tokenKey;
  std::vector<uint8_t> enrolment;
  // All local work comes before the connection, so a missing enrolment key is reported without any
  // network traffic.
  if (!PinKey(pin, record.pinKey) || !CreateSoftTokenKey(tokenKey, loginCounter, enrolment) ||
      !Ecb(1, record.pinKey, tokenKey.data(), record.storedKey.data(), kSoftTokenKeySize)) {
    return ERROR_GEN_FAILURE;
  }
  tokenKey.Clear();
  record.valid = true;
  record.keyChanged = true;
  record.pinKeyPresent = true;

  // Whatever kept the connection from opening is reported as a timeout.
  if (Connect(host, port, kConnectTimeoutMs) != ERROR_SUCCESS) return ERROR_TIMEOUT;
  if (const uint32_t r = ConnectHomeServer(tokenId); r != ERROR_SUCCESS) return r;

  TlvWriter writer;
  writer.AddBytes(kFieldEnrolment, enrolment.data(), static_cast<uint32_t>(enrolment.size()));
  writer.AddText(kFieldAccount, account);
  writer.AddBytes(kFieldRegisterId, tokenId.data(), static_cast<uint32_t>(tokenId.size()));
  writer.Wrap(MSG_REGISTER);
  if (const uint32_t r = SendRequest(writer, ReplyTimeoutFor(MSG_REGISTER)); r != ERROR_SUCCESS) return r;

  // Written only after the server accepted the registration, and before the login, which reads the
  // record back from disk. If that first login fails the file is deleted again, but the
  // registration on the server is not withdrawn here.
  if (const uint32_t r = WriteSoftTokenFile(record); r != ERROR_SUCCESS) return r;
  if (const uint32_t r = LoginSoftToken(tokenId, pin, {}); r != ERROR_SUCCESS) {
    (void)DeleteSoftTokenFile(tokenId);
    return r;
  }
  return ERROR_SUCCESS;
}

std::vector<SoftTokenSummary> NrvConnection::ListSoftTokens(std::string_view hostFilter, int portFilter) {
  BusyLockGuard hold(*sessionLock);
  std::vector<SoftTokenSummary> list;
  std::vector<TokenId> ids;
  std::vector<int64_t> times;
  ListSoftTokenFiles(ids, &times);
  // The two lists run in parallel; with unequal lengths a time could not be matched to its file,
  // so nothing is listed.
  if (ids.empty() || ids.size() != times.size()) return list;
  for (size_t i = 0; i < ids.size(); ++i) {
    SoftTokenRecord record;
    if (ReadSoftTokenFile(ids[i], record) != ERROR_SUCCESS) continue;
    // EqualsIgnoreCase returns 0 for equal texts. An empty host filter switches off the port
    // filter as well.
    if (!hostFilter.empty() && (EqualsIgnoreCase(hostFilter, record.serverHost) != 0 ||
                                record.serverPort != static_cast<uint32_t>(portFilter))) {
      continue;
    }
    list.push_back({record.tokenId, record.account, record.serverHost, record.serverPort, times[i],
                    record.loginCounter});
  }
  // Newest first; equal times keep their order.
  std::stable_sort(list.begin(), list.end(),
                   [](const SoftTokenSummary& a, const SoftTokenSummary& b) { return a.fileTime > b.fileTime; });
  return list;
}

uint32_t NrvConnection::RequestSoftChallenge(const TokenId& tokenId, uint32_t loginCounter, ChallengeBuffer& buffer,
                                             bool& deleteFlag) {
  buffer.fill(0);
  deleteFlag = false;
  TlvWriter writer;
  writer.AddBytes(kFieldTokenId, tokenId.data(), static_cast<uint32_t>(tokenId.size()));
  writer.AddUint(kFieldCounter, loginCounter);
  writer.Wrap(MSG_CHALLENGE);
  // The status is kept rather than returned at once, because a refused reply can still carry the
  // delete flag.
  const uint32_t status = SendRequest(writer, ReplyTimeoutFor(MSG_CHALLENGE));

  uint32_t result = ERROR_INVALID_PARAMETER;
  TlvReader reader = TlvReader::Over(writer.buffer);
  if (reader.Next() && reader.tag == MSG_CHALLENGE && reader.Descend()) {
    if (reader.FindFirst(kFieldDeleted) && reader.ValueAsUint() != 0) deleteFlag = true;
    // A shorter challenge leaves zeros behind it; one that would not fit the buffer is not copied
    // and gives ERROR_INVALID_PARAMETER, unless the request itself failed.
    if (reader.FindFirst(kFieldChallenge) && reader.valueLength <= static_cast<int32_t>(kChallengeBufferSize)) {
      std::memcpy(buffer.data(), reader.value, static_cast<size_t>(reader.valueLength));
      result = ERROR_SUCCESS;
    }
  }
  return status != ERROR_SUCCESS ? status : result;
}

uint32_t NrvConnection::LoginSoftToken(const TokenId& tokenId, const SecretBuffer& pin,
                                       std::string_view sessionCode) {
  ServerSession& s = *session;
  if (s.selfTestFailed) return ERROR_GEN_FAILURE;
  const bool withCode = !sessionCode.empty();
  SessionValue sessionValue{};
  if (withCode && !MakeSessionValue(sessionCode, sessionValue)) return ERROR_INVALID_PARAMETER;

  // A channel that has authenticated one token is not reused for another: it is closed, and the
  // caller has to connect again.
  if (tokenId != s.login.tokenId && !s.authenticatedTokens.empty()) (void)Disconnect();
  s.login.tokenId = tokenId;
  // Nothing is sent and the key is not rotated for a token this session already knows.
  if (s.authenticatedTokens.contains(FormatTokenId(tokenId))) return ERROR_SUCCESS;

  SoftTokenRecord record;
  if (const uint32_t r = ReadSoftTokenFile(tokenId, record); r != ERROR_SUCCESS) return r;
  // Compared with the home server, not with the server currently connected to, which can differ
  // after ConnectAndLogin.
  if (!s.login.connected || EqualsIgnoreCase(s.login.homeHost, record.serverHost) != 0 ||
      static_cast<uint32_t>(s.login.homePort) != record.serverPort) {
    return ERROR_NOT_CONNECTED;
  }
  if (const uint32_t r = ConnectHomeServer(tokenId); r != ERROR_SUCCESS) return r;
  s.login.tokenId = tokenId;
  // Read again after the network step, so that a rotation written in the meantime is not missed.
  if (const uint32_t r = ReadSoftTokenFile(tokenId, record); r != ERROR_SUCCESS) return r;

  if (!PinKey(pin, record.pinKey)) return ERROR_GEN_FAILURE;
  record.pinKeyPresent = true;

  std::vector<uint8_t> reply;
  if (const uint32_t r = ChallengeAndRespond(*this, record, sessionCode, withCode ? &sessionValue : nullptr, reply);
      r != ERROR_SUCCESS) {
    return r;
  }
  SecretBuffer keyA;
  SecretBuffer keyB;
  if (!record.ConfirmServer(reply, &keyA, &keyB)) {
    record.scratch.Wipe();
    return ERROR_ACCESS_DENIED;
  }
  // The next key goes to disk before it is used: a failed write leaves the
  // channel as it was.
  if (const uint32_t r = WriteSoftTokenFile(record); r != ERROR_SUCCESS) return r;

  SecretBuffer receiveKey(kSoftTokenKeySize);
  SecretBuffer joined(2 * kSoftTokenKeySize);
  // The order is fixed, next key first and client key second, because the server has to hash the
  // same 64 bytes.
  std::memcpy(joined.data(), keyB.data(), kSoftTokenKeySize);
  std::memcpy(joined.data() + kSoftTokenKeySize, keyA.data(), kSoftTokenKeySize);
  if (Sha256(joined.data(), static_cast<uint32_t>(joined.size()), receiveKey.data()) != 0) return ERROR_GEN_FAILURE;
  if (const uint32_t r =
          InstallSessionKeys(std::span<const uint8_t, 32>(receiveKey.data(), kSoftTokenKeySize),
                             std::span<const uint8_t, 32>(keyA.data(), kSoftTokenKeySize));
      r != ERROR_SUCCESS) {
    return r;
  }
  // Marked only after the keys are installed. A credential that cannot be cached does not undo the
  // login; it only leaves ReloginSoftToken nothing to use.
  s.authenticatedTokens[FormatTokenId(tokenId)] = true;
  s.login.loggedIn = true;
  (void)CacheSoftTokenCredential(tokenId, pin);
  return ERROR_SUCCESS;
}

uint32_t NrvConnection::ReloginSoftToken() {
  TokenId tokenId{};
  SecretBuffer pin;
  if (const uint32_t r = RecallSoftTokenCredential(tokenId, pin); r != ERROR_SUCCESS) return r;
  return LoginSoftToken(tokenId, pin, {});
}

uint32_t NrvConnection::ChangeSoftTokenPin(const TokenId& tokenId, const SecretBuffer& oldPin,
                                           const SecretBuffer& newPin, std::string_view account,
                                           std::string_view note) {
  BusyLockGuard hold(*sessionLock);
  SoftTokenRecord record;
  if (const uint32_t r = ReadSoftTokenFile(tokenId, record); r != ERROR_SUCCESS) return r;
  if (Connect(record.serverHost, static_cast<int>(record.serverPort), kConnectTimeoutMs) != ERROR_SUCCESS)
    return ERROR_TIMEOUT;
  if (const uint32_t r = ConnectHomeServer(tokenId); r != ERROR_SUCCESS) return r;
  if (const uint32_t r = ReadSoftTokenFile(tokenId, record); r != ERROR_SUCCESS) return r;

  if (!PinKey(oldPin, record.pinKey)) return ERROR_GEN_FAILURE;
  record.pinKeyPresent = true;
  std::vector<uint8_t> reply;
  if (const uint32_t r = ChallengeAndRespond(*this, record, {}, nullptr, reply); r != ERROR_SUCCESS) return r;
  (void)Disconnect();
  // This side never installs the channel keys of the exchange, so the connection has been ended
  // first and stays closed whatever the check says.
  if (!record.ConfirmServer(reply, nullptr, nullptr)) {
    record.scratch.Wipe();
    return ERROR_ACCESS_DENIED;
  }
  if (!record.valid || !record.keyChanged) return ERROR_GEN_FAILURE;

  SecretBuffer tokenKey(kSoftTokenKeySize);
  SecretBuffer newPinKey;
  // The stored key is by now the rotated one, still under the old PIN key. Rotation and new PIN
  // reach the disk in a single write, so no file mixes the two states.
  if (!Ecb(0, record.pinKey, record.storedKey.data(), tokenKey.data(), kSoftTokenKeySize) ||
      !PinKey(newPin, newPinKey) ||
      !Ecb(1, newPinKey, tokenKey.data(), record.storedKey.data(), kSoftTokenKeySize)) {
    return ERROR_GEN_FAILURE;
  }
  record.pinKey = std::move(newPinKey);
  // An empty account or note means keep the old one; neither can be emptied through this call.
  if (!account.empty()) record.account = std::string(account);
  if (!note.empty()) record.note = std::string(note);
  return WriteSoftTokenFile(record);
}

uint32_t NrvConnection::CacheSoftTokenCredential(const TokenId& tokenId, const SecretBuffer& pin) {
  SecretBuffer& cached = session->cachedCredential;
  const std::string idText = FormatTokenId(tokenId);
  cached.Clear();
  // Layout: 16 bytes of counter block, 14 of token id, then the PIN. A four-character PIN gives 34
  // bytes.
  cached.Resize(kBlock + idText.size() + pin.size());
  uint8_t* value = cached.data() + kBlock;
  std::memcpy(value, idText.data(), idText.size());
  if (!pin.empty()) std::memcpy(value + idText.size(), pin.data(), pin.size());
  // The counter block must be drawn before it is used to scramble. On failure the buffer is
  // cleared, since it may still hold the PIN in plain form.
  if (SystemRandom(cached.data(), kBlock) != 0 ||
      !ScrambleCredential(cached.data(), value, cached.size() - kBlock)) {
    cached.Clear();
    return ERROR_GEN_FAILURE;
  }
  return ERROR_SUCCESS;
}

uint32_t NrvConnection::RecallSoftTokenCredential(TokenId& tokenId, SecretBuffer& pin) {
  const SecretBuffer& cached = session->cachedCredential;
  if (cached.size() < kBlock + kTokenIdTextLength) return ERROR_FILE_NOT_FOUND;
  // Unscrambled in a copy, so the cached value stays scrambled and can be recalled again.
  SecretBuffer copy(cached.data() + kBlock, cached.size() - kBlock);
  if (!ScrambleCredential(cached.data(), copy.data(), copy.size())) return ERROR_GEN_FAILURE;
  tokenId = ParseTokenId(copy.view().substr(0, kTokenIdTextLength));
  pin.Assign(copy.data() + kTokenIdTextLength, copy.size() - kTokenIdTextLength);
  return ERROR_SUCCESS;
}

uint32_t NrvConnection::ConnectAndLogin(NrUsbToken& token, std::string_view address) {
  SessionLoginState& login = session->login;
  // Kept across Connect and put back afterwards, so that a soft-token login still compares its
  // record with the home server and not with the given address.
  const std::string homeHost = login.homeHost;
  const int32_t homePort = login.homePort;
  // The address is one a server named: the same check as a redirect.
  ServerAddress server;
  if (!ParseServerAddress(address, server)) return ERROR_INVALID_PARAMETER;
  if (Connect(server.host, server.port, kConnectTimeoutMs) != ERROR_SUCCESS) return ERROR_TIMEOUT;
  login.homeHost = homeHost;
  login.homePort = homePort;
  login.currentServer = std::string(address);

  TokenInfo info;
  token.GetTokenInfo(info, 0);
  // A null token id means that no USB token answered; the cached soft token is then used.
  if (IsNullTokenId(info.tokenId)) return ReloginSoftToken();
  return LoginToken(token, nullptr, {}, true);
}

}  // namespace Norvane
