/*
 * Accepts loopback connections on one thread and gives each a worker thread, which opens the
 * channel and then reads and answers requests one at a time until a step clears the keep flag or a
 * read fails. A request goes to a handler set by the test if there is one, otherwise to the vault
 * file service, the soft-token answers and the built-in rows, in that order. Test threads and
 * workers share the handlers, queued faults, log and counters under one mutex. Destruction wakes
 * sleeping and blocked threads and joins them before it closes the listening socket and the pipe.
 */
#include "testing/server-sim/server_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/settings.h"
#include "testing/server-sim/sim_channel.h"
#include "testing/server-sim/sim_soft_tokens.h"
#include "testing/server-sim/test_peer.h"

namespace Norvane::testing {

// Binds to port 0, so the system picks a free port and getsockname reports which. The port
// argument is written only on success; on failure the result is -1 and no descriptor stays open.
int ListenLoopback(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

namespace {

constexpr std::string_view kBootstrapKeySetting = "net.channel_bootstrap_key";
constexpr uint8_t kProtocolBytes[2] = {0xE2, 0x2C};
constexpr size_t kOpeningSize = 34;
constexpr uint8_t kTlsHandshakeRecord = 0x16;
constexpr uint32_t kNotSupported = 50;
constexpr auto kSplitPause = std::chrono::milliseconds(200);

// Appends the handler's fields as bytes already encoded, so they follow the status and the
// optional text in the order the handler wrote them.
std::vector<uint8_t> BuildReply(uint8_t tag, const SimReply& reply) {
  SimFields head;
  head.Uint(1, reply.status);
  if (!reply.serverText.empty()) head.Text(128, reply.serverText);
  head.bytes.insert(head.bytes.end(), reply.fields.bytes.begin(), reply.fields.bytes.end());
  return SimMessage(tag, head.bytes);
}

}  // namespace

// The members from stopping to tlsHandshakes are guarded by the mutex. The configuration, key, TLS
// context, descriptors and port are set before the acceptor thread starts and are read without it.
struct ServerSim::State {
  ServerSimConfig config;
  SecretBuffer bootstrapKey;
  std::shared_ptr<SSL_CTX> tlsContext;
  int listenFd = -1;
  int wake[2] = {-1, -1};
  uint16_t port = 0;
  std::thread acceptor;

  mutable std::mutex mutex;
  std::condition_variable stopped;
  bool stopping = false;
  std::vector<std::thread> workers;
  std::set<int> liveSockets;
  std::map<uint8_t, SimHandler> handlers;
  std::deque<SimFault> faults;
  std::vector<SimReceived> received;
  size_t connections = 0;
  size_t openings = 0;
  size_t tlsHandshakes = 0;
  SimSoftTokens softTokens;

  // Sleeps unless the simulator stops first; false when it stops.
  bool Pause(std::chrono::milliseconds span) {
    // The wait releases the mutex while it sleeps, and the predicate keeps a spurious wakeup from
    // cutting the pause short.
    std::unique_lock lock(mutex);
    return !stopped.wait_for(lock, span, [this] { return stopping; });
  }

  void Serve(ServerSim& sim, int fd, size_t index);
  std::unique_ptr<SimChannel> Open(int fd);
  void Answer(ServerSim& sim, SimChannel& channel, size_t index, const std::vector<uint8_t>& request, bool& keep);
};

// Chooses TLS or plain TCP from the first byte the client sends and returns a channel ready for
// requests, or null when the connection should end. The caller keeps ownership of the socket in
// both cases.
std::unique_ptr<SimChannel> ServerSim::State::Open(int fd) {
  uint8_t first = 0;
  ssize_t peeked;
  do {
    // Peeking leaves the byte in the socket, so the TLS handshake or the 34-byte read below still
    // sees the stream from its start.
    peeked = ::recv(fd, &first, 1, MSG_PEEK);
  } while (peeked < 0 && errno == EINTR);
  if (peeked != 1) return nullptr;

  if (first == kTlsHandshakeRecord || config.opening == SimOpening::kTlsOnly) {
    // A TLS-only server still counts a plain opening, then hands its bytes to SSL_accept, which
    // rejects them as no TLS record.
    if (first != kTlsHandshakeRecord) {
      std::lock_guard lock(mutex);
      ++openings;
    }
    if (!tlsContext) return nullptr;
    SSL* ssl = SSL_new(tlsContext.get());
    if (ssl == nullptr) return nullptr;
    SSL_set_fd(ssl, fd);
    // No channel owns the SSL object yet, so a failed handshake has to free it here. The mutex is
    // taken only afterwards, because the handshake can block on the client.
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return nullptr;
    }
    std::lock_guard lock(mutex);
    ++tlsHandshakes;
    return std::make_unique<SimChannel>(fd, ssl);
  }

  auto channel = std::make_unique<SimChannel>(fd, nullptr);
  uint8_t opening[kOpeningSize];
  // An opening counts only once all 34 bytes have arrived and the first two match the protocol
  // bytes.
  if (!channel->ReadExact(opening, sizeof opening) || std::memcmp(opening, kProtocolBytes, 2) != 0) return nullptr;
  {
    std::lock_guard lock(mutex);
    ++openings;
  }
  if (config.opening == SimOpening::kClose || bootstrapKey.empty()) return nullptr;

  uint8_t answer[kOpeningSize];
  std::memcpy(answer, kProtocolBytes, 2);
  // Flipping the lowest bit turns the second byte from 0x2C into 0x2D. The full 34 bytes still go
  // out before the connection ends.
  if (config.opening == SimOpening::kWrongBytes) answer[1] ^= 0x01;
  if (RAND_bytes(answer + 2, 32) != 1) return nullptr;
  if (config.opening == SimOpening::kSplit) {
    // Pause returns false when the simulator is stopping, which abandons the opening instead of
    // sending the random.
    if (!channel->WriteAll(answer, 2) || !Pause(kSplitPause) || !channel->WriteAll(answer + 2, 32)) return nullptr;
  } else if (!channel->WriteAll(answer, sizeof answer)) {
    return nullptr;
  }
  if (config.opening == SimOpening::kWrongBytes) return nullptr;

  // The client sends under the key made of its random and receives under
  // the one made of ours.
  SecretBuffer receiveKey;
  SecretBuffer sendKey;
  // The answer has already gone out unencrypted; keys are installed only now. KeyGcm sets both
  // counters to 0, so the first record in each direction is sealed under counter 0.
  if (!SimEcbDecrypt(bootstrapKey, opening + 2, receiveKey) || !SimEcbDecrypt(bootstrapKey, answer + 2, sendKey) ||
      !channel->KeyGcm(std::move(receiveKey), std::move(sendKey))) {
    return nullptr;
  }
  return channel;
}

// Produces one reply: takes the next queued fault, fills a SimReply, then seals and sends its
// messages. It clears keep when the connection must end. The request must not be empty; one that
// ReadMessage accepted has at least its two head bytes.
void ServerSim::State::Answer(ServerSim& sim, SimChannel& channel, size_t index, const std::vector<uint8_t>& request,
                              bool& keep) {
  const uint8_t tag = request[0];
  SimFault fault;
  SimHandler handler;
  {
    // The fault and the handler are taken out under the lock and used after it is released. A
    // handler may call simulator methods that lock this same mutex, which would deadlock if it
    // were still held.
    std::lock_guard lock(mutex);
    if (!faults.empty()) {
      fault = std::move(faults.front());
      faults.pop_front();
    }
    if (auto it = handlers.find(tag); it != handlers.end()) handler = it->second;
  }
  // The delay applies to every kind of fault, so a drop or a corrupted record can be late as well.
  if (fault.delayMs != 0 && !Pause(std::chrono::milliseconds(fault.delayMs))) {
    keep = false;
    return;
  }
  if (fault.kind == SimFault::kDrop) {
    keep = false;
    return;
  }

  SimReply reply;
  if (fault.kind == SimFault::kServerError) {
    reply.status = fault.status;
    reply.serverText = fault.text;
  } else if (handler) {
    SimContext context{sim, index};
    // The branch is empty because the call in the condition has already filled the reply when it
    // returns true.
    handler(context, request, reply);
  } else if (SimContext context{sim, index}; AnswerSoftTokenRequest(context, request, reply)) {
  } else {
    bool found = false;
    for (const SimHandlerRow& row : BuiltInHandlers()) {
      if (row.tag != tag) continue;
      SimContext context{sim, index};
      row.handler(context, request, reply);
      found = true;
      break;
    }
    if (!found) reply.status = kNotSupported;
  }

  // Raw messages replace the built reply completely, so the status, text and fields are then not
  // sent.
  std::vector<std::vector<uint8_t>> messages = std::move(reply.raw);
  if (messages.empty()) messages.push_back(BuildReply(tag, reply));
  for (size_t i = 0; i < messages.size(); ++i) {
    std::vector<uint8_t> record;
    // Corruption and truncation affect only the last message of a series; those before it arrive
    // intact.
    const bool last = i + 1 == messages.size();
    if (fault.kind == SimFault::kOversize) {
      // The head stands in for the first message and the rest are skipped. The connection stays
      // open after a successful write, so the client is left waiting for a value that does not
      // come.
      keep = channel.OversizeHead(tag, record) && channel.WriteAll(record.data(), record.size());
      return;
    }
    // Sealing advances the send counter or key stream, so messages must be written in the order
    // they are sealed.
    if (!channel.Seal(messages[i], record)) {
      keep = false;
      return;
    }
    if (last && fault.kind == SimFault::kCorruptTag) record.back() ^= 0x01;
    if (last && fault.kind == SimFault::kTruncate) {
      // The division rounds down: a 21-byte record sends 10 bytes.
      channel.WriteAll(record.data(), record.size() / 2);
      keep = false;
      return;
    }
    if (!channel.WriteAll(record.data(), record.size())) {
      keep = false;
      return;
    }
  }

  // The new keys are installed after the last write, so the whole reply still travels under the
  // old ones. The names take the client's view, so its send key becomes the receive key here and
  // the other way round.
  if (!reply.clientReceiveKey.empty() && !reply.clientSendKey.empty()) {
    keep = channel.IsTls() ? channel.KeyCtr(reply.clientSendKey.span(), reply.clientReceiveKey.span())
                           : channel.KeyGcm(std::move(reply.clientSendKey), std::move(reply.clientReceiveKey));
  }
}

// Runs one connection from opening to end on its worker thread. Each request is logged before it
// is answered, so a dropped or failed reply still shows in Received().
void ServerSim::State::Serve(ServerSim& sim, int fd, size_t index) {
  std::unique_ptr<SimChannel> channel = Open(fd);
  bool keep = channel != nullptr;
  while (keep) {
    std::vector<uint8_t> request;
    uint64_t counter = 0;
    // Taken before the reply can install new keys, so the log shows the protection the request
    // itself arrived under.
    const SimChannel::Mode mode = channel->mode();
    if (!channel->ReadMessage(request, counter)) break;
    {
      std::lock_guard lock(mutex);
      received.push_back({index, channel->IsTls(), mode != SimChannel::Mode::kPlain, counter, request});
    }
    // A handler the test set comes first; then the vault service.
    bool overridden = false;
    {
      std::lock_guard lock(mutex);
      overridden = handlers.count(request[0]) != 0;
    }
    if (!overridden && AnswerVaultFileRequest(sim, *channel, index, request, keep)) continue;
    Answer(sim, *channel, index, request, keep);
  }
  // Destroying the channel may send a TLS close message, so it must happen before the worker
  // closes the socket.
  channel.reset();
  VaultFileConnectionClosed(sim, index);
}

// Each early return leaves port 0 and no acceptor thread, which the destructor handles.
ServerSim::ServerSim(ServerSimConfig config) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.config = std::move(config);
  if (!s.config.softTokens) s.config.softTokens = std::make_shared<SimSoftTokenBook>();
  // Without the bootstrap key the simulator speaks TLS only.
  if (settings::ReadBytes(kBootstrapKeySetting, kSimKeySize, s.bootstrapKey) != 0) s.bootstrapKey = SecretBuffer();
  if (s.config.tls.key && s.config.tls.cert) {
    s.tlsContext.reset(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
    // If any step fails, the context is dropped and TLS clients are disconnected without a
    // handshake.
    if (s.tlsContext && (SSL_CTX_set_min_proto_version(s.tlsContext.get(), TLS1_2_VERSION) != 1 ||
                         SSL_CTX_use_certificate(s.tlsContext.get(), s.config.tls.cert.get()) != 1 ||
                         SSL_CTX_use_PrivateKey(s.tlsContext.get(), s.config.tls.key.get()) != 1)) {
      s.tlsContext.reset();
    }
  }
  // The pipe gives the destructor a way to wake the acceptor, which otherwise waits in poll
  // without a time limit.
  if (::pipe2(s.wake, O_CLOEXEC) != 0) return;
  s.listenFd = ListenLoopback(s.port);
  if (s.listenFd < 0) {
    s.port = 0;
    return;
  }
  // Started last, because the thread reads the members set above without locking.
  s.acceptor = std::thread([this] {
    State& st = *state_;
    for (;;) {
      pollfd p[2] = {{st.listenFd, POLLIN, 0}, {st.wake[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop signal is checked before the listening socket, so a waiting connection does not
      // delay shutdown.
      if (p[1].revents & POLLIN) return;
      const int fd = ::accept4(st.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Replies go at once, as a server's do: without this, Nagle's wait
      // for the client's delayed acknowledgement holds back each small
      // reply of a series and the simulator, not the client, sets the pace.
      const int on = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::lock_guard lock(st.mutex);
      // The index is the count before the increment, so the first connection is 0.
      const size_t index = st.connections++;
      st.liveSockets.insert(fd);
      st.workers.emplace_back([this, fd, index] {
        // TLS writes to a client that has gone must fail, not raise SIGPIPE;
        // the signal stays blocked on this thread, which ends soon after.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        state_->Serve(*this, fd, index);
        // Erasing and closing happen under one lock. Otherwise the destructor could shut down a
        // descriptor number that had been closed and reused elsewhere.
        std::lock_guard inner(state_->mutex);
        state_->liveSockets.erase(fd);
        ::close(fd);
      });
    }
  });
}

ServerSim::~ServerSim() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    // Wakes workers blocked in a read.
    for (int fd : s.liveSockets) ::shutdown(fd, SHUT_RDWR);
  }
  s.stopped.notify_all();
  if (s.wake[1] >= 0) {
    const char stop = 1;
    [[maybe_unused]] ssize_t n = ::write(s.wake[1], &stop, 1);
  }
  // The acceptor is joined first so that the worker list can no longer grow while it is walked.
  // The mutex is not held during the joins, since each worker needs it to finish.
  if (s.acceptor.joinable()) s.acceptor.join();
  for (auto& t : s.workers) t.join();
  for (int fd : {s.listenFd, s.wake[0], s.wake[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

uint16_t ServerSim::port() const { return state_->port; }

std::shared_ptr<SimSoftTokenBook> ServerSim::SoftTokenBook() const { return state_->config.softTokens; }

bool ServerSim::HasBootstrapKey() const { return !state_->bootstrapKey.empty(); }

// A second handler for the same tag replaces the first. A request whose handler was already copied
// out still runs the old one.
void ServerSim::SetHandler(uint8_t tag, SimHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handlers[tag] = std::move(handler);
}

void ServerSim::QueueFault(SimFault fault) {
  std::lock_guard lock(state_->mutex);
  state_->faults.push_back(std::move(fault));
}

SimSoftTokens& ServerSim::SoftTokens() { return state_->softTokens; }

// Returns a copy, since workers may append to the log while the test reads it.
std::vector<SimReceived> ServerSim::Received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

size_t ServerSim::Connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

size_t ServerSim::Openings() const {
  std::lock_guard lock(state_->mutex);
  return state_->openings;
}

size_t ServerSim::TlsHandshakes() const {
  std::lock_guard lock(state_->mutex);
  return state_->tlsHandshakes;
}

}  // namespace Norvane::testing
