/*
 * Logs a token in by challenge and response: the server sends a challenge, the token turns it into
 * an answer, and the token then checks the server's reply and yields two channel keys. On the way
 * a login may move to the home server, log in the master before a group and register an identity
 * the server does not know. A request is built in a TlvWriter, which holds the reply after
 * SendRequest, so methods read reply fields from the writer they sent. Proven identities and login
 * state live in the shared session. LoginToken takes no lock itself; LoginTokenLocked and
 * ServerAuthenticateToken do.
 */
#include "core/net/token_login.h"

#include <algorithm>
#include <cctype>

#include "core/net/nrv_connection.h"
#include "core/net/server_address.h"
#include "core/net/server_messages.h"
#include "core/token/card/token_result.h"
#include "core/token/crypto/crypto.h"
#include "core/token/session/association.h"
#include "core/token/session/nr_usb_token.h"
#include "platform/settings.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

// Request fields.
constexpr uint32_t kFieldId = 4;
// Tag numbers have a meaning per message, not overall: 5 is the version in a hello, the session
// code in a response, an id in a registration and the data in a token authentication.
constexpr uint32_t kFieldVersion = 5;
constexpr uint32_t kFieldAnswer = 4;
constexpr uint32_t kFieldSessionCode = 5;
constexpr uint32_t kFieldSessionValue = 6;
constexpr uint32_t kFieldClientKey = 6;
constexpr uint32_t kFieldBlob = 4;
constexpr uint32_t kFieldRecord2Id = 5;
constexpr uint32_t kFieldName = 6;
constexpr uint32_t kFieldRecord1Id = 7;
constexpr uint32_t kFieldKeyRecords = 8;
constexpr uint32_t kFieldGroup = 9;
constexpr uint32_t kFieldGroupText1 = 11;
constexpr uint32_t kFieldGroupText2 = 12;
constexpr uint32_t kFieldTokenData = 5;
// Reply fields.
constexpr uint32_t kFieldResult = 32;
constexpr uint32_t kFieldFlag = 33;

constexpr uint32_t kHomeServerTimeoutMs = 10000;
// A P-384 shared secret is 384 / 8 = 48 bytes. The send key is hashed from its first 32 bytes, the
// receive key from all 48.
constexpr size_t kAgreementSecretSize = 48;
constexpr size_t kAgreementSendPart = 32;
constexpr size_t kChannelKeySize = 32;
constexpr uint32_t kOwnPublicKeyCapacity = 128;

// Token side.
constexpr int kInfoRegistrationParts = kInfoDescription | kInfoKeyRecords | kInfoGroups;  // 0x62
constexpr TokenResult kAssociationNotFound = kTokenDataNotFound;  // the server's record does not fit
constexpr TokenResult kAssociationCancelled = 16;
constexpr uint8_t kApprovalReference = 167;
constexpr uint8_t kApprovalAlgorithmAes256 = 12;
constexpr int kSessionNoAuthentication = 0;
constexpr uint32_t kAssociationMessageCode = ERROR_ACCESS_DENIED;

// Ends the token session that BeginSession opened, on every path.
class TokenSessionLevel {
 public:
  TokenSessionLevel(NrUsbToken& token, int flags) : token_(token), result_(token.BeginSession(flags)) {}
  // Runs even when BeginSession reported an error.
  ~TokenSessionLevel() { (void)token_.EndSession(); }
  TokenSessionLevel(const TokenSessionLevel&) = delete;
  TokenSessionLevel& operator=(const TokenSessionLevel&) = delete;
  TokenResult result() const { return result_; }

 private:
  NrUsbToken& token_;
  TokenResult result_;
};

void AddId(TlvWriter& writer, uint32_t tag, const TokenId& id) {
  writer.AddBytes(tag, id.data(), static_cast<uint32_t>(id.size()));
}

// The reply's field `tag` (the writer holds the reply element); false when
// it has none.
bool FindReplyField(const TlvWriter& writer, uint32_t tag, TlvReader& out) {
  // Steps to the reply element, enters it and looks for the tag among its children; an empty or
  // malformed reply fails at one of these steps.
  out = TlvReader::Over(writer.buffer);
  return out.Next() && out.Descend() && out.FindFirst(tag);
}

