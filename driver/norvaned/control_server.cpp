/*
 * Runs a local socket server in which an accept thread hands each client to a thread of its own,
 * and that thread turns framed requests into driver calls and frames the results back. Start
 * acquires the lock, the socket and the wake descriptor in that order before the accept thread
 * exists, and Stop winds them down. The accept thread adds and reaps entries in the connection
 * list, which the mutex guards; Stop takes the whole list over once that thread has ended. A
 * serving thread touches only its own entry and reports its end through the done flag, after which
 * its thread is joined and its descriptor closed elsewhere.
 */
#include "driver/norvaned/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "driver/interface/control_interface.h"
#include "platform/byte_order.h"
#include "platform/device_io/control_channel.h"
#include "platform/kio/io.h"
#include "platform/secret_buffer.h"

namespace Norvane::driver {
namespace {

namespace cc = control_channel;

// Fills out from the socket's peer credentials, then fetches the supplementary groups into a
// buffer that grows on demand. On false, out may be partly filled.
bool PeerRequester(int fd, kio::Requester& out) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  out = kio::Requester{};
  out.systemThread = false;
  out.uid = cred.uid;
  out.gid = cred.gid;
  out.pid = cred.pid;
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t bytes = socklen_t(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      break;
    }
    // ERANGE comes with the needed size in bytes: a peer in 100 groups overflows the first 64
    // entries (256 bytes), gets 400 back, and the retry uses 100 entries. A size that would not
    // grow the buffer ends the loop, so it cannot spin.
    if (errno != ERANGE || bytes / sizeof(gid_t) <= groups.size() || groups.size() > 65536) return false;
    groups.resize(bytes / sizeof(gid_t));
  }
  out.groups = std::move(groups);
  return true;
}

}  // namespace

ControlServer::StartResult ControlServer::Start(const std::string& runDir, std::string* error) {
  auto fail = [&](const std::string& what) {
    // The message is built before Stop, whose own system calls may change errno.
    if (error) *error = what + ": " + std::strerror(errno);
    Stop();
    return StartResult::Failed;
  };
  if (mkdir(runDir.c_str(), 0755) != 0 && errno != EEXIST) return fail("cannot create " + runDir);
  std::string lockPath = runDir + "/control.lock";
  lockFd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd_ < 0) return fail("cannot open " + lockPath);
  // The lock lasts as long as the descriptor, so it goes even if the process dies. A losing
  // instance returns here, before it can touch the running one's socket.
  if (flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    if (error) *error = "another instance serves " + runDir;
    close(lockFd_);
    lockFd_ = -1;
    return StartResult::AlreadyRunning;
  }
  socketPath_ = runDir + "/control";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, hence >=: with Linux's 108-byte sun_path, 107
  // characters are the longest that fit.
  if (socketPath_.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return fail("socket path too long");
  }
  std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  // Holding the lock, whatever socket is there is a dead instance's.
  unlink(socketPath_.c_str());
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return fail("socket");
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail("cannot bind " + socketPath_);
  struct stat st {};
  if (stat(socketPath_.c_str(), &st) != 0) return fail("cannot stat " + socketPath_);
  socketDev_ = st.st_dev;
  socketIno_ = st.st_ino;
  // Every local user may connect; each request is checked against its caller.
  if (chmod(socketPath_.c_str(), 0666) != 0) return fail("cannot set the mode of " + socketPath_);
  if (listen(listenFd_, 16) != 0) return fail("listen");
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) return fail("eventfd");
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return StartResult::Started;
}

// May be called repeatedly or after a partial Start: each step checks whether its resource exists,
// and descriptors are reset to -1.
void ControlServer::Stop() {
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }
  // The accept thread must end first; otherwise it could add a connection after the list has been
  // taken below.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  // Shutting all sockets down first wakes threads blocked in poll or a receive, so they finish
  // side by side. Each descriptor is closed only after its join, or its number could be reused
  // while the thread still used it.
  for (auto& c : connections) shutdown(c->fd, SHUT_RDWR);
  for (auto& c : connections) {
    if (c->thread.joinable()) c->thread.join();
    close(c->fd);
  }
  if (listenFd_ >= 0) {
    struct stat st {};
    // Remove the socket only while it is still ours.
    if (stat(socketPath_.c_str(), &st) == 0 && st.st_dev == socketDev_ && st.st_ino == socketIno_)
      unlink(socketPath_.c_str());
    close(listenFd_);
    listenFd_ = -1;
  }
  if (wakeFd_ >= 0) close(wakeFd_);
  wakeFd_ = -1;
  // Released last, after the socket is unlinked, so that a successor cannot bind its own in
  // between.
  if (lockFd_ >= 0) close(lockFd_);
  lockFd_ = -1;
}

