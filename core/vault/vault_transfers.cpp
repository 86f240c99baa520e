// Block reads and writes of vault files: pipelined requests over TLS, one
// stream on plain TCP.
#include <algorithm>
#include <array>
#include <deque>

#include "core/vault/nrv_file_system.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

// Moves vault file data between a caller's endpoint (a buffer or a callback) and the server,
// encrypting or decrypting it block by block. The read and write entry points take the session
// lock, check the endpoint and handle, then set the connection's cancel check aside and ask it
// themselves between messages. Over TLS, requests are queued ahead and replies matched in order;
// on plain TCP one request covers the whole transfer, except for writes that fit one block. A
// transfer that stops early must clear the replies still due or disconnect, because the next
// request uses the same channel.
constexpr size_t kMostInFlight = 64;
// Once the window is full, replies are read until this many requests remain, so 56 are collected
// in a row and 56 more can then be sent without waiting.
constexpr size_t kDrainedTo = 8;
constexpr uint32_t kStopDrainMs = 1000;

bool CallbackForm(const TransferEndpoint& e) { return e.contextWord != 0 || e.callback != nullptr; }

// A nonzero context word selects the callback form even when the callback is null, and that mix is
// refused here. In the callback form a null bufferOrContext is accepted, since it is just handed
// to the callback.
bool Usable(const TransferEndpoint& e) {
  return CallbackForm(e) ? e.callback != nullptr : e.bufferOrContext != nullptr;
}

// Sets the connection's cancel check aside for a while.
class DetachedCancelCheck {
 public:
  explicit DetachedCancelCheck(NrvConnection& c) : c_(c), saved_(c.cancelCheck) { c_.cancelCheck = nullptr; }
  ~DetachedCancelCheck() { c_.cancelCheck = saved_; }
  DetachedCancelCheck(const DetachedCancelCheck&) = delete;
  DetachedCancelCheck& operator=(const DetachedCancelCheck&) = delete;

 private:
  NrvConnection& c_;
  CancelCheck* saved_;
};

}  // namespace

// Reads and discards replies to requests already sent, which the next request would otherwise take
// for its own. Results are ignored because the transfer's outcome is already decided; a lost
// connection ends the loop early.
void NrvFileSystem::DrainReplies(size_t outstanding) {
  std::vector<uint8_t> reply;
  for (; outstanding > 0 && session->login.connected; --outstanding)
    (void)ReceiveReply(reply, fileReplyTimeoutMs, false);
}

uint32_t NrvFileSystem::ReadVaultFile(int32_t handle, const TransferEndpoint& endpoint, uint64_t length,
                                      uint64_t offset, uint64_t* done) {
  // Cleared before any check, so that every early return reports zero bytes.
  if (done != nullptr) *done = 0;
  BusyLockGuard hold(*sessionLock);
  if (length != 0 && !Usable(endpoint)) return ERROR_INVALID_PARAMETER;
  std::string wirePath;
  if (const uint32_t r = ValidateVaultHandle(handle, kVaultAccessRead, &wirePath, false); r != ERROR_SUCCESS) return r;
  if (length == 0) return ERROR_SUCCESS;
  // The transfer asks the caller at its own steps; the record layer's waits
  // keep their plain time-outs, so that a stop never cuts a reply in half.
  const CancelCheck* const check = cancelCheck;
  // The check must be copied before this line, which nulls the member. Being declared after the
  // lock guard, this object is destroyed first, so the member is restored while the lock is still
  // held.
  DetachedCancelCheck detached(*this);
  uint64_t received = 0;
  const uint32_t r = session->connection->IsTls()
                         ? ReadPipelined(handle, endpoint, wirePath, length, offset, check, received)
                         : ReadStreamed(handle, endpoint, wirePath, length, offset, check, received);
  // Set on failure too: the count covers the blocks already delivered to the endpoint.
  if (done != nullptr) *done = received;
  return r;
}

namespace {

// Hands n bytes of a reply, received at position p of the transfer, to the
// endpoint: decrypted into the caller's buffer, or in place and then to the
// callback.
template <typename Crypt>
uint32_t Deliver(const TransferEndpoint& e, Crypt crypt, uint8_t* data, uint32_t n, uint64_t p) {
  if (!CallbackForm(e)) return crypt(data, static_cast<uint8_t*>(e.bufferOrContext) + p, n, p);
  if (const uint32_t r = crypt(data, data, n, p); r != ERROR_SUCCESS) return r;
  return e.callback(e.bufferOrContext, e.contextWord, data, n, e.basePosition + p);
}

}  // namespace