// Copies reply field 32 (at most 164 bytes) into the buffer.
uint32_t CopyChallengeField(const TlvWriter& writer, ChallengeBuffer& buffer) {
  TlvReader field;
  // The sign is tested before the cast, which would turn a negative length into a huge one. A
  // field shorter than the buffer leaves the rest as it was, which is zero because both callers
  // clear it first.
  if (!FindReplyField(writer, kFieldResult, field) || field.valueLength < 0 ||
      static_cast<size_t>(field.valueLength) > buffer.size())
    return ERROR_INVALID_PARAMETER;
  std::copy_n(field.value, field.valueLength, buffer.begin());
  return ERROR_SUCCESS;
}

// The cast is needed because isxdigit is undefined for negative char values.
bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool MakeSessionValue(std::string_view code, SessionValue& out) {
  // The length is tested first, which keeps substr and begin() + 2 within the text.
  if (code.size() != kSessionCodeLength || code.substr(0, 2) != "02" ||
      !std::all_of(code.begin() + 2, code.end(), IsHexDigit))
    return false;
  out.fill(0);
  out[0] = 0x02;
  // The digits after "02" are parsed as a token id and follow the prefix byte; bytes beyond them
  // keep the zero fill.
  const TokenId digits = ParseTokenId(code.substr(2));
  std::copy(digits.begin(), digits.end(), out.begin() + 1);
  return true;
}

uint32_t NrvConnection::Hello(const TokenId& id, std::string& redirect) {
  redirect.clear();
  TlvWriter writer;
  AddId(writer, kFieldId, id);
  writer.AddText(kFieldVersion, kClientVersion);
  writer.Wrap(MSG_HELLO);
  if (const uint32_t r = SendRequest(writer, ReplyTimeoutFor(MSG_HELLO)); r != ERROR_SUCCESS) return r;
  TlvReader field;
  // A reply without the field is an error, while an empty field means that there is no redirect.
  if (!FindReplyField(writer, kFieldResult, field)) return ERROR_INVALID_PARAMETER;
  redirect = field.ValueAsString();
  return ERROR_SUCCESS;
}

uint32_t NrvConnection::ConnectHomeServer(const TokenId& id) {
  std::string redirect;
  // Covers two endings: a failed hello returns its error, and a success without a redirect stays
  // on this server.
  if (const uint32_t r = Hello(id, redirect); r != ERROR_SUCCESS || redirect.empty()) return r;
  // The client logs the token in wherever the redirect points: only a
  // plain host and port are followed.
  ServerAddress address;
  if (!ParseServerAddress(redirect, address)) return ERROR_INVALID_PARAMETER;
  SessionLoginState& login = session->login;
  // login refers to the live session state, so both values are copied before Connect and put back
  // after it. The home server stays the one known before the redirect, and currentServer names the
  // new one.
  const std::string homeHost = login.homeHost;
  const int32_t homePort = login.homePort;
  if (Connect(address.host, address.port, kHomeServerTimeoutMs) != ERROR_SUCCESS) return ERROR_TIMEOUT;
  login.homeHost = homeHost;
  login.homePort = homePort;
  login.currentServer = redirect;
  std::string ignored;
  // The new server needs a hello of its own, but a redirect in its reply is ignored: one hop at
  // most, so two servers cannot send the client back and forth.
  return Hello(id, ignored);
}

uint32_t NrvConnection::AgreeChannelKey() {
  SecretBuffer serverKey;
  if (settings::ReadBytes(kServerAgreementKeySetting, serverKey) != ERROR_SUCCESS) return ERROR_GEN_FAILURE;
  std::vector<uint8_t> ownKey(kOwnPublicKeyCapacity);
  uint32_t ownLength = 0;
  SecretBuffer secret;
  // The secret must have its full 48 bytes before parts of it are hashed, and the key length is
  // checked against the buffer before the resize below relies on it.
  if (EcdhP384Agree(serverKey.data(), static_cast<uint32_t>(serverKey.size()), ownKey.data(),
                    kOwnPublicKeyCapacity, &ownLength, secret) != 0 ||
      secret.size() != kAgreementSecretSize || ownLength > kOwnPublicKeyCapacity)
    return ERROR_GEN_FAILURE;
  ownKey.resize(ownLength);

  SecretBuffer sendKey(kChannelKeySize), receiveKey(kChannelKeySize);
  const bool hashed = Sha256(secret.data(), kAgreementSendPart, sendKey.data()) == 0 &&
                      Sha256(secret.data(), kAgreementSecretSize, receiveKey.data()) == 0;
  // Cleared ahead of the check, so the secret is gone on the failure path too.
  secret.Clear();
  if (!hashed) return ERROR_GEN_FAILURE;

  TlvWriter writer;
  writer.AddBytes(kFieldClientKey, ownKey.data(), static_cast<uint32_t>(ownKey.size()));
  writer.Wrap(MSG_CHALLENGE);
  const uint32_t r = SendRequest(writer, ReplyTimeoutFor(MSG_CHALLENGE));
  if (r != ERROR_SUCCESS) return r;
  // The new keys go in after the server's reply, because the exchange itself still runs under the
  // previous channel state. The receive key comes first, then the send key.
  return InstallSessionKeys(receiveKey.span().first<kChannelKeySize>(), sendKey.span().first<kChannelKeySize>());
}

