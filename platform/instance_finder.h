// The single-instance finder: how a program finds the running instance of
// itself in this user's session and talks to its main window.
//
// The running instance registers a Unix socket named after the program and
// the session, in the user's runtime folder ($XDG_RUNTIME_DIR when it is a
// folder of this user, not open to others; else ~/.norvane-run, made 0700
// and checked; never a shared folder another user could make first). Both ends check the peer's uid (SO_PEERCRED): only the
// same user may find the instance or talk to it.
//
// Exchange, one per connection, little-endian:
//   instance -> caller   hello: tag u32, title length u16, title (UTF-8)
//   caller -> instance   request: kind u8, message u32, wParam u64, lParam u64
//   instance -> caller   reply: handled u8, result i64
// A text request (kind 3) carries its text's length in wParam and the text
// after the fixed part; its reply, when handled, goes on with a text: length
// u32, text.
// A caller that only looks for the instance closes after the hello. The
// instance answers one request at a time, after its handler has run, so a
// request is synchronous like a sent window message.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Norvane {

enum class FinderRequestKind : uint8_t {
  Message = 1,       // a private window message with its two parameters
  BringForward = 2,  // raise the window and show it in its normal state
  Text = 3,          // a text, what it asks told by the message; a text back
};

struct FinderRequest {
  FinderRequestKind kind = FinderRequestKind::Message;
  uint32_t message = 0;
  uint64_t wParam = 0;
  uint64_t lParam = 0;
};

inline constexpr size_t kFinderHelloFixedSize = 6;
inline constexpr size_t kFinderRequestSize = 21;
inline constexpr size_t kFinderReplySize = 9;
inline constexpr size_t kFinderMaxTitle = 127;
// The longest text either way; longer requests are not handled.
inline constexpr size_t kFinderMaxText = 65536;

// The folder of the user's finder sockets, made when missing; empty when no
// safe folder can be had.
std::string FinderFolder();
// <folder>/<program>-<session>.sock; the session is $XDG_SESSION_ID, else
// the display, else "default" (only letters, digits, '.', '_' and '-' kept).
std::string FinderSocketPath(std::string_view program);

// The registered side, owned by the main window.
class InstanceFinder {
 public:
  // Runs on the finder's thread; answers the request's result.
  using Handler = std::function<int64_t(const FinderRequest&)>;
  // Text requests, on the same thread: what the text asks, the text, and
  // the text sent back.
  using TextHandler = std::function<int64_t(uint32_t message, const std::string& text, std::string& reply)>;

  InstanceFinder();
  ~InstanceFinder();
  InstanceFinder(const InstanceFinder&) = delete;
  InstanceFinder& operator=(const InstanceFinder&) = delete;

  // Binds the socket and serves on a thread of its own. False when another
  // live instance holds the name or the socket cannot be made; a socket
  // left by an instance that died is replaced.
  // Without a text handler, text requests are answered as not handled.
  [[nodiscard]] bool Register(std::string_view program, uint32_t tag, std::string title, Handler handler,
                              TextHandler textHandler = nullptr);
  // Stops serving and removes the socket; waits for a handler under way.
  void Unregister();
  bool Registered() const;

 private:
  struct Server;
  std::unique_ptr<Server> server_;
};

// The running instance of the program whose hello carries this tag and
// exactly this title, or nothing.
struct FoundInstance {
  std::string socketPath;
};
std::optional<FoundInstance> FindInstance(std::string_view program, uint32_t tag, std::string_view title);

// Sends one request and waits until it was handled. False when the instance
// cannot be reached or is no longer the one found (tag or title differ).
[[nodiscard]] bool SendToInstance(const FoundInstance& instance, uint32_t tag, std::string_view title,
                                  const FinderRequest& request, int64_t* result = nullptr);
// Sends a text request and waits for its reply, at most replyTimeoutMs
// once the request is out (0: however long it takes). False as above, or
// when the instance did not handle it.
[[nodiscard]] bool SendTextToInstance(const FoundInstance& instance, uint32_t tag, std::string_view title,
                                      uint32_t message, std::string_view text, int replyTimeoutMs,
                                      int64_t* result, std::string* reply);

}  // namespace Norvane