uint32_t NrvFileSystem::ReadPipelined(int32_t handle, const TransferEndpoint& endpoint, const std::string& wirePath,
                                      uint64_t length, uint64_t offset, const CancelCheck* check,
                                      uint64_t& received) {
  // The cipher is given the position in the file, while the callback is given basePosition plus
  // the transfer position. With offset 4096, basePosition 0 and p 512, those are 4608 and 512.
  auto crypt = [&](const uint8_t* in, uint8_t* out, uint32_t n, uint64_t p) {
    return CryptVaultFileData(handle, in, out, n, offset + p);
  };
  std::deque<uint32_t> asked;  // lengths of the requests awaiting replies
  std::vector<uint8_t> reply;
  uint64_t requested = 0;
  bool atEnd = false;  // a short reply: the file ends there
  // One reply, delivered at the position it belongs to.
  auto receiveOne = [&]() -> uint32_t {
    const uint8_t* data = nullptr;
    uint32_t n = 0;
    uint32_t r = ReceiveReadReply(reply, data, n, 0);
    const uint32_t want = asked.front();
    // Removed before the result is examined, so that after a failure the queue counts just the
    // replies still to be drained.
    asked.pop_front();
    // Each pipelined request expects one complete reply, so a reply announcing more to come is an
    // error here.
    if (r == ERROR_MORE_DATA) r = ERROR_GEN_FAILURE;
    if (r != ERROR_SUCCESS) return r;
    if (n > want) return ERROR_GEN_FAILURE;
    if (n != 0) {
      // Turns the const pointer into a writable one for decrypting in place; data must point into
      // the reply vector.
      uint8_t* bytes = reply.data() + (data - reply.data());
      // The running total is the right position because replies are matched in request order and a
      // short one ends delivery.
      if (const uint32_t d = Deliver(endpoint, crypt, bytes, n, received); d != ERROR_SUCCESS) return d;
    }
    received += n;
    if (n < want) atEnd = true;
    ReportProgress(check, static_cast<double>(received), static_cast<double>(length));
    return ERROR_SUCCESS;
  };

  uint32_t failure = ERROR_SUCCESS;
  while (failure == ERROR_SUCCESS && !atEnd && requested < length) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(kVaultBlockSize, length - requested));
    if ((failure = SendReadRequest(wirePath, offset + requested, n, 0)) != ERROR_SUCCESS) break;
    asked.push_back(n);
    requested += n;
    if (asked.size() < kMostInFlight || received >= length) continue;
    while (asked.size() > kDrainedTo && received < length && !atEnd) {
      if ((failure = receiveOne()) != ERROR_SUCCESS) break;
      if (CancelRequested(check)) {
        failure = kCancelledReportNothing;
        break;
      }
    }
  }
  while (failure == ERROR_SUCCESS && !atEnd && !asked.empty()) failure = receiveOne();
  // Replies remain after an error, a cancel or a short reply; those behind a short reply are
  // dropped undelivered.
  if (!asked.empty()) DrainReplies(asked.size());
  return failure;
}

uint32_t NrvFileSystem::ReadStreamed(int32_t handle, const TransferEndpoint& endpoint, const std::string& wirePath,
                                     uint64_t length, uint64_t offset, const CancelCheck* check,
                                     uint64_t& received) {
  auto crypt = [&](const uint8_t* in, uint8_t* out, uint32_t n, uint64_t p) {
    return CryptVaultFileData(handle, in, out, n, offset + p);
  };
  // Read before sending, since the request and the replies to it must carry the same number.
  const uint32_t sequence = session->login.messagesSent;
  if (const uint32_t r = SendReadRequest(wirePath, offset, length, sequence); r != ERROR_SUCCESS) return r;
  uint64_t end = length;
  std::vector<uint8_t> reply;
  uint32_t failure = ERROR_SUCCESS;
  while (received < end) {
    const uint8_t* data = nullptr;
    uint32_t n = 0;
    const uint32_t r = ReceiveReadReply(reply, data, n, sequence);
    if (r != ERROR_SUCCESS && r != ERROR_MORE_DATA) {
      failure = r;
      break;
    }
    // Must come before end is lowered below, or an oversized last reply would pass.
    if (n > end - received) {
      failure = ERROR_GEN_FAILURE;
      break;
    }
    // With length 1000 and 600 bytes received, a last reply of 150 sets end to 750, so progress
    // finishes at 750 of 750 for a file shorter than asked.
    if (r == ERROR_SUCCESS) end = received + n;  // the last reply
    if (n != 0) {
      uint8_t* bytes = reply.data() + (data - reply.data());
      if ((failure = Deliver(endpoint, crypt, bytes, n, received)) != ERROR_SUCCESS) break;
    }
    received += n;
    ReportProgress(check, static_cast<double>(received), static_cast<double>(end));
    if (r == ERROR_SUCCESS) break;
    if (CancelRequested(check)) {
      failure = kCancelledReportNothing;
      break;
    }
  }
  if (failure != ERROR_SUCCESS && received < end && session->login.connected) {
    // Ends the series and drops what the server sent before it stopped.
    if (SendReadRequest(wirePath, 0, 0, 0) == ERROR_SUCCESS) {
      // Reads until a receive fails, which includes a wait of kStopDrainMs with nothing arriving.
      while (ReceiveMessage(reply, kStopDrainMs) == ERROR_SUCCESS) {
      }
    }
  }
  return failure;
}