uint32_t NrvConnection::RequestChallenge(const TokenId& identity, ChallengeBuffer& buffer) {
  buffer.fill(0);
  TlvWriter writer;
  AddId(writer, kFieldId, identity);
  // The same message type as in AgreeChannelKey; there it carries a client key in field 6, here an
  // id in field 4.
  writer.Wrap(MSG_CHALLENGE);
  if (const uint32_t r = SendRequest(writer, ReplyTimeoutFor(MSG_CHALLENGE)); r != ERROR_SUCCESS) return r;
  return CopyChallengeField(writer, buffer);
}

uint32_t NrvConnection::SendChallengeResponse(ChallengeBuffer& buffer, std::string_view sessionCode, bool* flag,
                                              const SessionValue* sessionValue) {
  // The default stands when the exchange fails or the reply has no field 33.
  if (flag != nullptr) *flag = true;
  if (!sessionCode.empty() && sessionCode.size() != kSessionCodeLength) return ERROR_INVALID_PARAMETER;
  TlvWriter writer;
  writer.AddBytes(kFieldAnswer, buffer.data(), static_cast<uint32_t>(buffer.size()));
  if (sessionValue != nullptr)
    writer.AddBytes(kFieldSessionValue, sessionValue->data(), static_cast<uint32_t>(sessionValue->size()));
  if (!sessionCode.empty()) writer.AddText(kFieldSessionCode, sessionCode);
  writer.Wrap(MSG_RESPONSE);
  // The answer is already in the writer; the buffer is cleared to take the server's reply, so it
  // is both input and output.
  buffer.fill(0);
  const uint32_t r = SendRequest(writer, ReplyTimeoutFor(MSG_RESPONSE));
  const uint32_t copied = r == ERROR_SUCCESS ? CopyChallengeField(writer, buffer) : r;
  TlvReader field;
  if (copied == ERROR_SUCCESS && flag != nullptr && FindReplyField(writer, kFieldFlag, field))
    *flag = field.ValueAsUint() != 0;
  // The writer has held the answer and perhaps the session code. The wipe comes after the last
  // field is read from it and also runs when the request failed.
  SecureWipe(writer.buffer);
  return copied;
}

