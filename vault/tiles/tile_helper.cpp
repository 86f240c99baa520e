/*
 * Has pictures decoded in a separate helper process, so that a crash or hang there costs one
 * request and not the caller. The public functions put the input behind a descriptor, a local file
 * or a memory file of tiles, and RunTileHelper gives it to the helper as stdin, collects stdout
 * under a time and size limit and reaps the child. A result counts only when the output ended and
 * the exit code was 0. No state is shared between calls.
 */
#include "vault/tiles/tile_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "vault/tiles/tile_helper_limits.h"

extern char** environ;

namespace Norvane {
namespace {

constexpr char kBubblewrap[] = "/usr/bin/bwrap";

// A descriptor closed at scope end.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes the held descriptor before taking the new one; -1 means none is held, so a second Reset
  // does nothing.
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::vector<std::string> HelperArgv(const std::string& helper, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  // With bubblewrap present the helper sees /usr and its own folder, both read-only, and fresh
  // /proc and /dev. The picture's path is not visible there, which is why the input travels as an
  // open descriptor. Otherwise the helper is started directly.
  if (::access(kBubblewrap, X_OK) == 0) {
    const std::string folder = std::filesystem::path(helper).parent_path().string();
    argv = {kBubblewrap,  "--unshare-all", "--die-with-parent", "--new-session", "--clearenv",
            "--ro-bind",  "/usr",          "/usr",              "--symlink",     "usr/lib",
            "/lib",       "--symlink",     "usr/lib64",         "/lib64",        "--symlink",
            "usr/bin",    "/bin",          "--proc",            "/proc",         "--dev",
            "/dev",       "--ro-bind",     folder,              folder,          "--"};
  }
  argv.push_back(helper);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Only the sanitizers' own options pass to the helper.
std::vector<std::string> HelperEnvironment() {
  // These reach the helper only when it is started directly; bubblewrap's --clearenv drops them.
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("ASAN_OPTIONS=") || entry.starts_with("LSAN_OPTIONS=") ||
        entry.starts_with("UBSAN_OPTIONS="))
      env.emplace_back(entry);
  }
  return env;
}

// Runs the helper with `input` as stdin; its stdout into `out`. True when
// it ended with 0 in time and within the output limit.
bool RunTileHelper(const std::vector<std::string>& args, int input, std::vector<uint8_t>& out) {
  out.clear();
  const std::string helper = TileHelperPath();
  if (helper.empty()) return false;
  const std::vector<std::string> argvText = HelperArgv(helper, args);
  const std::vector<std::string> envText = HelperEnvironment();
  // The pointers borrow from argvText and envText, which must stay unchanged until the exec. All
  // of this is built before the fork because the child must not allocate: another thread may have
  // held the heap's lock at that moment.
  std::vector<char*> argv, envp;
  for (const std::string& a : argvText) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const bool wrapped = argvText.front() == kBubblewrap;

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  // dup2 leaves stdin and stdout without the close-on-exec flag, so they survive the exec, while
  // everything from descriptor 3 up is closed. Failures leave through _exit, which skips the exit
  // handlers and stdio buffers copied from the parent.
  if (pid == 0) {
    // The child: only async-signal-safe calls up to exec.
    if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(pipeFds[1], STDOUT_FILENO) < 0) ::_exit(127);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!wrapped) {
      // No network: a namespace of its own (as root, or as a user where
      // user namespaces are allowed).
      if (::unshare(CLONE_NEWNET) != 0) (void)::unshare(CLONE_NEWUSER | CLONE_NEWNET);
      (void)::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // While the parent holds a write end, the read below can never report the end of the output and
  // would wait out the deadline.
  writeEnd.Reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTileHelperWaitMs);
  bool complete = false;
  for (;;) {
    // The time left is worked out anew on each round, so output that trickles in cannot stretch
    // the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{readEnd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    uint8_t buffer[65536];
    const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    // Only the end of the stream makes the output complete; a timeout, read error or output over
    // the limit leaves the flag false.
    if (n == 0) {
      complete = true;
      break;
    }
    // Tested before appending, so out never grows past the limit; exactly the limit is still
    // accepted.
    if (out.size() + static_cast<size_t>(n) > kTileHelperOutputLimit) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  // A child that was cut off is killed first, or the wait below could block on it; waiting also
  // keeps it from staying as a zombie.
  if (!complete) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const bool ok = complete && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok) out.clear();
  return ok;
}

}  // namespace

