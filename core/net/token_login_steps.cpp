// The steps of a token login that the soft-token login shares: the hello
// with its home-server redirect and the challenge response.
#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <string>

#include "core/net/nrv_connection.h"
#include "core/net/server_messages.h"
#include "core/net/token_login.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

// Field numbers count per message: 4 is the token id in the hello and the answer in the challenge
// response, 5 the version and the session code.
constexpr uint32_t kFieldTokenId = 4;
constexpr uint32_t kFieldVersion = 5;
constexpr uint32_t kFieldResponse = 4;
constexpr uint32_t kFieldSessionCode = 5;
constexpr uint32_t kFieldSessionValue = 6;
constexpr uint32_t kFieldResult = 32;
constexpr uint32_t kFieldFlag = 33;
constexpr int kDefaultPort = 443;
constexpr uint32_t kConnectTimeoutMs = 10000;

// Steps into the reply element of `tag`; false when the reply is not one.
bool OpenReply(const TlvWriter& reply, uint8_t tag, TlvReader& reader) {
  // SendRequest leaves the reply in the writer that carried the request, so reading starts behind
  // that writer's headroom.
  reader = TlvReader::Over(std::span<const uint8_t>(reply.buffer).subspan(static_cast<size_t>(reply.headroom)));
  return reader.Next() && reader.tag == tag && reader.Descend();
}

// The cast is needed because isxdigit is undefined for a negative char, which a byte above 7F can
// be.
bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// Digits of either case are taken: "020a0B0c0D0e" gives 02 0A 0B 0C 0D 0E and ten zeros. A refused
// code leaves out as it was.
bool MakeSessionValue(std::string_view code, SessionValue& out) {
  if (code.size() != kSessionCodeLength || code.substr(0, 2) != "02" ||
      !std::all_of(code.begin() + 2, code.end(), IsHexDigit)) {
    return false;
  }
  out.fill(0);
  out[0] = 0x02;
  const TokenId digits = ParseTokenId(code.substr(2));
  std::copy(digits.begin(), digits.end(), out.begin() + 1);
  return true;
}

// redirect is empty after a failure as well as when the server names no other server, so the
// return value has to be looked at first.
uint32_t NrvConnection::Hello(const TokenId& tokenId, std::string& redirect) {
  redirect.clear();
  TlvWriter writer;
  writer.AddBytes(kFieldTokenId, tokenId.data(), static_cast<uint32_t>(tokenId.size()));
  writer.AddText(kFieldVersion, kClientVersion);
  writer.Wrap(MSG_HELLO);
  if (const uint32_t r = SendRequest(writer, ReplyTimeoutFor(MSG_HELLO)); r != ERROR_SUCCESS) return r;
  TlvReader reader;
  if (!OpenReply(writer, MSG_HELLO, reader) || !reader.FindFirst(kFieldResult)) return ERROR_INVALID_PARAMETER;
  redirect = reader.ValueAsString();
  return ERROR_SUCCESS;
}

// One redirect is followed at most. The answer to the second hello is dropped, so two servers that
// name each other cannot cause a loop.
uint32_t NrvConnection::ConnectHomeServer(const TokenId& tokenId) {
  std::string redirect;
  if (const uint32_t r = Hello(tokenId, redirect); r != ERROR_SUCCESS || redirect.empty()) return r;

  // Connect works on the same login state, so the first server's address is saved here and put
  // back afterwards; currentServer then names the server reached.
  SessionLoginState& login = session->login;
  const std::string homeHost = login.homeHost;
  const int32_t homePort = login.homePort;
  const size_t colon = redirect.find(':');
  const std::string host = redirect.substr(0, colon);
  const int port = colon == std::string::npos ? kDefaultPort : std::atoi(redirect.c_str() + colon + 1);
  if (Connect(host, port, kConnectTimeoutMs) != ERROR_SUCCESS) return ERROR_TIMEOUT;
  login.homeHost = homeHost;
  login.homePort = homePort;
  login.currentServer = redirect;
  std::string ignored;
  return Hello(tokenId, ignored);
}

// buffer goes in with the answer and comes back with the server's reply; behind a shorter reply
// the wiped bytes remain.
uint32_t NrvConnection::SendChallengeResponse(ChallengeBuffer& buffer, std::string_view sessionCode, bool* flag,
                                              const SessionValue* sessionValue) {
  // True stands unless a flag field in the reply holds zero.
  if (flag != nullptr) *flag = true;
  // An empty code means none. Only the length is tested here; the digits are tested in
  // MakeSessionValue.
  if (!sessionCode.empty() && sessionCode.size() != kSessionCodeLength) return ERROR_INVALID_PARAMETER;
  TlvWriter writer;
  writer.AddBytes(kFieldResponse, buffer.data(), static_cast<uint32_t>(buffer.size()));
  if (sessionValue != nullptr)
    writer.AddBytes(kFieldSessionValue, sessionValue->data(), static_cast<uint32_t>(sessionValue->size()));
  if (!sessionCode.empty()) writer.AddText(kFieldSessionCode, sessionCode);
  writer.Wrap(MSG_RESPONSE);
  // The writer has taken the bytes by now, so even a failed request leaves no answer in the
  // caller's buffer.
  SecureWipe(buffer.data(), buffer.size());
  const uint32_t r = SendRequest(writer, ReplyTimeoutFor(MSG_RESPONSE));
  if (r != ERROR_SUCCESS) return r;
  TlvReader reader;
  if (!OpenReply(writer, MSG_RESPONSE, reader) || !reader.FindFirst(kFieldResult) ||
      reader.valueLength > static_cast<int32_t>(kChallengeBufferSize)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::memcpy(buffer.data(), reader.value, static_cast<size_t>(reader.valueLength));
  if (flag != nullptr) {
    while (reader.Next()) {
      if (reader.tag != kFieldFlag) continue;
      *flag = reader.ValueAsUint() != 0;
      break;
    }
  }
  return ERROR_SUCCESS;
}

// Hardware-token login is not part of this build: the token branch of
// ConnectAndLogin reports that it cannot log in.
uint32_t NrvConnection::LoginToken(NrUsbToken&, const TokenId*, std::string_view, bool) {
  return ERROR_NOT_SUPPORTED;
}

}  // namespace Norvane
