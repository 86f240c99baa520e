/*
 * Announces volume changes between one user's programs over Unix sockets. The sender lists the
 * socket files in the shared folder and visits them one after the other: connect, check the peer's
 * user, send the fixed-size message, wait for the answer byte. The listener's thread does the
 * mirror image and runs the handler before it answers, so a counted answer means the handler has
 * returned. Server owns the listener's descriptors, socket file and thread, and its destructor is
 * the single place that takes them down.
 */
#include "platform/volume_broadcast.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/byte_order.h"
#include "platform/instance_finder.h"
#include "platform/unique_fd.h"

namespace Norvane {
namespace {

constexpr std::string_view kSocketPrefix = "volume-";
constexpr std::string_view kSocketSuffix = ".sock";
constexpr uint8_t kAnswer = 1;

// The path must be shorter than sun_path, because the zero left by memset is its terminator.
bool FillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// The kernel supplies these credentials, so a peer cannot choose them. Both sides call this before
// any message byte is exchanged.
bool PeerIsUs(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

using Clock = std::chrono::steady_clock;

// Never negative, as poll would take a negative time-out as waiting without end. Less than a whole
// millisecond left counts as 0.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

// Moves `size` bytes one way on a non-blocking socket before the deadline.
bool Transfer(int fd, uint8_t* data, size_t size, bool sending, Clock::time_point deadline) {
  size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL turns a peer that has gone into an error return; otherwise SIGPIPE could end
    // the program.
    ssize_t n = sending ? ::send(fd, data + done, size - done, MSG_NOSIGNAL) : ::recv(fd, data + done, size - done, 0);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    // Zero means the peer closed early, which fails the transfer. An interrupted call goes on to
    // poll and is then tried again.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
    pollfd p{fd, short(sending ? POLLOUT : POLLIN), 0};
    int left = MsLeft(deadline);
    if (left == 0 || ::poll(&p, 1, left) <= 0) return false;
  }
  return true;
}

// One deadline covers connecting, sending and waiting for the answer, so a slow step leaves less
// time for the next ones.
bool SendTo(const std::string& path, const std::array<uint8_t, kVolumeMessageSize>& message, int timeoutMs) {
  sockaddr_un addr{};
  if (!FillAddress(path, addr)) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return false;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    // Being writable only says that the connection attempt has ended; SO_ERROR tells whether it
    // succeeded.
    if (::poll(&p, 1, MsLeft(deadline)) <= 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 ||
        error != 0)
      return false;
  }
  if (!PeerIsUs(fd.get())) return false;
  // Transfer takes a mutable pointer because it serves both directions, hence the copy of the
  // const message.
  auto copy = message;
  uint8_t answer = 0;
  return Transfer(fd.get(), copy.data(), copy.size(), true, deadline) &&
         Transfer(fd.get(), &answer, 1, false, deadline) && answer == kAnswer;
}

std::string OwnSocketPath(const std::string& folder) {
  return folder + "/" + std::string(kSocketPrefix) + std::to_string(::getpid()) + std::string(kSocketSuffix);
}

}  // namespace

// The fields not stored here, at offsets 12 and 20, stay zero from the initialiser.
std::array<uint8_t, kVolumeMessageSize> EncodeVolumeChange(const VolumeChange& change) {
  std::array<uint8_t, kVolumeMessageSize> m{};
  StoreLe32(&m[0], change.event);
  StoreLe32(&m[4], uint32_t(kVolumeRecordSize));
  StoreLe32(&m[8], DBT_DEVTYP_VOLUME);
  StoreLe32(&m[16], change.unitMask);
  return m;
}

// The size is tested first, so the loads never read past a short message. On false, out is left
// untouched.
bool DecodeVolumeChange(const uint8_t* message, size_t size, VolumeChange& out) {
  if (size != kVolumeMessageSize || LoadLe32(message + 4) != kVolumeRecordSize ||
      LoadLe32(message + 8) != DBT_DEVTYP_VOLUME)
    return false;
  out.event = LoadLe32(message);
  out.unitMask = LoadLe32(message + 16);
  return true;
}