uint32_t NrvConnection::LoginToken(NrUsbToken& token, const TokenId* identity, std::string_view sessionCode,
                                   bool followHomeServer) {
  ServerSession& s = *session;
  if (s.selfTestFailed) return ERROR_GEN_FAILURE;
  const bool withCode = !sessionCode.empty();
  SecretValue<SessionValue> value;
  // Checked before the token or the server is involved, so a malformed code changes nothing.
  if (withCode && !MakeSessionValue(sessionCode, value.get())) return ERROR_INVALID_PARAMETER;

  TokenInfo info;
  token.GetTokenInfo(info, 0);
  // Identities proven for another token do not carry over.
  if (info.tokenId != s.login.tokenId && !s.authenticatedTokens.empty()) (void)Disconnect();
  s.login.tokenId = info.tokenId;

  // Kept as a copy because info is filled again further down.
  const TokenId masterId = info.masterId;
  const TokenId effective = identity != nullptr ? *identity : masterId;
  // An identity already proven in this session needs no new exchange, unless a session code is
  // given, since that has to reach the server.
  if (!withCode && s.authenticatedTokens.contains(FormatTokenId(effective))) return ERROR_SUCCESS;

  if (followHomeServer) {
    if (const uint32_t r = ConnectHomeServer(effective); r != ERROR_SUCCESS) return r;
    // ConnectHomeServer restores just the home host and port after a reconnect, so the token id is
    // put back here.
    s.login.tokenId = info.tokenId;
  }

  const int required = info.typeCode;
  TokenSessionLevel level(token, required);
  // Read again because opening the session can change authFlags. Each required bit must be set:
  // with required 6, flags of 2 give 6 & 2 = 2 and access is denied.
  token.GetTokenInfo(info, 0);
  if ((info.authFlags & required) != required) return ERROR_ACCESS_DENIED;

  // A group is logged in after its master. The nested call passes no identity, so it works on the
  // master and cannot recurse further, and it passes false so that the redirect is not followed
  // twice.
  if (identity != nullptr && effective != masterId && !s.authenticatedTokens.contains(FormatTokenId(masterId))) {
    if (const uint32_t r = LoginToken(token, nullptr, {}, false); r != ERROR_SUCCESS) return r;
  }

  SecretValue<ChallengeBuffer> buffer;
  uint32_t r = RequestChallenge(effective, buffer.get());
  // Registers once and asks again; if the server still does not know the identity, that code is
  // returned as the error.
  if (r == kServerUnknownIdentity) {
    if (r = RegisterToken(token, effective); r != ERROR_SUCCESS) return r;
    r = RequestChallenge(effective, buffer.get());
  }
  if (r != ERROR_SUCCESS) return r;

  // The buffer goes in as the challenge and comes out as the token's answer.
  switch (token.CreateAssociation(buffer.get(), buffer.get(), withCode ? &value.get() : nullptr)) {
    case kTokenOk:
      break;
    case kAssociationNotFound: {
      // Without a sink the caller gets an error to report. With one, the user is told here and
      // kCancelledReportNothing keeps the caller from reporting it again.
      if (messageSink == nullptr || messageSink->callback == nullptr) return ERROR_ACCESS_DENIED;
      TokenInfo named;
      const std::string& type = token.GetTokenInfo(named, kInfoDescription).typeName;
      const std::string text =
          identity == nullptr
              ? "The association on the server does not match the key on this " + type + ". If this " + type +
                    " has been cleared by a Master then the old association must be removed from the server as well."
              : "Access was denied for this " + type + ". The required Group was not found.";
      messageSink->callback(messageSink->userData, text, kAssociationMessageCode);
      return kCancelledReportNothing;
    }
    case kAssociationCancelled:
      return kCancelledReportNothing;
    default:
      return ERROR_GEN_FAILURE;
  }

  if (r = SendChallengeResponse(buffer.get(), sessionCode, nullptr, withCode ? &value.get() : nullptr);
      r != ERROR_SUCCESS)
    return r;

  SecretBuffer keyA, keyB;
  // The token verifies the server's reply here. Both sizes are checked because first<32>() on a
  // shorter span is undefined.
  if (token.RestoreAssociation(buffer.get(), &keyA, &keyB) != kTokenOk || keyA.size() != kChannelKeySize ||
      keyB.size() != kChannelKeySize)
    return ERROR_ACCESS_DENIED;
  // The server re-keys the channel for the master identity, named or not;
  // a group identity leaves the channel keys as they are.
  if (effective == masterId) {
    // keyB takes the receive place and keyA the send place, the order used in AgreeChannelKey.
    if (r = InstallSessionKeys(keyB.span().first<kChannelKeySize>(), keyA.span().first<kChannelKeySize>());
        r != ERROR_SUCCESS)
      return r;
  }
  // Recorded after all steps have succeeded, so a login that fails part way does not count as
  // proven. The formatted id is the key that the early checks look up.
  s.authenticatedTokens[FormatTokenId(effective)] = true;
  s.login.loggedIn = true;
  return ERROR_SUCCESS;
}

uint32_t NrvConnection::LoginTokenLocked(NrUsbToken& token, const TokenId* identity, std::string_view sessionCode) {
  // Held for the whole login, so that another user of the lock cannot slip a request between
  // challenge and response. The nested master login calls LoginToken directly and does not take
  // the lock again.
  BusyLockGuard hold(*sessionLock);
  return LoginToken(token, identity, sessionCode, true);
}

