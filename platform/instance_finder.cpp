/*
 * Lets a running program be found and spoken to by other processes of the same user, over a Unix
 * socket named after the program and the session. Register binds the socket and starts a thread in
 * Serve, which sends each caller a hello with tag and title, then reads one request and answers
 * it. FindInstance stops after the hello. The send functions connect afresh and check the hello
 * again, since another process may own the path by then. Handlers run on the serving thread, one
 * caller at a time, so a slow one holds up the rest.
 */
#include "platform/instance_finder.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace Norvane {
namespace {

// How long a peer may take to send its request once connected; shorter than
// a caller's wait for the hello, so one silent peer cannot starve the next.
constexpr int kPeerTimeoutMs = 1000;
// Under the user's home when the runtime folder is missing or open to others.
constexpr std::string_view kFallbackFolderName = ".norvane-run";
constexpr int kHelloTimeoutMs = 5000;

// Lowest byte first, whatever the machine's own order: 0x1234 in 2 bytes is written as 34 12.
// bytes may be at most 8.
void PutLe(uint8_t* out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}
uint64_t GetLe(const uint8_t* in, size_t bytes) {
  uint64_t value = 0;
  // Widened before the shift, as a byte promoted to int could not be shifted by 32 or more.
  for (size_t i = 0; i < bytes; ++i) value |= uint64_t{in[i]} << (8 * i);
  return value;
}

// A folder of ours that nobody else may enter.
bool PrivateFolder(const std::string& path, bool create) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link fails the S_ISDIR check below even when it
  // points to a good folder.
  if (::lstat(path.c_str(), &st) != 0) {
    if (!create || errno != ENOENT) return false;
    // EEXIST means that another process made it in the meantime; the second lstat then judges what
    // is there.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (::lstat(path.c_str(), &st) != 0) return false;
  }
  // 0077 covers all group and other bits: mode 0700 passes, while 0750 leaves 0050 and is refused.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0077) == 0;
}

// The user's home: $HOME when it is an absolute path, else the account's.
std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
  std::vector<char> buffer(16384);
  passwd entry {};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/')
    return {};
  // pw_dir points into buffer, so it has to be copied into the returned string before buffer goes.
  return found->pw_dir;
}

// Takes the first of these variables that is set and not empty, so one user's sessions can have a
// socket each. The value becomes part of a file name: other characters turn into an underscore, so
// :0 gives _0 and a slash cannot lead to another folder.
std::string SessionName() {
  const char* candidates[] = {"XDG_SESSION_ID", "WAYLAND_DISPLAY", "DISPLAY"};
  for (const char* name : candidates) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    std::string clean;
    for (const char* p = value; *p && clean.size() < 64; ++p) {
      char c = *p;
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
      clean += keep ? c : '_';
    }
    return clean;
  }
  return "default";
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Leaves room for the closing zero: sun_path has 108 bytes on Linux, so 107 is the longest path.
  // The empty path that stands for no usable folder is refused here too, for Register and Connect
  // alike.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// The kernel supplies these credentials, so the other side cannot choose them.
bool PeerIsUs(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// The limit holds for each send or recv, not for a whole exchange. 1500 ms becomes 1 s and 500000
// us; 0 means no limit.
void SetTimeouts(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a peer that has gone into an error; without it SIGPIPE would end the
    // process. A send may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // 0 means that the peer closed. Along with a timeout, that fails the whole read, even if some
    // bytes have arrived.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Each failure gives an invalid descriptor, so callers cannot tell a missing socket from one that
// nobody serves or one that another user owns.
UniqueFd Connect(const std::string& path) {
  sockaddr_un addr{};
  if (!FillAddress(path, addr)) return UniqueFd();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return UniqueFd();
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  if (!PeerIsUs(fd.get())) return UniqueFd();
  return fd;
}

// Reads the hello and compares it with what the caller looks for.
bool HelloMatches(int fd, uint32_t tag, std::string_view title) {
  // Four bytes of tag, two of title length, then the title. It has to be read to its end, because
  // the reply follows on the same stream.
  std::array<uint8_t, kFinderHelloFixedSize> fixed{};
  if (!ReadAll(fd, fixed.data(), fixed.size())) return false;
  uint32_t theirTag = static_cast<uint32_t>(GetLe(fixed.data(), 4));
  size_t length = static_cast<size_t>(GetLe(fixed.data() + 4, 2));
  // Checked before the string is made, so the other side's number does not decide how much is
  // allocated.
  if (length > kFinderMaxTitle) return false;
  std::string theirTitle(length, '\0');
  if (length > 0 && !ReadAll(fd, reinterpret_cast<uint8_t*>(theirTitle.data()), length)) return false;
  return theirTag == tag && theirTitle == title;
}

}  // namespace

std::string FinderFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/' && PrivateFolder(runtime, false)) return runtime;
  // Never a shared, guessable folder another user could make first.
  const std::string home = HomeFolder();
  if (home.empty()) return {};
  std::string fallback = home + "/" + std::string(kFallbackFolderName);
  return PrivateFolder(fallback, true) ? fallback : std::string();
}