// Runs on the accept thread after each accept, so a finished connection keeps its descriptor until
// the next client arrives or Stop runs.
void ControlServer::ReapFinished() {
  std::lock_guard lock(mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      close((*it)->fd);
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void ControlServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The eventfd is never read, so it stays readable, and a stop wins over a client waiting at
    // the same moment.
    if (fds[1].revents) return;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ReapFinished();
    ucred cred{};
    socklen_t credLength = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLength) != 0) {
      close(fd);
      continue;
    }
    timeval timeout{kFrameTimeoutSeconds, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::lock_guard lock(mutex_);
    // One user's connections cannot lock out the others, nor all users root.
    size_t open = 0, ofUser = 0;
    for (const auto& c : connections_) {
      if (c->done.load()) continue;
      ++open;
      if (c->uid == cred.uid) ++ofUser;
    }
    // With 256 open, a user holding none is refused while root still gets in; root's own 17th
    // connection is refused all the same.
    if (ofUser >= size_t(kMaxConnectionsPerUser) || (cred.uid != 0 && open >= size_t(kMaxConnections))) {
      close(fd);
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->uid = cred.uid;
    // The pointer stays valid after the move, because the list holds the unique_ptr and the object
    // itself does not move.
    Connection* raw = connection.get();
    connections_.push_back(std::move(connection));
    raw->thread = std::thread([this, raw] { Serve(raw); });
  }
}

void ControlServer::Serve(Connection* connection) {
  int fd = connection->fd;
  kio::Requester requester;
  std::unique_ptr<kio::FileObject> file;
  kio::DeviceObject* device = nullptr;
  // Stands as the answer when the peer's credentials cannot be read. The client still receives a
  // reply, and the null file then keeps the request loop from running.
  NTSTATUS opened = STATUS_ACCESS_DENIED;
  if (PeerRequester(fd, requester)) {
    kio::RequesterScope scope(requester);
    opened = kio::GetDeviceObjectPointer(kControlLinkName, kio::GENERIC_READ | kio::GENERIC_WRITE, file,
                                         &device);
  }
  // The open's answer, so that the client's open returns once it is done.
  uint8_t openReply[cc::reply::kHeaderSize];
  StoreLe32(openReply + cc::reply::kMagic, cc::kReplyMagic);
  StoreLe32(openReply + cc::reply::kStatus, uint32_t(opened));
  StoreLe32(openReply + cc::reply::kInformation, 0);
  bool serving = cc::SendAll(fd, openReply, sizeof openReply);
  while (file && serving) {
    // Idle between requests as long as the client likes; once a request
    // begins, the receive time-out bounds each read of it.
    pollfd idle{fd, POLLIN, 0};
    int ready;
    while ((ready = poll(&idle, 1, -1)) < 0 && errno == EINTR) {
    }
    if (ready < 0) break;
    uint8_t header[cc::request::kHeaderSize];
    if (!cc::ReceiveAll(fd, header, sizeof header) ||
        LoadLe32(header + cc::request::kMagic) != cc::kRequestMagic)
      break;
    uint32_t code = LoadLe32(header + cc::request::kCode);
    uint32_t inputLength = LoadLe32(header + cc::request::kInputLength);
    uint32_t outputLength = LoadLe32(header + cc::request::kOutputLength);
    // Both lengths come from the client, so they are checked before they size the allocation.
    if (inputLength > cc::kMaxBufferBytes || outputLength > cc::kMaxBufferBytes) break;
    // The system buffer: input and output share it; requests may carry
    // passwords, so it is wiped when it goes.
    WipedBytes buffer;
    // Sized for the larger direction: 16 bytes in and 512 out give 512, zeroed beyond the input.
    // The minimum of 1 keeps the data pointer valid when both are zero.
    buffer.v.assign(std::max<size_t>({inputLength, outputLength, 1}), 0);
    if (inputLength && !cc::ReceiveAll(fd, buffer.v.data(), inputLength)) break;
    // The caller as he is now, for each request.
    if (!PeerRequester(fd, requester)) break;
    kio::RequesterScope scope(requester);
    auto irp = kio::IoAllocateIrp();
    if (!irp) break;
    irp->stack.majorFunction = kio::IRP_MJ_DEVICE_CONTROL;
    irp->stack.fileObject = file.get();
    irp->stack.deviceIoControl = {outputLength, inputLength, code};
    irp->systemBuffer = buffer.v.data();
    kio::IoCallDriver(device, irp.get());
    // The request may complete after the call returns; its status and the shared buffer are read
    // only once it has.
    irp->completed.Wait();
    NTSTATUS status = irp->ioStatus.status;
    // The driver's count is capped at what the client asked for: 600 reported for a 512-byte
    // output sends 512. A status that carries no data sends the header alone.
    uint64_t information = NT_REPLY_CARRIES_DATA(status)
                               ? std::min<uint64_t>(irp->ioStatus.information, outputLength)
                               : 0;
    uint8_t replyHeader[cc::reply::kHeaderSize];
    StoreLe32(replyHeader + cc::reply::kMagic, cc::kReplyMagic);
    StoreLe32(replyHeader + cc::reply::kStatus, uint32_t(status));
    StoreLe32(replyHeader + cc::reply::kInformation, uint32_t(information));
    if (!cc::SendAll(fd, replyHeader, sizeof replyHeader) ||
        (information && !cc::SendAll(fd, buffer.v.data(), information)))
      break;
  }
  if (file) {
    kio::RequesterScope scope(requester);
    kio::CloseFileObject(file);
  }
  // The client sees the end now; the descriptor goes when the thread is reaped.
  shutdown(fd, SHUT_RDWR);
  // Set last, so whoever sees it and joins this thread waits only for its return.
  connection->done = true;
}

}  // namespace Norvane::driver
