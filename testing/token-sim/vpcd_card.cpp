/*
 * Plays the card's side of a vpcd connection. Insert connects and starts a thread running Serve,
 * which reads one message at a time and hands it to Answer, which passes it to the token and sends
 * back what the token returns. The thread ends when the connection fails or the token reports a
 * removal; Remove then joins it and closes the descriptor.
 */
#include "testing/token-sim/vpcd_card.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Norvane::TokenSim {
namespace {

enum Control : uint8_t { kPowerOff = 0, kPowerOn = 1, kReset = 2, kGetAtr = 4 };

bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    // The reader driver sends a message in two writes; acknowledging at once
    // spares each APDU the peer's wait for a delayed acknowledgement.
    int one = 1;
    // Set again before each recv, because Linux does not keep TCP_QUICKACK on permanently.
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool SendMessage(int fd, const Bytes& body) {
  if (body.size() > 0xFFFF) return false;
  Bytes msg{static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  size_t done = 0;
  while (done < msg.size()) {
    // MSG_NOSIGNAL turns a reader that hung up into an error here instead of a SIGPIPE that would
    // end the process.
    ssize_t r = send(fd, msg.data() + done, msg.size() - done, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

VpcdCard::VpcdCard(SimulatedToken& token, uint16_t port) : token_(token), port_(port) {}

VpcdCard::~VpcdCard() { Remove(); }

bool VpcdCard::Insert(std::string* error) {
  if (connected_) return true;
  Remove();  // collects a thread that ended on its own
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (error) *error = "connect to vpcd port " + std::to_string(port_) + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Both are set before the thread starts: Serve uses fd_ at once, and may clear connected_ just
  // as quickly.
  fd_ = fd;
  connected_ = true;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void VpcdCard::Remove() {
  // Only shut down here; the descriptor is closed after the thread is gone
  // so that its number cannot be reused under the thread.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  connected_ = false;
}

void VpcdCard::Serve() {
  for (;;) {
    uint8_t head[2];
    if (!ReadAll(fd_, head, 2)) break;
    // The bytes 01 02 announce 258 bytes. A length of 0 gives an empty body, which Answer ignores.
    Bytes body(size_t{head[0]} << 8 | head[1]);
    if (!ReadAll(fd_, body.data(), body.size())) break;
    if (!Answer(body)) break;
  }
  // Lets the reader see the card leave. Closing is left to Remove, which still needs to join this
  // thread.
  shutdown(fd_, SHUT_RDWR);
  connected_ = false;
}

bool VpcdCard::Answer(const Bytes& message) {
  if (message.size() == 1) {
    switch (message[0]) {
      case kPowerOff: token_.PowerOff(); return true;
      case kPowerOn: token_.PowerOn(); return true;
      case kReset: token_.Reset(); return true;
      case kGetAtr: return SendMessage(fd_, token_.Atr());
      default: return true;
    }
  }
  if (message.empty()) return true;
  CardAnswer a = token_.Transmit(message);
  // A removal sends no reply; false makes Serve end the connection.
  return !a.removed && SendMessage(fd_, a.reply);
}

}  // namespace Norvane::TokenSim
