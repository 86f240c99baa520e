/*
 * Sends one HTTPS POST over a new TLS connection and parses the reply itself. HttpsPost checks the
 * caller's text, connects, sends head and body in one piece, and wraps the connection in a
 * callback for ReadHttpReply, which needs no network. ReadHead and then ReadBody pull from one
 * shared ReplyStream, because a read made for the head may already hold body bytes. The stage
 * tells a caller whether a failure fell before or after the request was sent. The reply's status
 * is set last and stays 0 on failure.
 */
#include "core/net/http_client.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "core/net/tcp_connection.h"
#include "core/net/tls_connection.h"
#include "platform/win32_errors.h"
#include "platform/winhttp_proxy.h"

namespace Norvane {

using winhttp::ERROR_WINHTTP_CANNOT_CONNECT;
using winhttp::ERROR_WINHTTP_CONNECTION_ERROR;
using winhttp::ERROR_WINHTTP_HEADER_SIZE_OVERFLOW;
using winhttp::ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
using winhttp::ERROR_WINHTTP_TIMEOUT;

namespace {

constexpr size_t kReadChunk = 16384;
// A chunk-size line (size, extensions) longer than this is malformed.
constexpr size_t kMaxChunkLine = 1024;

// ASCII only and independent of the locale, which is what header names need.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reply bytes as they arrive, with what has been read but not yet used.
class ReplyStream {
 public:
  // Keeps a reference, so the callback must outlive the stream.
  explicit ReplyStream(const HttpReceive& receive) : receive_(receive) {}

  // Reads more; 0 with closed_ set at the end of the stream.
  uint32_t Fill() {
    const size_t old = pending_.v.size();
    pending_.v.resize(old + kReadChunk);
    size_t got = 0;
    const uint32_t r = receive_({pending_.v.data() + old, kReadChunk}, got);
    // Cuts the buffer back to what arrived, on failure too, so the unused part of the chunk is not
    // taken for reply bytes. The minimum holds even if the callback reports more than it had room
    // for.
    pending_.v.resize(old + std::min(got, kReadChunk));
    if (r != ERROR_SUCCESS) return r;
    if (got == 0) closed_ = true;
    return ERROR_SUCCESS;
  }

  // A line ending in CR LF (or LF), without its end; nothing when the
  // stream ends first. Lines longer than maxLength fail with `tooLong`.
  uint32_t ReadLine(std::string& line, size_t maxLength, uint32_t tooLong, bool& ended) {
    // Success with ended set means there was no full line: line then still holds its former text,
    // so callers must test ended before using it.
    ended = false;
    for (;;) {
      const auto at = std::find(pending_.v.begin() + static_cast<std::ptrdiff_t>(used_), pending_.v.end(), '\n');
      if (at != pending_.v.end()) {
        const size_t end = static_cast<size_t>(at - pending_.v.begin());
        if (end - used_ > maxLength) return tooLong;
        line.assign(reinterpret_cast<const char*>(pending_.v.data()) + used_, end - used_);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        used_ = end + 1;
        Compact();
        return ERROR_SUCCESS;
      }
      // The same limit for a line whose end has not arrived yet; without it a sender that leaves
      // out the line feed could make the buffer grow without bound.
      if (pending_.v.size() - used_ > maxLength) return tooLong;
      if (closed_) {
        ended = true;
        return ERROR_SUCCESS;
      }
      if (const uint32_t r = Fill(); r != ERROR_SUCCESS) return r;
    }
  }

  // Appends up to `count` bytes to out (fewer only when the stream ends).
  uint32_t ReadBody(SecretBuffer& out, size_t count, bool& ended) {
    ended = false;
    while (count > 0) {
      if (used_ == pending_.v.size()) {
        if (closed_) {
          ended = true;
          return ERROR_SUCCESS;
        }
        if (const uint32_t r = Fill(); r != ERROR_SUCCESS) return r;
        // Goes round again instead of copying, since Fill may have found the end of the stream and
        // added nothing.
        continue;
      }
      const size_t take = std::min(count, pending_.v.size() - used_);
      const size_t old = out.size();
      out.Resize(old + take);
      std::copy_n(pending_.v.begin() + static_cast<std::ptrdiff_t>(used_), take, out.data() + old);
      used_ += take;
      count -= take;
      Compact();
    }
    return ERROR_SUCCESS;
  }

 private:
  void Compact() {
    if (used_ == pending_.v.size()) {
      // Wiped before clear, which by itself would leave the old bytes in memory. This happens only
      // once everything is used; until then used_ marks where the unread part starts.
      SecureWipe(pending_.v.data(), pending_.v.size());
      pending_.v.clear();
      used_ = 0;
    }
  }