// A helper beside the running program wins over the path set at build time; empty when neither can
// be executed, which makes RunTileHelper fail before it forks.
std::string TileHelperPath() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path beside = self.parent_path() / kTileHelperName;
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
#ifdef NORVANE_TILE_HELPER_BUILT
  if (::access(NORVANE_TILE_HELPER_BUILT, X_OK) == 0) return NORVANE_TILE_HELPER_BUILT;
#endif
  return {};
}

// True says only that the helper succeeded; bytes may still be empty, so callers test for that
// too.
bool MakeJpegTile(const std::string& localPath, std::vector<uint8_t>& bytes) {
  bytes.clear();
  Fd file(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return false;
  return RunTileHelper({"tile"}, file.get(), bytes);
}

bool MakeFramedThumbnails(std::span<const std::span<const uint8_t>> tiles, std::span<const PixelSize> sizes,
                          std::vector<std::vector<std::vector<uint8_t>>>& pngs) {
  pngs.clear();
  if (tiles.empty() || sizes.empty()) return false;
  Fd input(::memfd_create("norvane-tiles", MFD_CLOEXEC));
  if (input.get() < 0) return false;
  auto put = [&](const uint8_t* data, size_t size) {
    for (size_t done = 0; done < size;) {
      const ssize_t n = ::write(input.get(), data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };
  // Each tile goes in as a 4-byte length, highest byte first, then its bytes: 300 bytes are
  // announced as 00 00 01 2C. The limit is tested before the length is written.
  for (const std::span<const uint8_t> tile : tiles) {
    const uint32_t n = static_cast<uint32_t>(tile.size());
    const uint8_t length[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    if (tile.size() > kTileHelperInputLimit || !put(length, 4) || !put(tile.data(), tile.size())) return false;
  }
  // The helper's stdin shares this descriptor's file position, so without the rewind it would
  // start reading at the end.
  if (::lseek(input.get(), 0, SEEK_SET) != 0) return false;
  std::vector<std::string> args{"thumbs"};
  for (const PixelSize size : sizes) args.push_back(std::to_string(size.width) + "x" + std::to_string(size.height));
  std::vector<uint8_t> out;
  if (!RunTileHelper(args, input.get(), out)) return false;
  size_t at = 0;
  std::vector<std::vector<std::vector<uint8_t>>> made(tiles.size());
  for (auto& tile : made) {
    // The reply holds one length and PNG per size, tile by tile: two tiles in two sizes give A1,
    // A2, B1, B2. Length 0 yields an empty entry that keeps its place. Since at never passes
    // out.size(), the subtractions cannot wrap.
    for (size_t i = 0; i < sizes.size(); ++i) {
      if (out.size() - at < 4) return false;
      const size_t n = (size_t{out[at]} << 24) | (size_t{out[at + 1]} << 16) | (size_t{out[at + 2]} << 8) | out[at + 3];
      at += 4;
      if (out.size() - at < n) return false;
      tile.emplace_back(out.begin() + static_cast<ptrdiff_t>(at), out.begin() + static_cast<ptrdiff_t>(at + n));
      at += n;
    }
  }
  // Handed over only once the whole reply has been read, so a broken one leaves pngs empty.
  pngs = std::move(made);
  return true;
}

bool MakeFramedThumbnails(std::span<const uint8_t> tile, std::span<const PixelSize> sizes,
                          std::vector<std::vector<uint8_t>>& pngs) {
  pngs.clear();
  const std::span<const uint8_t> one[] = {tile};
  std::vector<std::vector<std::vector<uint8_t>>> made;
  if (tile.empty() || !MakeFramedThumbnails(one, sizes, made)) return false;
  // Unlike the batch form, one empty picture fails the whole call.
  for (const std::vector<uint8_t>& png : made.front())
    if (png.empty()) return false;
  pngs = std::move(made.front());
  return true;
}

}  // namespace Norvane
