/*
 * Maps the work done in nested parts of a transfer onto one position, and lets the connection's
 * requests report and ask for stops through the innermost record. A parent and its parts share one
 * Overall, so a Report at any depth moves the same position and reaches the same callbacks.
 * Records must end in the reverse order of their creation, because each destructor puts its
 * parent's record back without checking which one is installed.
 */
#include "explorer/sync/transfer_progress.h"

#include <cmath>

#include "core/vault/nrv_file_system.h"
#include "platform/utf8.h"

namespace Norvane {

TransferProgress::TransferProgress(NrvFileSystem& fs, TransferCallbacks callbacks)
    : fs_(fs), overall_(std::make_shared<Overall>()) {
  overall_->callbacks = std::move(callbacks);
  Install();
}

TransferProgress::TransferProgress(TransferProgress& parent, uint64_t size, uint64_t total)
    : fs_(parent.fs_), parent_(&parent), overall_(parent.overall_), start_(parent.Position()) {
  // The share is the parent's divided by the whole number total / size, which rounds it up: 300 of
  // 1000 gives 3 parts, so a third and not 0.3. A size above total gives 0 parts and takes the
  // parent's full share; a zero size or total leaves the share at 0.
  share_ = 0;
  if (size != 0 && total != 0) {
    const uint64_t parts = total / size;
    share_ = parts == 0 ? parent.share_ : static_cast<int64_t>(static_cast<uint64_t>(parent.share_) / parts);
  }
  Install();
}

TransferProgress::~TransferProgress() { fs_.cancelCheck = parent_ != nullptr ? &parent_->block_ : nullptr; }

void TransferProgress::Install() {
  // The connection keeps the address of block_, and the thunks find this object through userData,
  // so a record must stay where it was built.
  block_.userData = reinterpret_cast<uintptr_t>(this);
  block_.callback = &KeepGoingThunk;
  block_.progress = &ProgressThunk;
  fs_.cancelCheck = &block_;
}

bool TransferProgress::KeepGoingThunk(uintptr_t self) {
  auto* record = reinterpret_cast<TransferProgress*>(self);
  return record->holdStops_ || record->KeepGoing();
}

bool TransferProgress::ProgressThunk(uintptr_t self, double done, double total) {
  auto* record = reinterpret_cast<TransferProgress*>(self);
  record->Report(static_cast<uint64_t>(done), static_cast<uint64_t>(total));
  return true;
}

int64_t TransferProgress::Position() const { return overall_->position; }

void TransferProgress::Report(uint64_t done, uint64_t n) {
  int64_t advance = 0;
  // An empty part counts as finished, and done beyond n is held to the full share. Otherwise, with
  // a share of 500, 1 of 4 gives 500 / (4 / 1) = 125.
  if (n == 0 || done >= n) {
    advance = share_;
  } else if (done != 0) {
    advance = static_cast<int64_t>(std::trunc(static_cast<double>(share_) / (static_cast<double>(n) / done)));
  }
  overall_->position = start_ + advance;
  if (overall_->callbacks.progress)
    (void)overall_->callbacks.progress(static_cast<double>(overall_->position), overall_->scale);
}

void TransferProgress::Status(const std::string& utf8Text) {
  if (overall_->callbacks.status) overall_->callbacks.status(utf8Text);
}

bool TransferProgress::KeepGoing() { return !overall_->callbacks.keepGoing || overall_->callbacks.keepGoing(); }

UninterruptedScope::UninterruptedScope(NrvFileSystem& fs) : fs_(fs), saved_(fs.cancelCheck) {
  fs_.cancelCheck = nullptr;
}

UninterruptedScope::~UninterruptedScope() { fs_.cancelCheck = saved_; }

std::string ShortenText(const std::string& utf8Text, size_t n) {
  const size_t limit = n < 4 ? 4 : n;
  // A text never has more UTF-16 units than UTF-8 bytes, so one this short needs no conversion.
  if (utf8Text.size() <= limit) return utf8Text;
  const std::u16string wide = Utf8ToUtf16(utf8Text);
  if (wide.size() <= limit) return utf8Text;
  size_t keep = limit - 3;
  // Never half a surrogate pair.
  if (keep > 0 && wide[keep - 1] >= 0xD800 && wide[keep - 1] <= 0xDBFF) --keep;
  return Utf16ToUtf8(wide.substr(0, keep)) + "...";
}

std::string LastComponent(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace Norvane