// The time-out applies to each listener in turn, so the waits add up: three silent listeners at
// 1000 ms can hold the caller for about three seconds. Socket files nobody serves any more fail to
// connect and are not counted.
int BroadcastVolumeMessage(const VolumeChange& change, int timeoutMs) {
  std::string folder = FinderFolder();
  if (folder.empty()) return 0;
  std::vector<std::string> sockets;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name.starts_with(kSocketPrefix) && name.ends_with(kSocketSuffix)) sockets.push_back(folder + "/" + e->d_name);
    }
    ::closedir(dir);
  }
  const auto message = EncodeVolumeChange(change);
  int answered = 0;
  for (const std::string& path : sockets)
    if (SendTo(path, message, timeoutMs)) ++answered;
  return answered;
}

// Start fills this step by step, and the destructor copes with each partly filled state:
// descriptors still at -1 and a thread not yet started are skipped.
struct VolumeChangeListener::Server {
  int listenFd = -1;
  int wakeFd = -1;
  std::string path;
  ino_t inode = 0;
  Handler handler;
  std::thread thread;

  // The thread is woken and joined first, because it still polls both descriptors and uses the
  // handler.
  ~Server() {
    if (thread.joinable()) {
      uint64_t one = 1;
      (void)!::write(wakeFd, &one, sizeof one);
      thread.join();
    }
    if (listenFd >= 0) {
      // Only while the name is still this socket's.
      struct stat st{};
      if (::stat(path.c_str(), &st) == 0 && st.st_ino == inode) ::unlink(path.c_str());
      ::close(listenFd);
    }
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void Serve() {
    for (;;) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake-up is tested before the connection, so a stop wins over a client that is waiting.
      if (p[1].revents) return;
      UniqueFd client(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (client.get() < 0 || !PeerIsUs(client.get())) continue;
      std::array<uint8_t, kVolumeMessageSize> m{};
      auto deadline = Clock::now() + std::chrono::milliseconds(kVolumeBroadcastTimeoutMs);
      VolumeChange change;
      if (!Transfer(client.get(), m.data(), m.size(), false, deadline) ||
          !DecodeVolumeChange(m.data(), m.size(), change))
        continue;
      // Runs on this thread with no lock, one client at a time, so a slow handler delays other
      // senders. It must not call Stop or destroy the listener, since the thread cannot join
      // itself.
      handler(change);
      uint8_t answer = kAnswer;
      (void)Transfer(client.get(), &answer, 1, true, Clock::now() + std::chrono::milliseconds(kVolumeBroadcastTimeoutMs));
    }
  }
};

VolumeChangeListener::VolumeChangeListener() = default;
VolumeChangeListener::~VolumeChangeListener() { Stop(); }

// Replaces a running listener: the old one has to go first, as both would use the same pid-based
// path. Every early return destroys the local Server, which closes what it already owns.
bool VolumeChangeListener::Start(Handler handler) {
  Stop();
  std::string folder = FinderFolder();
  if (folder.empty() || !handler) return false;
  auto server = std::make_unique<Server>();
  server->path = OwnSocketPath(folder);
  server->handler = std::move(handler);
  sockaddr_un addr{};
  if (!FillAddress(server->path, addr)) return false;
  server->wakeFd = ::eventfd(0, EFD_CLOEXEC);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server->wakeFd < 0 || fd < 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  // A socket left by an earlier process of the same pid is stale.
  ::unlink(server->path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return false;
  }
  // Handed over only after bind and listen succeeded, so the destructor never removes a socket
  // file this object did not create. Until here fd is closed by hand.
  server->listenFd = fd;
  struct stat st{};
  if (::stat(server->path.c_str(), &st) == 0) server->inode = st.st_ino;
  // The raw pointer stays valid because moving the unique_ptr does not move the Server, whose
  // destructor joins the thread.
  server->thread = std::thread([s = server.get()] { s->Serve(); });
  server_ = std::move(server);
  return true;
}

void VolumeChangeListener::Stop() { server_.reset(); }

}  // namespace Norvane