std::string FinderSocketPath(std::string_view program) {
  std::string folder = FinderFolder();
  if (folder.empty()) return {};
  // Program app in session 3 gives app-3.sock in that folder.
  return folder + "/" + std::string(program) + "-" + SessionName() + ".sock";
}

// Everything the serving thread uses. The thread holds a plain pointer to it, so it must stay at
// one address and outlive the thread; Unregister joins before it frees this.
struct InstanceFinder::Server {
  std::string path;
  uint32_t tag = 0;
  std::string title;
  Handler handler;
  TextHandler textHandler;
  UniqueFd listener;
  UniqueFd wake;
  std::thread thread;

  void Serve() {
    // Built once, as tag and title do not change while registered.
    std::vector<uint8_t> hello(kFinderHelloFixedSize + title.size());
    PutLe(hello.data(), tag, 4);
    PutLe(hello.data() + 4, title.size(), 2);
    std::memcpy(hello.data() + kFinderHelloFixedSize, title.data(), title.size());
    for (;;) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the listener, so a stop wins over callers still waiting to be accepted.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer.valid() || !PeerIsUs(peer.get())) continue;
      SetTimeouts(peer.get(), kPeerTimeoutMs);
      if (!WriteAll(peer.get(), hello.data(), hello.size())) continue;
      std::array<uint8_t, kFinderRequestSize> in{};
      if (!ReadAll(peer.get(), in.data(), in.size())) continue;  // only looked for us
      FinderRequest request;
      uint8_t kind = in[0];
      // Stays zero when no branch below takes the request: an unknown kind, a text without a
      // textHandler or one that is too long. The sender reads a first byte of 0 as a refusal.
      std::array<uint8_t, kFinderReplySize> out{};
      // Byte 0 is the kind, 1 to 4 the message, 5 to 12 wParam and 13 to 20 lParam; the send
      // functions write the same layout.
      request.message = static_cast<uint32_t>(GetLe(in.data() + 1, 4));
      request.wParam = GetLe(in.data() + 5, 8);
      request.lParam = GetLe(in.data() + 13, 8);
      if (kind == static_cast<uint8_t>(FinderRequestKind::Message) ||
          kind == static_cast<uint8_t>(FinderRequestKind::BringForward)) {
        request.kind = static_cast<FinderRequestKind>(kind);
        // Without a handler the request still counts as taken, with result 0.
        int64_t result = handler ? handler(request) : 0;
        out[0] = 1;
        PutLe(out.data() + 1, static_cast<uint64_t>(result), 8);
      } else if (kind == static_cast<uint8_t>(FinderRequestKind::Text) && textHandler &&
                 request.wParam <= kFinderMaxText) {
        // For a text, wParam is its length, checked above before anything is allocated for it.
        std::string text(static_cast<size_t>(request.wParam), '\0');
        if (!ReadAll(peer.get(), reinterpret_cast<uint8_t*>(text.data()), text.size())) continue;
        std::string reply;
        const int64_t result = textHandler(request.message, text, reply);
        // SendTextToInstance refuses a longer reply and would lose the result with it; an empty
        // one still delivers the result.
        if (reply.size() > kFinderMaxText) reply.clear();
        // The plain reply comes first, then four bytes of length and the reply text.
        std::vector<uint8_t> answer(kFinderReplySize + 4 + reply.size());
        answer[0] = 1;
        PutLe(answer.data() + 1, static_cast<uint64_t>(result), 8);
        PutLe(answer.data() + kFinderReplySize, reply.size(), 4);
        std::memcpy(answer.data() + kFinderReplySize + 4, reply.data(), reply.size());
        WriteAll(peer.get(), answer.data(), answer.size());
        continue;
      }
      WriteAll(peer.get(), out.data(), out.size());
    }
  }
};

InstanceFinder::InstanceFinder() = default;
InstanceFinder::~InstanceFinder() { Unregister(); }

bool InstanceFinder::Registered() const { return server_ != nullptr; }

bool InstanceFinder::Register(std::string_view program, uint32_t tag, std::string title, Handler handler,
                              TextHandler textHandler) {
  // One registration per object; a second call fails and leaves the first running.
  if (server_ || title.size() > kFinderMaxTitle) return false;
  auto server = std::make_unique<Server>();
  server->path = FinderSocketPath(program);
  server->tag = tag;
  server->title = std::move(title);
  server->handler = std::move(handler);
  server->textHandler = std::move(textHandler);
  sockaddr_un addr{};
  if (!FillAddress(server->path, addr)) return false;

  // One registration at a time, so that a stale socket is replaced once.
  UniqueFd lock(::open((server->path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  // The lock lasts until this function returns, so the check for a live instance, the removal of a
  // stale socket and the bind are one step to other processes that register.
  if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0) return false;
  if (Connect(server->path).valid()) return false;  // a live instance answers
  struct stat st {};
  if (::lstat(server->path.c_str(), &st) == 0) {
    // bind fails on a path that exists, so a socket nobody answers is removed. Anything that is
    // not a socket is left alone and the call fails.
    if (!S_ISSOCK(st.st_mode)) return false;
    ::unlink(server->path.c_str());
  }
  server->listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!server->listener.valid()) return false;
  // bind creates the socket file under the umask, so group and others get no access to it from the
  // start. The umask belongs to the whole process and is put back straight after.
  mode_t old = ::umask(0077);
  int bound = ::bind(server->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::listen(server->listener.get(), 8) != 0) return false;
  server->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!server->wake.valid()) {
    ::unlink(server->path.c_str());
    return false;
  }
  // Moving the unique_ptr into server_ does not move the Server, so the thread's pointer stays
  // good.
  Server* raw = server.get();
  server->thread = std::thread([raw] { raw->Serve(); });
  server_ = std::move(server);
  return true;
}

