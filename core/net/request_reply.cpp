/*
 * Carries one request to the server and boils the reply down to a single result code. SendRequest
 * passes the bytes after the headroom to Exchange, which sends them and waits in ReceiveReply;
 * CheckReply then reads the status and may show the server's text through messageSink. A failed
 * wait drops the connection, while a malformed reply leaves it open.
 */
#include "core/net/nrv_connection.h"
#include "core/net/server_messages.h"
#include "platform/secret_buffer.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

constexpr uint32_t kFirstMessageTag = 0x40;
constexpr uint32_t kLastMessageTag = 0x7F;

// The reply's status, big-endian of any length. A value that does not fit
// 32 bits is no status this side knows: 87, never a cut-off value (a cut
// 01 00 00 00 00 would read as success).
uint32_t ReplyStatus(const TlvReader& r) {
  // The bytes 05 2E give 5 * 256 + 46 = 1326. A null or empty value leaves 0, which is success.
  uint64_t v = 0;
  for (int32_t i = 0; r.value != nullptr && i < r.valueLength; ++i) {
    v = v << 8 | r.value[i];
    if (v > UINT32_MAX) return ERROR_INVALID_PARAMETER;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

uint32_t NrvConnection::SendRequest(TlvWriter& writer, uint32_t replyTimeoutMs) {
  const size_t start = static_cast<size_t>(writer.headroom);
  if (writer.buffer.size() <= start) return ERROR_SUCCESS;
  std::vector<uint8_t> reply;
  const uint32_t r =
      Exchange({writer.buffer.data() + start, writer.buffer.size() - start}, reply, replyTimeoutMs);
  SecureWipe(writer.buffer);  // the request may carry secrets too
  // The reply takes the request's place even after a failure, and it starts at byte 0, hence no
  // headroom.
  writer.buffer = std::move(reply);
  writer.headroom = 0;
  return r;
}

uint32_t NrvConnection::Exchange(std::span<const uint8_t> request, std::vector<uint8_t>& reply,
                                 uint32_t replyTimeoutMs) {
  reply.clear();
  if (request.empty()) return ERROR_SUCCESS;
  if (const uint32_t r = SendMessage(request); r != ERROR_SUCCESS) return r;
  return ReceiveReply(reply, replyTimeoutMs);
}

uint32_t NrvConnection::ReceiveReply(std::vector<uint8_t>& out, uint32_t timeoutMs) {
  return ReceiveReply(out, timeoutMs, true);
}

uint32_t NrvConnection::ReceiveReply(std::vector<uint8_t>& out, uint32_t timeoutMs, bool report) {
  out.clear();
  if (!session->login.connected) {
    (void)Disconnect();
    return ERROR_NOT_CONNECTED;
  }
  // Whatever made the receive fail, the caller gets ERROR_TIMEOUT. The session is dropped so that
  // a late reply cannot be taken for the answer to the next request.
  if (ReceiveMessage(out, timeoutMs) != ERROR_SUCCESS) {
    (void)Disconnect();
    return ERROR_TIMEOUT;
  }
  return CheckReply(out, report);
}

uint32_t NrvConnection::CheckReply(const std::vector<uint8_t>& reply, bool report) {
  TlvReader reader = TlvReader::Over(reply);
  if (!reader.Validate()) return ERROR_GEN_FAILURE;
  // Back to the start, so that Next() lands on the outer message.
  reader.cursor = nullptr;
  if (!reader.Next() || reader.tag < kFirstMessageTag || reader.tag > kLastMessageTag) return ERROR_GEN_FAILURE;
  reader.Descend();
  if (!reader.FindFirst(FIELD_STATUS)) return ERROR_GEN_FAILURE;
  const uint32_t status = ReplyStatus(reader);

  // A text for the user counts only after the status.
  if (report && messageSink != nullptr && messageSink->callback != nullptr) {
    while (reader.Next()) {
      if (reader.tag != FIELD_SERVER_MESSAGE) continue;
      const std::string text = reader.ValueAsString();
      messageSink->callback(messageSink->userData, text, status);
      // The user has already seen the text, so an error status is replaced to keep it from being
      // reported twice.
      return status == ERROR_SUCCESS ? ERROR_SUCCESS : kCancelledReportNothing;
    }
  }
  return status;
}

}  // namespace Norvane
