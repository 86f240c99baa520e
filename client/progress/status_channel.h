// The channel between the client and the helper that shows its "Please
// Wait..." display: a stream socket on the helper's standard input.
//
// client -> helper, one frame per hand-over, little-endian:
//   caption length u32, caption (UTF-8), text length u32, text (UTF-8)
// The client closing its end means that the display is no longer wanted.
// Nothing flows back.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Norvane {

struct StatusTexts {
  std::string caption;
  std::string text;
};

inline constexpr size_t kStatusLengthSize = 4;
// Longer texts are cut to this many bytes before they are sent.
inline constexpr size_t kStatusMaxTextBytes = 4096;

std::vector<uint8_t> EncodeStatusTexts(std::string_view caption, std::string_view text);

// Collects frames from the byte stream; keeps the latest complete one.
class StatusTextsReader {
 public:
  // False once the stream broke the frame format (a length over the limit);
  // then everything after is ignored.
  bool Feed(const uint8_t* data, size_t size);
  // The latest complete frame since the last Take.
  std::optional<StatusTexts> Take();
  bool Broken() const { return broken_; }

 private:
  bool ParseOne();
  std::vector<uint8_t> buffer_;
  std::optional<StatusTexts> latest_;
  bool broken_ = false;
};

// The helper's end: reads what has arrived without waiting.
class StatusInput {
 public:
  explicit StatusInput(int fd) : fd_(fd) {}
  // Reads everything that is there; true when the display is no longer
  // wanted (the client closed its end, the stream broke or failed).
  bool StopWanted();
  std::optional<StatusTexts> Take() { return reader_.Take(); }

 private:
  int fd_;
  bool stopped_ = false;
  StatusTextsReader reader_;
};

// The client's end: sends without ever waiting. False when the frame
// could not go whole (the helper is gone or stuck).
bool SendStatusTexts(int fd, std::string_view caption, std::string_view text);

}  // namespace Norvane