// Wakes the thread and joins it before the socket file and the Server go. A handler that is
// running is waited for, so a handler must not call this itself: it would join its own thread.
void InstanceFinder::Unregister() {
  if (!server_) return;
  uint64_t one = 1;
  if (::write(server_->wake.get(), &one, sizeof one) < 0) {
    // The thread then ends when the listener closes below.
  }
  if (server_->thread.joinable()) server_->thread.join();
  ::unlink(server_->path.c_str());
  server_.reset();
}

std::optional<FoundInstance> FindInstance(std::string_view program, uint32_t tag, std::string_view title) {
  std::string path = FinderSocketPath(program);
  UniqueFd fd = Connect(path);
  if (!fd.valid()) return std::nullopt;
  SetTimeouts(fd.get(), kHelloTimeoutMs);
  if (!HelloMatches(fd.get(), tag, title)) return std::nullopt;
  // The connection closes here with no request sent; Serve then fails its read and turns to the
  // next caller.
  return FoundInstance{path};
}

bool SendToInstance(const FoundInstance& instance, uint32_t tag, std::string_view title,
                    const FinderRequest& request, int64_t* result) {
  UniqueFd fd = Connect(instance.socketPath);
  if (!fd.valid()) return false;
  SetTimeouts(fd.get(), kHelloTimeoutMs);
  if (!HelloMatches(fd.get(), tag, title)) return false;
  std::array<uint8_t, kFinderRequestSize> out{};
  out[0] = static_cast<uint8_t>(request.kind);
  PutLe(out.data() + 1, request.message, 4);
  PutLe(out.data() + 5, request.wParam, 8);
  PutLe(out.data() + 13, request.lParam, 8);
  if (!WriteAll(fd.get(), out.data(), out.size())) return false;
  // A sent message waits until it is handled, however long that takes.
  SetTimeouts(fd.get(), 0);
  std::array<uint8_t, kFinderReplySize> in{};
  if (!ReadAll(fd.get(), in.data(), in.size()) || in[0] != 1) return false;
  // Goes through uint64_t and back unchanged, so a result of -1 travels as eight FF bytes and
  // arrives as -1.
  if (result) *result = static_cast<int64_t>(GetLe(in.data() + 1, 8));
  return true;
}

// False does not prove that the text went unhandled: when the reply times out, the handler may
// still be running or done.
bool SendTextToInstance(const FoundInstance& instance, uint32_t tag, std::string_view title, uint32_t message,
                        std::string_view text, int replyTimeoutMs, int64_t* result, std::string* reply) {
  if (text.size() > kFinderMaxText) return false;
  UniqueFd fd = Connect(instance.socketPath);
  if (!fd.valid()) return false;
  SetTimeouts(fd.get(), kHelloTimeoutMs);
  if (!HelloMatches(fd.get(), tag, title)) return false;
  std::vector<uint8_t> out(kFinderRequestSize + text.size());
  out[0] = static_cast<uint8_t>(FinderRequestKind::Text);
  PutLe(out.data() + 1, message, 4);
  PutLe(out.data() + 5, text.size(), 8);
  std::memcpy(out.data() + kFinderRequestSize, text.data(), text.size());
  if (!WriteAll(fd.get(), out.data(), out.size())) return false;
  SetTimeouts(fd.get(), replyTimeoutMs);
  std::array<uint8_t, kFinderReplySize + 4> in{};
  if (!ReadAll(fd.get(), in.data(), kFinderReplySize) || in[0] != 1) return false;
  // Read apart from the first part because a refusal ends after kFinderReplySize bytes and carries
  // no length.
  if (!ReadAll(fd.get(), in.data() + kFinderReplySize, 4)) return false;
  const size_t length = static_cast<size_t>(GetLe(in.data() + kFinderReplySize, 4));
  if (length > kFinderMaxText) return false;
  std::string answer(length, '\0');
  if (length > 0 && !ReadAll(fd.get(), reinterpret_cast<uint8_t*>(answer.data()), length)) return false;
  // Set only once the whole reply is in, so a failed call leaves both outputs as they were. Either
  // may be null.
  if (result) *result = static_cast<int64_t>(GetLe(in.data() + 1, 8));
  if (reply) *reply = std::move(answer);
  return true;
}

}  // namespace Norvane
