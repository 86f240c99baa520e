#include "core/net/relay_allow_list.h"

#include <algorithm>
#include <array>

#include "core/token/card/instructions.h"

namespace Norvane {
namespace {

constexpr size_t kHeader = 4;
constexpr uint8_t kClaPlain = 0x00;
constexpr uint8_t kClaChained = 0x10;
constexpr uint8_t kObjectListTag = 0x5C;
constexpr uint8_t kEnvelopeTag = 0x56;
constexpr uint8_t kChannelKeyP1 = 0x02;
constexpr uint8_t kChannelKeyP2 = 0x01;
// The channel records a relayed channel is keyed with: the registered
// channel's (id 00 00 00 00 05) and the factory channel's (...06), each
// asked alone. Any other record (the session channel's, opened with the
// bootstrap key every install holds, or a second record) would hand the
// server a key to wrap commands of its own in.
constexpr std::array<std::array<uint8_t, 9>, 2> kRelayedChannelRecordRequests = {{
    {0x62, 0x07, 0x80, 0x05, 0x00, 0x00, 0x00, 0x00, 0x05},
    {0x62, 0x07, 0x80, 0x05, 0x00, 0x00, 0x00, 0x00, 0x06},
}};

// The data objects a programming run reads of the token it programs.
constexpr std::array<std::array<uint8_t, 3>, 8> kReadableObjects = {{
    {0x5F, 0xC5, 0x06}, {0x5F, 0xC5, 0x02}, {0x5F, 0xC5, 0x07}, {0x5F, 0xC1, 0x02},
    {0x5F, 0xC1, 0x05}, {0x5F, 0xC1, 0x0A}, {0x5F, 0xC1, 0x0B}, {0x5F, 0xC1, 0x01},
}};
// VERIFY probes of the PIN, answer and offline references (no data).
constexpr std::array<uint8_t, 9> kProbedReferences = {0x80, 0x82, 0x83, 0x84, 0x85, 0xA2, 0xA3, 0xA4, 0xA5};

using Bytes = std::span<const uint8_t>;

// The data of a short APDU: none (4 bytes, or a fifth byte that is Le or
// an Lc of 0), or Lc bytes after the fifth and at most one Le byte.
bool CommandData(Bytes apdu, Bytes& data, bool& hasLe) {
  data = {};
  hasLe = false;
  if (apdu.size() == kHeader) return true;
  if (apdu.size() == kHeader + 1) {
    hasLe = true;
    return true;
  }
  const size_t lc = apdu[kHeader];
  if (lc == 0 || apdu.size() < kHeader + 1 + lc || apdu.size() > kHeader + 2 + lc) return false;
  data = apdu.subspan(kHeader + 1, lc);
  hasLe = apdu.size() == kHeader + 2 + lc;
  return true;
}

bool Header(Bytes apdu, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2) {
  return apdu[0] == cla && apdu[1] == ins && apdu[2] == p1 && apdu[3] == p2;
}

// Exactly one element of tag 56 (one-byte or 81 length) fills the data.
bool OneEnvelopeElement(Bytes data) {
  if (data.size() < 2 || data[0] != kEnvelopeTag) return false;
  size_t length = data[1], head = 2;
  if (length == 0x81) {
    if (data.size() < 3) return false;
    length = data[2];
    head = 3;
  } else if (length > 0x7F) {
    return false;
  }
  return head + length == data.size();
}

}  // namespace

bool RelayCommandAllowed(Bytes apdu) {
  if (apdu.size() < kHeader) return false;
  Bytes data;
  bool hasLe = false;
  if (!CommandData(apdu, data, hasLe)) return false;
  const bool noData = data.empty() && (apdu.size() == kHeader || hasLe);

  if (Header(apdu, kClaPlain, kInsSelect, 0x04, 0x00))
    return std::equal(data.begin(), data.end(), std::begin(kTokenAppletAid), std::end(kTokenAppletAid));
  if (Header(apdu, kClaPlain, kInsGetResponse, 0x00, 0x00)) return data.empty() && hasLe;
  if (Header(apdu, kClaPlain, kInsGetData, 0x3F, 0xFF)) {
    if (data.size() != 5 || data[0] != kObjectListTag || data[1] != 3) return false;
    return std::any_of(kReadableObjects.begin(), kReadableObjects.end(),
                       [&](const auto& tag) { return std::equal(tag.begin(), tag.end(), data.begin() + 2); });
  }
  if (Header(apdu, kClaPlain, kInsAuthState, 0xFF, 0x00)) return noData;
  if (apdu[0] == kClaPlain && apdu[1] == kInsVerify && apdu[2] == 0x00)
    return noData && std::find(kProbedReferences.begin(), kProbedReferences.end(), apdu[3]) != kProbedReferences.end();
  if (Header(apdu, kClaPlain, kInsKeyRecord, kChannelKeyP1, kChannelKeyP2))
    return std::any_of(kRelayedChannelRecordRequests.begin(), kRelayedChannelRecordRequests.end(),
                       [&](const auto& request) { return std::ranges::equal(request, data); });
  if ((apdu[0] == kClaPlain || apdu[0] == kClaChained) && apdu[1] == kInsEnvelope && apdu[2] == 0 && apdu[3] == 0)
    return OneEnvelopeElement(data);
  return false;
}

}  // namespace Norvane
