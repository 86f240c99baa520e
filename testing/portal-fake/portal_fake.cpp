/*
 * Runs an HTTPS server on the loopback address that plays a portal for tests. An acceptor thread
 * waits for connections and gives each one a worker, which reads a single form-encoded request,
 * records it, sends a reply and closes. The reply is the next one queued for that endpoint, or
 * else Answer works it out from the accounts and soft tokens. Workers and test calls share the
 * accounts, queues and records under one mutex. On destruction a flag, a condition variable and a
 * pipe release the waiting threads before they are joined.
 */
#include "testing/portal-fake/portal_fake.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "testing/server-sim/test_peer.h"

namespace Norvane::testing {
namespace {

constexpr size_t kMaxRequestHead = 16384;
constexpr size_t kMaxRequestBody = 1 << 20;
constexpr std::string_view kPrefix = "/remote/";

using Pairs = std::vector<std::pair<std::string, std::string>>;

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The portal's side of the form encoding, strict: a bad escape stays.
std::string FormDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      // Two digits make one byte: %2F gives 2 * 16 + 15 = 47, a slash.
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string FormEncode(std::string_view s) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because isalnum is undefined for negative values and c >> 4
  // must stay a valid index. A two-byte UTF-8 letter becomes two escapes, such as %C3%A9.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

Pairs DecodeForm(std::string_view body) {
  Pairs pairs;
  size_t start = 0;
  // start goes one past the size after the last pair, which ends the loop. For "a=1&" it stops
  // once more at 4, finds an empty pair and drops it.
  while (start <= body.size() && !body.empty()) {
    size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view pair = body.substr(start, end - start);
    const size_t eq = pair.find('=');
    // A pair without an equals sign is dropped. The cut is at the first one, so a value may hold
    // more of them, and repeated keys are kept in their order.
    if (eq != std::string_view::npos) pairs.emplace_back(FormDecode(pair.substr(0, eq)), FormDecode(pair.substr(eq + 1)));
    start = end + 1;
  }
  return pairs;
}

std::string EncodeForm(const Pairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += FormEncode(k) + "=" + FormEncode(v);
  }
  return out;
}

std::string HexText(const SimTokenId& id) {
  // Ten digits and the closing zero.
  char text[11];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X", id[0], id[1], id[2], id[3], id[4]);
  return text;
}

// Takes exactly ten hex digits in either case. Callers also use it to tell the text of a soft
// token id from other token names.
std::optional<SimTokenId> ParseHexId(const std::string& text) {
  if (text.size() != 10) return std::nullopt;
  SimTokenId id{};
  for (size_t i = 0; i < 5; ++i) {
    const int hi = Hex(text[2 * i]);
    const int lo = Hex(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return id;
}

// Hex without leading zeros, so 255 gives FF and 0 gives 0; eight digits and the closing zero fit
// the largest counter.
std::string CounterText(uint32_t counter) {
  char text[9];
  std::snprintf(text, sizeof text, "%X", counter);
  return text;
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values, so the character passes through unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool SslWriteAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    // One write takes at most 16384 bytes, the most a TLS record carries, and this also keeps the
    // size well within an int.
    const int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 16384)));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string ReasonText(int status) {
  switch (status) {
    case 200: return "OK";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

// The first match wins. A missing field and an empty one both give an empty string; HasField tells
// them apart.
std::string PortalFakeRequest::Field(const std::string& key) const {
  for (const auto& [k, v] : fields)
    if (k == key) return v;
  return {};
}

bool PortalFakeRequest::HasField(const std::string& key) const {
  return std::any_of(fields.begin(), fields.end(), [&](const auto& p) { return p.first == key; });
}

// The threads hold a reference to this object, so they must be joined before it goes away. The TLS
// context, the sockets and the port are set before the acceptor starts, which is why they are read
// without the lock.
struct PortalFake::State {
  PortalFakeConfig config;
  std::shared_ptr<SSL_CTX> ctx;
  int listenFd = -1;
  // A byte written to the second end makes the acceptor's poll return.
  int wake[2] = {-1, -1};
  uint16_t port = 0;
  std::thread acceptor;

  mutable std::mutex mutex;
  // Signalled at shutdown, so delayed and stalled replies end without waiting out their time.
  std::condition_variable stopped;
  bool stopping = false;
  // A finished worker stays in this list until the destructor joins it.
  std::vector<std::thread> workers;
  // Queued replies by endpoint, used up first in, first out.
  std::map<std::string, std::deque<PortalFakeReply>> replies;
  std::vector<PortalFakeRequest> requests;
  size_t connections = 0;
  std::map<std::string, PortalFakeAccount> accounts;  // by e-mail
  std::map<std::string, std::string> usbAccounts;     // usbtoken -> e-mail
  uint32_t encSerial = 0;

  void Serve(int fd);
  bool ReadRequest(SSL* ssl, PortalFakeRequest& request);
  void Send(SSL* ssl, const PortalFakeReply& reply);
  Pairs Answer(const PortalFakeRequest& request, int& httpStatus, std::string& rawBody);

  // Under the lock.
  PortalFakeAccount* AccountOfToken(const std::string& tokenText);
  void AccountState(const PortalFakeAccount* account, Pairs& out);
  // One serial serves all kinds, so "phone-1" may be followed by "email-2" and no two values of a
  // portal are alike.
  std::string NextEncData(const char* kind) { return std::string(kind) + "-" + std::to_string(++encSerial); }
};

// An entry in usbAccounts goes before the account named by the soft token itself. The result
// points into the accounts map, so it may be used only while the lock is held.
PortalFakeAccount* PortalFake::State::AccountOfToken(const std::string& tokenText) {
  std::string email;
  if (auto u = usbAccounts.find(tokenText); u != usbAccounts.end()) {
    email = u->second;
  } else if (auto id = ParseHexId(tokenText)) {
    if (auto token = config.softTokens->Find(*id)) email = token->account;
  }
  auto it = accounts.find(email);
  return it == accounts.end() ? nullptr : &it->second;
}

void PortalFake::State::AccountState(const PortalFakeAccount* account, Pairs& out) {
  if (account == nullptr) {
    std::string list = "[";
    // Two questions A and B give ["A","B"]; no questions give [].
    for (size_t i = 0; i < config.questions.size(); ++i) list += (i ? ",\"" : "\"") + config.questions[i] + "\"";
    out.emplace_back("Status", "Account Creation Required");
    out.emplace_back("QuestionList", list + "]");
  } else if (account->recoveryRequired) {
    // Tested before verified, so an account that also lacks verification reports the recovery
    // first.
    out.emplace_back("Status", "Recovery Required");
  } else if (!account->verified) {
    out.emplace_back("Status", "Verification Required");
    out.emplace_back("PhoneTest", account->phoneTest ? "1" : "0");
    if (!account->question.empty()) out.emplace_back("QuestionText", account->question);
    out.emplace_back("EmailTest", account->emailTest ? "1" : "0");
  } else {
    out.emplace_back("Status", "Active");
  }
}

// Works out the reply to a request for which nothing is queued. It holds the lock from start to
// end, so the helpers it calls must not lock. A rawBody that is not empty is sent in place of the
// returned pairs.
Pairs PortalFake::State::Answer(const PortalFakeRequest& r, int& httpStatus, std::string& rawBody) {
  std::lock_guard lock(mutex);
  Pairs out;
  httpStatus = 200;
  // An empty clientProof in the configuration turns this check off.
  if (!config.clientProof.empty() && r.Field("hashmarker") != config.clientProof) {
    httpStatus = 403;
    rawBody = "Client not recognised";
    return out;
  }
  const std::string& e = r.endpoint;
  // The usbtoken field wins when a request carries both, even if it is empty.
  const std::string tokenText = r.HasField("usbtoken") ? r.Field("usbtoken") : r.Field("softtoken");
  auto softToken = [&]() -> std::optional<SimSoftToken> {
    auto id = ParseHexId(r.Field("softtoken"));
    return id ? config.softTokens->Find(*id) : std::nullopt;
  };
  auto addToken = [&](const SimSoftToken& t) {
    out.emplace_back("softtoken", HexText(t.id));
    out.emplace_back("cnt", CounterText(t.counter));
  };
  // Echoed before the endpoint is looked at, so the early returns below still carry it.
  if (r.HasField("EncData")) out.emplace_back("EncData", r.Field("EncData"));

  if (e == "request-soft-token.php") {
    if (r.Field("email").empty() || r.Field("PINHint").empty()) {
      out.emplace_back("Error", "An e-mail address and a PIN hint are needed.");
      return out;
    }
    addToken(config.softTokens->Issue(r.Field("email"), config.firstCounter));
    out.emplace_back("Status", "Active");
  } else if (e == "query-soft-token.php") {
    auto token = softToken();
    if (!token) {
      out.emplace_back("Status", "Token Not Found");
      return out;
    }
    PortalFakeAccount* account = AccountOfToken(r.Field("softtoken"));
    AccountState(account, out);
    // The id and counter are handed out only for a verified account with no recovery pending; in
    // other states the caller gets just the status.
    if (account != nullptr && account->verified && !account->recoveryRequired) addToken(*token);
  } else if (e == "query-usb-token.php") {
    // An e-mail address in the query links the token first, so the state reported next is already
    // that of the new account.
    if (!r.Field("email").empty()) usbAccounts[tokenText] = r.Field("email");
    AccountState(AccountOfToken(tokenText), out);
  } else if (e == "initiate-reset-pin.php") {
    PortalFakeAccount* account = softToken() ? AccountOfToken(r.Field("softtoken")) : nullptr;
    if (account == nullptr) {
      out.emplace_back("Status", "Token Not Found");
      return out;
    }
    // Takes back the verification, so query-soft-token.php withholds the token until a check page
    // is passed again.
    account->verified = false;
    out.emplace_back("EncData", NextEncData("reset"));
  } else if (e == "create-account.php") {
    // The question and answer may be missing; the other four fields are required, and without them
    // nothing is stored.
    const bool complete = !r.Field("name").empty() && !r.Field("email").empty() &&
                          !r.Field("country_code").empty() && !r.Field("phone").empty();
    if (complete) {
      PortalFakeAccount account;
      account.email = r.Field("email");
      account.name = r.Field("name");
      account.phone = r.Field("country_code") + r.Field("phone");
      account.question = r.Field("question");
      account.answer = r.Field("answer");
      accounts[account.email] = account;
      // A name that is not ten hex digits is linked as a USB token. Ten hex digits are tried as a
      // soft token first and fall back to the USB list when the update is refused.
      if (!tokenText.empty() && !ParseHexId(tokenText)) usbAccounts[tokenText] = account.email;
      if (auto id = ParseHexId(tokenText)) {
        if (!config.softTokens->Update(*id, [&](SimSoftToken& t) { t.account = account.email; })) {
          usbAccounts[tokenText] = account.email;
        }
      }
    }
    out.emplace_back("result", complete ? "1" : "0");
  } else if (e == "start-phone-verify.php" || e == "start-email-verify.php") {
    if (e == "start-phone-verify.php" && r.Field("Phone").empty()) {
      out.emplace_back("Error", "A phone number is needed.");
      return out;
    }
    // No call or mail goes out here; the check pages compare with the fixed code of the
    // configuration.
    out.emplace_back("EncData", NextEncData(e == "start-phone-verify.php" ? "phone" : "email"));
  } else if (e == "check-phone-verify.php" || e == "check-email-verify.php" || e == "check-user-answer.php") {
    PortalFakeAccount* account = AccountOfToken(tokenText);
    bool right = false;
    if (account != nullptr) {
      // Without the test for a stored answer, an empty Answer field would verify an account that
      // has none.
      right = e == "check-user-answer.php" ? !account->answer.empty() && r.Field("Answer") == account->answer
                                           : r.Field("UserCode") == config.verificationCode;
    }
    // One right check of the three is enough to verify the account, and a wrong one takes nothing
    // away.
    if (right) account->verified = true;
    out.emplace_back("result", right ? "1" : "0");
    if (right && e == "check-phone-verify.php") {
      // Only the phone check returns the token along with the result.
      if (auto token = softToken()) addToken(*token);
    }
  } else if (e == "remove-soft-token.php") {
    auto id = ParseHexId(r.Field("softtoken"));
    out.emplace_back("Status", id && config.softTokens->Remove(*id) ? "Removed" : "Token Not Found");
  } else {
    httpStatus = 404;
    rawBody = "No such page";
  }
  return out;
}

bool PortalFake::State::ReadRequest(SSL* ssl, PortalFakeRequest& request) {
  std::string data;
  char buffer[4096];
  size_t headEnd = std::string::npos;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    // Tested before each read, so the head can pass the limit by at most one buffer of 4096 bytes.
    if (data.size() > kMaxRequestHead) return false;
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
  }
  const std::string head = data.substr(0, headEnd);
  // The last read may already have brought part of the body.
  std::string body = data.substr(headEnd + 4);
  size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const size_t s1 = requestLine.find(' ');
  // If the first space is missing, s1 + 1 wraps to 0 and this search does no harm; the next line
  // then refuses the request.
  const size_t s2 = requestLine.find(' ', s1 + 1);
  if (s1 == std::string::npos || s2 == std::string::npos) return false;
  request.method = requestLine.substr(0, s1);
  request.path = requestLine.substr(s1 + 1, s2 - s1 - 1);
  // Other paths leave the endpoint empty, which matches no page in Answer and ends in a 404 once
  // the client proof passes.
  if (request.path.rfind(kPrefix, 0) == 0) request.endpoint = request.path.substr(kPrefix.size());
  // lineEnd stands on the line break before the header to read, hence the + 2. The last header has
  // no break after it, so next becomes npos and the loop ends.
  while (lineEnd != std::string::npos && lineEnd < head.size()) {
    const size_t next = head.find("\r\n", lineEnd + 2);
    const std::string line = head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // Names are stored in lower case for the lookup below, and a repeated header keeps its last
      // value.
      request.headers[Lower(line.substr(0, colon))] = value;
    }
    lineEnd = next;
  }
  // Without a Content-Length header the body counts as empty.
  size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    length = std::strtoul(it->second.c_str(), nullptr, 10);
  }
  if (length > kMaxRequestBody) return false;
  while (body.size() < length) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return false;
    body.append(buffer, static_cast<size_t>(n));
  }
  // Drops bytes that came after the announced length.
  body.resize(length);
  request.body = body;
  request.fields = DecodeForm(body);
  return true;
}

