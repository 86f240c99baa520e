// The progress of one transfer and of its parts: each part owns a share of
// the overall scale proportional to its size, starting where the operation
// stands. A record in scope is the connection's cancel-and-progress record,
// so the server requests of the file API stop and report through it; when
// a part ends its parent's record is installed again, and when the
// operation's own record ends the connection is left without one.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/net/cancel_check.h"

namespace Norvane {

class NrvFileSystem;

// What the starter of a transfer hears; any of them may be empty.
struct TransferCallbacks {
  std::function<void(const std::string& utf8Text)> status;
  std::function<bool()> keepGoing;  // false: stop
  std::function<bool(double position, double scale)> progress;
};

// Work done of a whole operation.
inline constexpr int64_t kTransferScale = 1000000000;

class TransferProgress {
 public:
  // The operation's record: position 0 on the whole scale.
  TransferProgress(NrvFileSystem& fs, TransferCallbacks callbacks);
  // A part of `size` out of `total` of the parent, starting at the current
  // position.
  TransferProgress(TransferProgress& parent, uint64_t size, uint64_t total);
  ~TransferProgress();
  TransferProgress(const TransferProgress&) = delete;
  TransferProgress& operator=(const TransferProgress&) = delete;

  // done of n of this part: the position moves to start + share * done / n.
  void Report(uint64_t done, uint64_t n);
  void Status(const std::string& utf8Text);
  [[nodiscard]] bool KeepGoing();
  // The server requests under this record run to their end: the caller
  // asks for stops between them.
  void HoldStops() { holdStops_ = true; }

  int64_t Position() const;
  int64_t Share() const { return share_; }
  NrvFileSystem& Files() { return fs_; }

 private:
  struct Overall {
    TransferCallbacks callbacks;
    int64_t position = 0;
    double scale = static_cast<double>(kTransferScale);
  };
  static bool KeepGoingThunk(uintptr_t self);
  static bool ProgressThunk(uintptr_t self, double done, double total);
  void Install();

  NrvFileSystem& fs_;
  TransferProgress* parent_ = nullptr;
  std::shared_ptr<Overall> overall_;
  CancelCheck block_;
  int64_t share_ = kTransferScale;
  int64_t start_ = 0;
  bool holdStops_ = false;
};

// Clean-up after a failure or a stop must reach the server: while this
// lives the connection has no cancel-and-progress record.
class UninterruptedScope {
 public:
  explicit UninterruptedScope(NrvFileSystem& fs);
  ~UninterruptedScope();
  UninterruptedScope(const UninterruptedScope&) = delete;
  UninterruptedScope& operator=(const UninterruptedScope&) = delete;

 private:
  NrvFileSystem& fs_;
  CancelCheck* saved_;
};

// The text itself when it has at most max(n, 4) bytes or characters;
// otherwise its first max(n, 4) - 3 characters and "...".
std::string ShortenText(const std::string& utf8Text, size_t n);

// The last component of a path or link: after its last "/" or "\".
std::string LastComponent(const std::string& path);

}  // namespace Norvane