uint32_t NrvFileSystem::WriteVaultFile(int32_t handle, const TransferEndpoint& endpoint, uint64_t length,
                                       uint64_t offset, uint64_t* done) {
  if (done != nullptr) *done = 0;
  BusyLockGuard hold(*sessionLock);
  if (length != 0 && !Usable(endpoint)) return ERROR_INVALID_PARAMETER;
  std::string wirePath;
  if (const uint32_t r = ValidateVaultHandle(handle, kVaultAccessWrite, &wirePath, false); r != ERROR_SUCCESS)
    return r;
  if (length == 0) return ERROR_SUCCESS;
  const CancelCheck* const check = cancelCheck;
  DetachedCancelCheck detached(*this);

  std::array<uint8_t, kVaultBlockSize> scratch{};
  // The block of n bytes at position p, encrypted into the scratch block.
  auto take = [&](uint64_t p, uint32_t n) -> uint32_t {
    const uint8_t* source = scratch.data();
    if (CallbackForm(endpoint)) {
      if (const uint32_t r = endpoint.callback(endpoint.bufferOrContext, endpoint.contextWord, scratch.data(), n,
                                               endpoint.basePosition + p);
          r != ERROR_SUCCESS)
        return r;
    } else {
      source = static_cast<const uint8_t*>(endpoint.bufferOrContext) + p;
    }
    return CryptVaultFileData(handle, source, scratch.data(), n, offset + p);
  };

  uint64_t sent = 0;
  uint32_t failure = ERROR_SUCCESS;
  if (session->connection->IsTls() || length <= kVaultBlockSize) {
    std::deque<uint32_t> outstanding;
    uint64_t acknowledged = 0;
    // Each byte counts twice, once sent and once acknowledged: with three of four equal blocks
    // sent and one acknowledged, progress is four of eight.
    const double total = 2.0 * static_cast<double>(length);
    auto acknowledgeOne = [&]() -> uint32_t {
      uint32_t count = 0;
      const uint32_t r = ReceiveWriteAck(&count, 0);
      const uint32_t want = outstanding.front();
      outstanding.pop_front();
      if (r != ERROR_SUCCESS) return r;
      if (count > want) return ERROR_GEN_FAILURE;
      acknowledged += count;
      ReportProgress(check, static_cast<double>(sent + acknowledged), total);
      return ERROR_SUCCESS;
    };
    while (failure == ERROR_SUCCESS && sent < length) {
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(kVaultBlockSize, length - sent));
      if ((failure = take(sent, n)) != ERROR_SUCCESS) break;
      if ((failure = SendWriteRequest(wirePath, offset + sent, n, scratch.data(), 0)) != ERROR_SUCCESS) break;
      sent += n;
      outstanding.push_back(n);
      ReportProgress(check, static_cast<double>(sent + acknowledged), total);
      if (outstanding.size() < kMostInFlight || acknowledged >= length) continue;
      while (outstanding.size() > kDrainedTo) {
        if ((failure = acknowledgeOne()) != ERROR_SUCCESS) break;
        if (CancelRequested(check)) {
          failure = kCancelledReportNothing;
          break;
        }
      }
    }
    // One acknowledgement per request, never more.
    while (failure == ERROR_SUCCESS && !outstanding.empty()) failure = acknowledgeOne();
    if (!outstanding.empty()) DrainReplies(outstanding.size());
    // In the callback form this block has held the caller's plain text, and a failed encryption
    // could leave it there.
    SecureWipe(scratch.data(), scratch.size());
    // Counts acknowledged bytes, not sent ones, and is reported after a failure or cancel as well.
    if (done != nullptr) *done = acknowledged;
    return failure;
  }

  const uint32_t sequence = session->login.messagesSent;
  // Announces the full length without data; the blocks follow as separate messages under the same
  // sequence number.
  if (const uint32_t r = SendWriteRequest(wirePath, offset, length, nullptr, sequence); r != ERROR_SUCCESS) return r;
  while (sent < length) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(kVaultBlockSize, length - sent));
    if ((failure = take(sent, n)) != ERROR_SUCCESS) break;
    if ((failure = SendWriteData(sequence, scratch.data(), n)) != ERROR_SUCCESS) break;
    sent += n;
    ReportProgress(check, static_cast<double>(sent), static_cast<double>(length));
    // Not asked after the last block: the announced bytes are then complete and just the
    // acknowledgement is due.
    if (sent < length && CancelRequested(check)) {
      failure = kCancelledReportNothing;
      break;
    }
  }
  SecureWipe(scratch.data(), scratch.size());
  if (failure != ERROR_SUCCESS) {
    // The server still waits for the announced bytes: nothing else can go
    // on this channel.
    (void)Disconnect();
    return failure;
  }
  uint32_t count = 0;
  failure = ReceiveWriteAck(&count, sequence);
  if (failure == ERROR_SUCCESS && count > length) failure = ERROR_GEN_FAILURE;
  // The stream has a single acknowledgement at its end, so a failed one leaves the count at zero.
  if (done != nullptr && failure == ERROR_SUCCESS) *done = count;
  return failure;
}

}  // namespace Norvane