void PortalFake::State::Send(SSL* ssl, const PortalFakeReply& reply) {
  const std::string status = "HTTP/1.1 " + std::to_string(reply.httpStatus) + " " + ReasonText(reply.httpStatus) + "\r\n";
  const std::string common = "Content-Type: text/html\r\nConnection: close\r\n";
  if (reply.delayMs != 0) {
    std::unique_lock lock(mutex);
    // The wait gives up the lock, so other workers go on meanwhile. It returns true when the
    // portal is stopping, and then no reply is sent.
    if (stopped.wait_for(lock, std::chrono::milliseconds(reply.delayMs), [this] { return stopping; })) return;
  }
  switch (reply.kind) {
    case PortalFakeReply::Kind::kBody:
      SslWriteAll(ssl, status + common + "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body);
      break;
    case PortalFakeReply::Kind::kChunked: {
      std::string out = status + common + "Transfer-Encoding: chunked\r\n\r\n";
      // A chunk size of 0 would keep the loop from moving on.
      const size_t step = std::max<size_t>(reply.chunkSize, 1);
      for (size_t at = 0; at < reply.body.size(); at += step) {
        const std::string piece = reply.body.substr(at, step);
        char size[32];
        // The size is in hex and followed by an extension that a client has to skip. Ten bytes in
        // steps of 4 go out as chunks of 4, 4 and 2.
        std::snprintf(size, sizeof size, "%zx;ext=1\r\n", piece.size());
        out += size + piece + "\r\n";
      }
      SslWriteAll(ssl, out + "0\r\n\r\n");
      break;
    }
    case PortalFakeReply::Kind::kUntilClose:
      // No length is given, so the end of the connection marks the end of the body.
      SslWriteAll(ssl, status + common + "\r\n" + reply.body);
      break;
    case PortalFakeReply::Kind::kRaw:
      // The body is the whole answer here, status line included, and httpStatus is not used.
      SslWriteAll(ssl, reply.body);
      break;
    case PortalFakeReply::Kind::kDrop:
      break;
    case PortalFakeReply::Kind::kCutBody:
      // Announces 100 bytes more than it sends: a body of 20 bytes claims 120, and then the
      // connection closes.
      SslWriteAll(ssl, status + common + "Content-Length: " + std::to_string(reply.body.size() + 100) + "\r\n\r\n" +
                           reply.body);
      break;
    case PortalFakeReply::Kind::kStall: {
      std::unique_lock lock(mutex);
      // Holds the connection open without an answer until the portal is destroyed, so the client
      // needs a timeout of its own.
      stopped.wait(lock, [this] { return stopping; });
      break;
    }
    case PortalFakeReply::Kind::kOversize: {
      if (!SslWriteAll(ssl, status + common + "\r\na=")) break;
      const std::string block(65536, 'b');
      // The "a=" already sent counts as the first 2 bytes. A size of 100000 then takes blocks of
      // 65536 and 34462, and a client that hangs up early ends the loop.
      for (size_t sent = 2; sent < reply.size;) {
        const size_t n = std::min(block.size(), reply.size - sent);
        if (!SslWriteAll(ssl, std::string_view(block).substr(0, n))) break;
        sent += n;
      }
      break;
    }
  }
}

void PortalFake::State::Serve(int fd) {
  SSL* ssl = SSL_new(ctx.get());
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    PortalFakeRequest request;
    if (ReadRequest(ssl, request)) {
      std::optional<PortalFakeReply> queued;
      {
        // This lock must be released before Answer and Send, which take the same mutex. Recording
        // the request before the reply lets a client that has its answer find it in Requests().
        std::lock_guard lock(mutex);
        requests.push_back(request);
        auto it = replies.find(request.endpoint);
        if (it != replies.end() && !it->second.empty()) {
          queued = std::move(it->second.front());
          it->second.pop_front();
        }
      }
      PortalFakeReply reply;
      // A queued reply bypasses Answer, so the request changes no account or token.
      if (queued) {
        reply = std::move(*queued);
      } else {
        std::string raw;
        const Pairs pairs = Answer(request, reply.httpStatus, raw);
        reply.body = raw.empty() ? EncodeForm(pairs) : raw;
      }
      Send(ssl, reply);
    }
    // The closing notice is sent only if no shutdown has begun on either side.
    if (SSL_get_shutdown(ssl) == 0) SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
}

// Any failure during setup returns early with port() at 0 and no acceptor running, so 0 is the
// sign that the portal did not start.
PortalFake::PortalFake(PortalFakeConfig config) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.config = std::move(config);
  // A portal given no token book makes its own, which tests reach through SoftTokens().
  if (!s.config.softTokens) s.config.softTokens = std::make_shared<SimSoftTokenBook>();
  s.ctx.reset(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  if (!s.ctx || !s.config.tls.cert || !s.config.tls.key ||
      SSL_CTX_use_certificate(s.ctx.get(), s.config.tls.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(s.ctx.get(), s.config.tls.key.get()) != 1) {
    return;
  }
  if (::pipe2(s.wake, O_CLOEXEC) != 0) return;
  s.listenFd = ListenLoopback(s.port);
  if (s.listenFd < 0) {
    s.port = 0;
    return;
  }
  s.acceptor = std::thread([&s] {
    for (;;) {
      pollfd p[2] = {{s.listenFd, POLLIN, 0}, {s.wake[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before accepting, so a stop request wins over a connection that is waiting.
      if (p[1].revents & POLLIN) return;
      const int fd = ::accept4(s.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(s.mutex);
      // Counted before the handshake, so Connections() can exceed the number of recorded requests.
      ++s.connections;
      s.workers.emplace_back([&s, fd] { s.Serve(fd); });
    }
  });
}

PortalFake::~PortalFake() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    // Set under the mutex, so a worker cannot miss it between testing the flag and starting to
    // wait.
    s.stopping = true;
  }
  s.stopped.notify_all();
  if (s.wake[1] >= 0) {
    const char stop = 1;
    [[maybe_unused]] ssize_t n = ::write(s.wake[1], &stop, 1);
  }
  // The acceptor goes first because it adds to workers; after that the list no longer changes and
  // can be walked without the lock.
  if (s.acceptor.joinable()) s.acceptor.join();
  for (auto& t : s.workers) t.join();
  // The descriptors are closed once the threads are gone, so the acceptor cannot poll a closed or
  // reused number.
  for (int fd : {s.listenFd, s.wake[0], s.wake[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

uint16_t PortalFake::port() const { return state_->port; }

std::shared_ptr<SimSoftTokenBook> PortalFake::SoftTokens() const { return state_->config.softTokens; }

void PortalFake::QueueReply(const std::string& endpoint, PortalFakeReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->replies[endpoint].push_back(std::move(reply));
}

// Takes no lock itself, because QueueReply locks the same mutex.
void PortalFake::QueueFields(const std::string& endpoint, const Pairs& fields) {
  PortalFakeReply reply;
  reply.body = EncodeForm(fields);
  QueueReply(endpoint, std::move(reply));
}

std::vector<PortalFakeRequest> PortalFake::Requests() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy, so a test can look through it while workers add more.
  return state_->requests;
}

size_t PortalFake::Connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

void PortalFake::AddAccount(const PortalFakeAccount& account) {
  std::lock_guard lock(state_->mutex);
  // Replaces an account that has the same e-mail address.
  state_->accounts[account.email] = account;
}

std::optional<PortalFakeAccount> PortalFake::Account(const std::string& email) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->accounts.find(email);
  if (it == state_->accounts.end()) return std::nullopt;
  return it->second;
}

void PortalFake::SetUsbTokenAccount(const std::string& tokenIdText, const std::string& email) {
  std::lock_guard lock(state_->mutex);
  // From now on this link goes before the soft token's own account in AccountOfToken.
  state_->usbAccounts[tokenIdText] = email;
}

}  // namespace Norvane::testing