  const HttpReceive& receive_;
  WipedBytes pending_;
  size_t used_ = 0;
  bool closed_ = false;
};

// How the reply's body is framed. A missing length is not the same as zero: missing means read to
// the end of the stream, zero means an empty body.
struct ReplyHead {
  int status = 0;
  bool chunked = false;
  std::optional<uint64_t> contentLength;
};

bool ParseStatusLine(std::string_view line, int& status) {
  // "HTTP/1.x NNN reason"
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') return false;
  const std::string_view digits = line.substr(9, 3);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // The code has exactly three digits: "HTTP/1.1 200" without a reason passes, "HTTP/1.1 2000"
  // does not.
  if (line.size() > 12 && line[12] != ' ') return false;
  status = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
  return true;
}

uint32_t ReadHead(ReplyStream& stream, ReplyHead& head) {
  // Counts over all heads, informational ones included, so a long run of 1xx replies also hits the
  // limit.
  size_t total = 0;
  std::string line;
  bool ended = false;
  for (;;) {  // informational replies (1xx) come before the real one
    // Starts afresh, so the framing fields of an informational reply don't carry over to the real
    // one.
    head = {};
    if (uint32_t r = stream.ReadLine(line, kMaxHttpHeader, ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, ended); r != 0)
      return r;
    if (ended || !ParseStatusLine(line, head.status)) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    total += line.size();
    for (;;) {
      if (uint32_t r = stream.ReadLine(line, kMaxHttpHeader, ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, ended); r != 0)
        return r;
      if (ended) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
      total += line.size();
      if (total > kMaxHttpHeader) return ERROR_WINHTTP_HEADER_SIZE_OVERFLOW;
      if (line.empty()) break;
      const size_t colon = line.find(':');
      if (colon == std::string::npos) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
      const std::string_view name = Trim(std::string_view(line).substr(0, colon));
      const std::string_view value = Trim(std::string_view(line).substr(colon + 1));
      if (EqualsNoCase(name, "Transfer-Encoding")) {
        // Only chunked framing changes how the body is read.
        const size_t comma = value.rfind(',');
        // The last coding in the list decides: "gzip, chunked" is chunked, "chunked, gzip" is not.
        head.chunked = EqualsNoCase(Trim(comma == std::string_view::npos ? value : value.substr(comma + 1)), "chunked");
      } else if (EqualsNoCase(name, "Content-Length")) {
        uint64_t length = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        // The whole value must be one number: "12abc", "+12", an empty value and one beyond 64
        // bits are all refused.
        if (ec != std::errc() || end != value.data() + value.size() || value.empty()) {
          return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
        }
        // A repeated length is accepted when it agrees; two different ones would leave the end of
        // the body in doubt.
        if (head.contentLength && *head.contentLength != length) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
        head.contentLength = length;
      }
    }
    // 101 is below 200 but final, so it ends the search like a normal status.
    if (head.status >= 200 || head.status == 101) return ERROR_SUCCESS;
  }
}

uint32_t ReadChunkedBody(ReplyStream& stream, size_t limit, SecretBuffer& body) {
  std::string line;
  bool ended = false;
  // Reaching the limit ends the body with success, cut short; a limit of 0 reads no chunk at all.
  while (body.size() < limit) {
    if (uint32_t r = stream.ReadLine(line, kMaxChunkLine, ERROR_WINHTTP_INVALID_SERVER_RESPONSE, ended); r != 0)
      return r;
    if (ended) return ERROR_WINHTTP_CONNECTION_ERROR;
    std::string_view size = line;
    if (const size_t semi = size.find(';'); semi != std::string_view::npos) size = size.substr(0, semi);
    size = Trim(size);
    uint64_t count = 0;
    // Chunk sizes are hexadecimal: "1A;x=y" loses its extension above and gives 26.
    const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), count, 16);
    if (size.empty() || ec != std::errc() || end != size.data() + size.size()) {
      return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    }
    if (count == 0) return ERROR_SUCCESS;  // trailers are not read
    // The minimum is taken in 64 bits, before narrowing, so a huge chunk size can't wrap to a
    // small one where size_t is 32 bits.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(count, limit - body.size()));
    if (uint32_t r = stream.ReadBody(body, take, ended); r != 0) return r;
    if (ended) return ERROR_WINHTTP_CONNECTION_ERROR;
    if (take < count) return ERROR_SUCCESS;  // at the limit
    // A chunk's data is followed by a line end of its own. Text before it means the stated size
    // and the data don't agree.
    if (uint32_t r = stream.ReadLine(line, kMaxChunkLine, ERROR_WINHTTP_INVALID_SERVER_RESPONSE, ended); r != 0)
      return r;
    if (ended) return ERROR_WINHTTP_CONNECTION_ERROR;
    if (!line.empty()) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
  }
  return ERROR_SUCCESS;
}

