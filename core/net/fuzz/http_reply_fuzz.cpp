// Arbitrary bytes as an HTTP reply, handed over in pieces whose sizes the
// input's first bytes choose: the reader never keeps more body than its
// limit, and a reply it accepts has a status from 100 to 999.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/net/http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = std::max<size_t>(data[0], 1);
  const size_t limit = static_cast<size_t>(data[1]) * 4;
  data += 2;
  size -= 2;
  size_t at = 0;
  const Norvane::HttpReceive receive = [&](std::span<uint8_t> buffer, size_t& received) -> uint32_t {
    received = std::min({piece, buffer.size(), size - at});
    std::memcpy(buffer.data(), data + at, received);
    at += received;
    return 0;
  };
  Norvane::HttpReply reply;
  const uint32_t r = Norvane::ReadHttpReply(receive, limit, reply);
  if (reply.body.size() > limit || reply.body.size() > size) std::abort();
  if (r == 0 && (reply.status < 100 || reply.status > 999)) std::abort();
  if (r != 0 && !reply.body.empty()) std::abort();
  return 0;
}
