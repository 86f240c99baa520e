/*
 * Turns caption and text into length-prefixed frames and back, and moves them over a socket
 * without blocking. The sender writes one frame per call; the receiver drains the socket into a
 * reader that buffers bytes until whole frames are there. Only the newest frame is kept, since
 * older texts are already out of date.
 */
#include "client/progress/status_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/byte_order.h"

namespace Norvane {
namespace {

std::string_view Cut(std::string_view s) {
  if (s.size() <= kStatusMaxTextBytes) return s;
  // Looks at the first byte to be dropped and steps back while it continues a character. With 4095
  // letters and a two-byte character, byte 4096 is a continuation, so the cut moves to 4095.
  size_t n = kStatusMaxTextBytes;
  // Never split a UTF-8 sequence.
  while (n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

void Append(std::vector<uint8_t>& out, std::string_view s) {
  uint8_t length[kStatusLengthSize];
  StoreLe32(length, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), length, length + kStatusLengthSize);
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

std::vector<uint8_t> EncodeStatusTexts(std::string_view caption, std::string_view text) {
  caption = Cut(caption);
  text = Cut(text);
  std::vector<uint8_t> out;
  out.reserve(2 * kStatusLengthSize + caption.size() + text.size());
  Append(out, caption);
  Append(out, text);
  return out;
}

bool StatusTextsReader::Feed(const uint8_t* data, size_t size) {
  if (broken_) return false;
  buffer_.insert(buffer_.end(), data, data + size);
  while (ParseOne()) {
  }
  return !broken_;
}

// Nothing leaves the buffer until both parts are complete, so a partial frame is parsed again from
// its start on the next Feed.
bool StatusTextsReader::ParseOne() {
  size_t at = 0;
  std::string parts[2];
  for (std::string& part : parts) {
    if (buffer_.size() - at < kStatusLengthSize) return false;
    uint32_t length = LoadLe32(buffer_.data() + at);
    // Checked before waiting for the text itself, so a bad length cannot make the buffer grow
    // without limit.
    if (length > kStatusMaxTextBytes) {
      broken_ = true;
      buffer_.clear();
      return false;
    }
    at += kStatusLengthSize;
    if (buffer_.size() - at < length) return false;
    part.assign(reinterpret_cast<const char*>(buffer_.data() + at), length);
    at += length;
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
  latest_ = StatusTexts{std::move(parts[0]), std::move(parts[1])};
  return true;
}

std::optional<StatusTexts> StatusTextsReader::Take() {
  std::optional<StatusTexts> texts = std::move(latest_);
  // A moved-from optional still holds a value; without the reset the next Take would return a
  // hollow frame.
  latest_.reset();
  return texts;
}

bool StatusInput::StopWanted() {
  while (!stopped_) {
    uint8_t chunk[1024];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) {
      if (!reader_.Feed(chunk, static_cast<size_t>(got))) stopped_ = true;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    stopped_ = true;  // end of stream or a failed read
  }
  return stopped_;
}

bool SendStatusTexts(int fd, std::string_view caption, std::string_view text) {
  std::vector<uint8_t> frame = EncodeStatusTexts(caption, text);
  ssize_t sent;
  do {
    sent = ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  // A partial send also counts as failure. It leaves the stream in the middle of a frame, so
  // nothing more may be sent on this socket after false.
  return sent == static_cast<ssize_t>(frame.size());
}

}  // namespace Norvane