// The order settles conflicts: 204 and 304 have no body whatever their headers say, and chunked
// framing overrides a Content-Length.
uint32_t ReadBody(ReplyStream& stream, const ReplyHead& head, size_t limit, SecretBuffer& body) {
  if (head.status == 204 || head.status == 304) return ERROR_SUCCESS;
  if (head.chunked) return ReadChunkedBody(stream, limit, body);
  bool ended = false;
  if (head.contentLength) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(*head.contentLength, limit));
    if (uint32_t r = stream.ReadBody(body, take, ended); r != 0) return r;
    // A stream that ends early is an error here: 60 bytes of a promised 100 fail, while a body cut
    // at the limit succeeds.
    return ended ? ERROR_WINHTTP_CONNECTION_ERROR : ERROR_SUCCESS;
  }
  // Delimited by the end of the stream.
  return stream.ReadBody(body, limit, ended);
}

void AppendText(SecretBuffer& out, std::string_view text) {
  const size_t old = out.size();
  out.Resize(old + text.size());
  std::copy(text.begin(), text.end(), out.data() + old);
}

}  // namespace

// Refuses CR and LF above all, which could end a header line and start another. The unsigned cast
// matters where char is signed: a byte from 0x80 up would be negative and count as a control
// character.
bool IsPlainHeaderText(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

uint32_t HttpsPost(const HttpPost& post, const ProxyInfo& proxy, const HttpTimeouts& timeouts, size_t bodyLimit,
                   HttpReply& reply, HttpStage& stage) {
  stage = HttpStage::kSending;
  reply.status = 0;
  reply.body.Clear();
  // Checked before any connection is made. A blank in the path would end the target in the request
  // line, so it is refused there though allowed in the other texts.
  if (post.path.empty() || post.path.front() != '/' || post.path.find(' ') != std::string::npos ||
      !IsPlainHeaderText(post.path) || !IsPlainHeaderText(post.userAgent) ||
      !IsPlainHeaderText(post.contentType) || !IsPlainHostText(post.host) || post.port <= 0 || post.port > 65535) {
    return ERROR_INVALID_PARAMETER;
  }

  TlsConnection connection;
  if (connection.Connect(proxy, post.host, post.port, timeouts.connectMs, post.cancel) != ERROR_SUCCESS) {
    return ERROR_WINHTTP_CANNOT_CONNECT;
  }

  // The Host line names the port when it is not the default one.
  const bool literal6 = post.host.find(':') != std::string::npos;
  // An IPv6 literal needs brackets to keep its colons apart from the port: "::1" on port 8443
  // becomes "[::1]:8443".
  std::string hostLine = literal6 ? "[" + post.host + "]" : post.host;
  if (post.port != 443) hostLine += ":" + std::to_string(post.port);
  SecretBuffer request;
  // "Connection: close" fits the single use of this connection and lets the server mark the end of
  // a body by closing.
  AppendText(request, "POST " + post.path + " HTTP/1.1\r\nHost: " + hostLine + "\r\nUser-Agent: " +
                          post.userAgent + "\r\nContent-Type: " + post.contentType +
                          "\r\nContent-Length: " + std::to_string(post.body.size()) +
                          "\r\nConnection: close\r\n\r\n");
  const size_t headLength = request.size();
  request.Resize(headLength + post.body.size());
  std::copy(post.body.begin(), post.body.end(), request.data() + headLength);
  if (connection.Send(request.span(), post.cancel) != ERROR_SUCCESS) return ERROR_WINHTTP_CONNECTION_ERROR;
  // Cleared as soon as it is sent, so the request's contents don't stay in memory while the reply
  // is awaited.
  request.Clear();

  // From here on the server may have acted on the request, so a failure no longer means that
  // nothing happened.
  stage = HttpStage::kReceiving;
  const HttpReceive receive = [&](std::span<uint8_t> buffer, size_t& received) {
    // The timeout applies to each read, so a reply that arrives in many pieces can take longer in
    // total.
    const uint32_t r = connection.ReceiveSome(buffer, timeouts.receiveMs, post.cancel, received);
    if (r == ERROR_TIMEOUT) return ERROR_WINHTTP_TIMEOUT;
    return r == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_WINHTTP_CONNECTION_ERROR;
  };
  return ReadHttpReply(receive, bodyLimit, reply);
}

// A body longer than bodyLimit is cut there and still counts as success; callers that care must
// compare the size with the limit.
uint32_t ReadHttpReply(const HttpReceive& receive, size_t bodyLimit, HttpReply& reply) {
  reply.status = 0;
  reply.body.Clear();
  ReplyStream stream(receive);
  ReplyHead head;
  if (uint32_t r = ReadHead(stream, head); r != ERROR_SUCCESS) return r;
  if (uint32_t r = ReadBody(stream, head, bodyLimit, reply.body); r != ERROR_SUCCESS) {
    // A partial body is not handed out; with the status still 0, the reply looks the same as if
    // none had come.
    reply.body.Clear();
    return r;
  }
  reply.status = head.status;
  return ERROR_SUCCESS;
}

}  // namespace Norvane