uint32_t NrvConnection::RegisterToken(NrUsbToken& token, const TokenId& identity) {
  TokenInfo info;
  token.GetTokenInfo(info, kInfoRegistrationParts);
  // A bound but unplugged token still has an id; a plugged one answers,
  // even when one of its objects could not be read.
  if (!info.connected || IsNullTokenId(info.tokenId)) return ERROR_ACCESS_DENIED;

  TokenRegistration reg;
  reg.keyRecords = info.keyRecords;
  // With no key records a single zero byte is sent, so the field is not empty.
  if (reg.keyRecords.empty()) reg.keyRecords.push_back(0);
  const bool asMaster = identity == info.masterId;
  if (asMaster) {
    reg.name = info.description;
    // Named and unnamed groups are both registered under the master.
    for (const auto* list : {&info.groups, &info.unnamedGroups})
      for (const GroupEntry& g : *list) reg.groups.push_back(g.id);
  } else {
    const GroupEntry* found = nullptr;
    // The identity must be one of the token's own groups. The first match wins if it is in both
    // lists, and none means access is denied.
    for (const auto* list : {&info.groups, &info.unnamedGroups})
      for (const GroupEntry& g : *list)
        if (found == nullptr && g.id == identity) found = &g;
    if (found == nullptr) return ERROR_ACCESS_DENIED;
    reg.name = found->name;
    // Only the registration under the master carries the groups.
  }
  // A null identity exports the blob for the master, otherwise the one for the given group.
  if (token.ExportGroupKeyBlob(reg.groupKeyBlob, asMaster ? nullptr : &identity) != kTokenOk)
    return ERROR_ACCESS_DENIED;
  reg.record2Id = info.record83Id;
  reg.record1Id = info.record82Id;
  reg.groupText1 = info.contactEmail;
  reg.groupText2 = info.contactPhone;

  // Without TLS, channel keys are agreed first so that the registration is sent under them. A TLS
  // connection is already encrypted.
  if (!session->connection->IsTls()) {
    if (const uint32_t r = AgreeChannelKey(); r != ERROR_SUCCESS) return r;
  }
  return SendRegistration(reg);
}

uint32_t NrvConnection::SendRegistration(const TokenRegistration& reg) {
  TlvWriter writer;
  writer.AddBytes(kFieldBlob, reg.groupKeyBlob.data(), static_cast<uint32_t>(reg.groupKeyBlob.size()));
  AddId(writer, kFieldRecord2Id, reg.record2Id);
  AddId(writer, kFieldRecord1Id, reg.record1Id);
  writer.AddText(kFieldName, reg.name);
  writer.AddText(kFieldGroupText1, reg.groupText1);
  writer.AddText(kFieldGroupText2, reg.groupText2);
  writer.AddBytes(kFieldKeyRecords, reg.keyRecords.data(), static_cast<uint32_t>(reg.keyRecords.size()));
  // The tag repeats once per group: three groups give three fields, and a registration for a
  // group, whose list is empty, gives none.
  for (const TokenId& g : reg.groups) AddId(writer, kFieldGroup, g);
  writer.Wrap(MSG_REGISTER);
  return SendRequest(writer, ReplyTimeoutFor(MSG_REGISTER));
}

uint32_t NrvConnection::RequestTokenAuthentication(const TokenId& id, std::span<const uint8_t> data,
                                                   std::vector<uint8_t>& out) {
  // Cleared first, so a failed request does not leave an earlier answer behind.
  out.clear();
  TlvWriter writer;
  AddId(writer, kFieldId, id);
  writer.AddBytes(kFieldTokenData, data.data(), static_cast<uint32_t>(data.size()));
  writer.Wrap(MSG_TOKEN_AUTH);
  if (const uint32_t r = SendRequest(writer, ReplyTimeoutFor(MSG_TOKEN_AUTH)); r != ERROR_SUCCESS) return r;
  TlvReader field;
  if (!FindReplyField(writer, kFieldResult, field)) return ERROR_INVALID_PARAMETER;
  field.ValueAsBytes(out);
  return ERROR_SUCCESS;
}

uint32_t NrvConnection::ServerAuthenticateToken(NrUsbToken& token) {
  // Stays open across both GeneralAuthenticate calls, since the second completes the exchange that
  // the first began.
  TokenSessionLevel level(token, kSessionNoAuthentication);
  std::vector<uint8_t> response, challenge;
  if (token.GeneralAuthenticate(kApprovalReference, kApprovalAlgorithmAes256, &response, &challenge) != kTokenOk)
    return ERROR_GEN_FAILURE;
  std::vector<uint8_t> answer;
  {
    // The lock covers the server request alone; the token is not used for the closing step until
    // it is released.
    BusyLockGuard hold(*sessionLock);
    TokenInfo info;
    token.GetTokenInfo(info, 0);
    if (const uint32_t r = RequestTokenAuthentication(info.tokenId, challenge, answer); r != ERROR_SUCCESS) return r;
  }
  // The token checks the server's answer to its challenge. A rejected answer gives
  // ERROR_INVALID_PARAMETER, a token that could not start the exchange ERROR_GEN_FAILURE.
  if (token.GeneralAuthenticate(kApprovalReference, kApprovalAlgorithmAes256, &answer, nullptr) != kTokenOk)
    return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

}  // namespace Norvane
