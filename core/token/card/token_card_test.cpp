// TokenCard without a reader: APDUs go to a scripted token through the
// transport function, PC/SC calls to a scripted resource manager.
#include "core/token/card/token_card.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <sstream>
#include <string>

#include "testing/support/test_support.h"
#include "platform/settings.h"

namespace Norvane {
namespace {

using Bytes = std::vector<uint8_t>;
using test::FromHex;

// Used by both ends of the test channel: FakeToken puts this many bytes in front of a reply and
// the unwrap step takes them off. The two must agree.
constexpr size_t kChannelIv = 16;

// High byte first, as on the wire: 0x6985 becomes 69 85.
Bytes Sw(uint16_t sw) { return {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)}; }

// A token that reassembles chained commands and hands out its reply through
// 61xx and GET RESPONSE. With `channel` set it expects envelopes whose data
// is a marker byte and the plain APDU, and puts a 16-byte IV in front of
// every GET RESPONSE reply.
struct FakeToken {
  // Copied when a command completes, so it stays intact for later commands and for comparing with
  // what the host received.
  Bytes replyData;            // the reply to the next whole command
  uint16_t finalSw = 0x9000;  // its status word
  // Must change together with the card's channelMode and hooks, otherwise the two sides disagree
  // about envelopes and IVs. OpenTestChannel sets all of them.
  bool channel = false;

  std::vector<Bytes> wire;     // APDUs as received
  // Room for the reply, status word included, that the host offered with the APDU at the same
  // index in wire.
  std::vector<uint32_t> offered;
  std::vector<Bytes> inner;    // the same with envelopes opened
  Bytes lastCommandData;

  // Takes one APDU and returns data plus status word. GET RESPONSE drains pending_; anything else
  // adds its data to received_ until a piece without the chaining bit completes the command and
  // loads the reply. Each call adds one entry to wire, offered and inner, so one index fits all
  // three.
  Bytes Answer(const Bytes& apdu, uint32_t capacity) {
    wire.push_back(apdu);
    offered.push_back(capacity);
    Bytes a = apdu;
    // The six bytes skipped are the envelope's five-byte header and the marker byte. GET RESPONSE
    // travels in clear even with the channel open and is left as it is.
    if (a.size() > 6 && a[1] == kInsEnvelope) a.assign(apdu.begin() + 6, apdu.end());
    inner.push_back(a);
    if (a[1] == kInsGetResponse) {
      size_t le = a[4];
      // The host's Le covers the IV as well, so only the rest is room for data: Le 0x1A (26)
      // leaves 10 bytes.
      if (channel) le = le >= kChannelIv ? le - kChannelIv : 0;
      // Answers a GET RESPONSE with nothing waiting, such as the one sent ahead of a chained
      // command. The chain cases expect the host to carry on after it.
      if (pending_.empty()) return Sw(0x6985);
      // Le 0 stands for 256 in a short APDU. With fewer bytes waiting, just those are sent.
      const size_t n = std::min(le == 0 ? 256 : le, pending_.size());
      Bytes out(pending_.begin(), pending_.begin() + n);
      pending_.erase(pending_.begin(), pending_.begin() + n);
      if (channel) out.insert(out.begin(), kChannelIv, 0xEE);
      // While data remains, the status is 61xx with the count in the low byte: 44 bytes left give
      // 612C. A remainder of 256 or more is capped at 256, whose low byte is 0, giving 6100. The
      // command's own status word comes with the last part only.
      const Bytes sw = pending_.empty() ? Sw(finalSw)
                                        : Sw(0x6100 | (std::min<size_t>(pending_.size(), 256) & 0xFF));
      out.insert(out.end(), sw.begin(), sw.end());
      return out;
    }
    received_.insert(received_.end(), a.begin() + 5, a.end());
    // A piece with the chaining bit is only acknowledged. Its data waits in received_ and
    // lastCommandData stays unchanged.
    if (a[0] & 0x10) return Sw(0x9000);
    // A moved-from vector has no guaranteed content, so it is cleared explicitly before the next
    // command collects its data.
    lastCommandData = std::move(received_);
    received_.clear();
    pending_ = replyData;
    // Without reply data the final status word is returned at once and no GET RESPONSE is needed.
    if (pending_.empty()) return Sw(finalSw);
    return Sw(0x6100 | (std::min<size_t>(pending_.size(), 256) & 0xFF));
  }

  // Whole-command-level view of the GET RESPONSE Le values the host asked.
  std::vector<size_t> AskedLe() const {
    std::vector<size_t> out;
    for (size_t i = 0; i < wire.size(); ++i)
      if (wire[i][1] == kInsGetResponse) out.push_back(wire[i][4] - (channel ? kChannelIv : 0));
    return out;
  }

  // replyLength works both ways: on entry it is the size of the reply buffer, on success the
  // number of bytes written.
  static TokenResult Relay(void* context, const uint8_t* command, uint32_t length, uint8_t* reply,
                           uint32_t* replyLength) {
    auto* self = static_cast<FakeToken*>(context);
    const Bytes out = self->Answer(Bytes(command, command + length), *replyLength);
    // An oversized reply is refused whole rather than cut, so a host that offers too little room
    // fails the test instead of losing bytes unnoticed.
    if (out.size() > *replyLength) return kTokenPcscFailure;  // the reader's buffer is too small
    std::copy(out.begin(), out.end(), reply);
    *replyLength = static_cast<uint32_t>(out.size());
    return kTokenOk;
  }

 private:
  Bytes received_;
  Bytes pending_;
};

void Attach(TokenCard& card, FakeToken& token) {
  // Starts from the card's present hooks and replaces only the transport, so wrap and unwrap steps
  // already set stay in place.
  CardHooks hooks = card.hooks();
  // The token is captured by reference, so no command may be sent through this card once the token
  // is gone.
  hooks.transport = [&token](const uint8_t* c, uint32_t n, uint8_t* r, uint32_t* l) {
    return FakeToken::Relay(&token, c, n, r, l);
  };
  card.SetHooks(std::move(hooks));
}

// The channel steps of the tests: a marker byte in front, a 16-byte IV off.
void OpenTestChannel(TokenCard& card, FakeToken& token) {
  token.channel = true;
  card.channelMode = 1;
  // Copying the current hooks keeps the transport that Attach installed; a fresh CardHooks would
  // cut the card off from the token.
  CardHooks hooks = card.hooks();
  // Only the marker is added here. The card puts the envelope header in front afterwards, which
  // makes up the six bytes FakeToken strips.
  hooks.wrap = [](Bytes& apdu) {
    apdu.insert(apdu.begin(), 0x56);
    return kTokenOk;
  };
  hooks.unwrap = [](Bytes& reply) {
    // A valid reply has at least the 16-byte IV and a status word, 18 bytes in all. The check also
    // keeps the erase below within the vector.
    if (reply.size() < kChannelIv + 2) return kTokenStatusWord;
    reply.erase(reply.begin(), reply.begin() + kChannelIv);
    return kTokenOk;
  };
  card.SetHooks(std::move(hooks));
}

// Starts 1, 8, 15 and, as 7 is odd, runs through all 256 byte values before repeating. A lost,
// doubled or swapped 255-byte piece therefore changes the comparison.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

bool ReadSignature(SecretBuffer& out) {
  // The 23 bytes are the two signature parts in a row, 7 and then 16, which SelectReply places
  // separately.
  return settings::ReadBytes("token.device_signature", 23, out) == 0;
}

// Builds the reply to SELECT: model at 3, firmware at 4, first signature part at 7 to 13, token id
// at 14 to 18, second part at 19 to 34. The end, 19 + 16 = 35, is the shortest length that holds
// everything.
Bytes SelectReply(const SecretBuffer& signature, uint8_t model, uint8_t firmware,
                  const std::string& which, size_t length, const TokenId& id) {
  // Allocates the full layout even for a shorter case, so the copies below stay in bounds. The
  // final resize then cuts the reply, or leaves zeros after it when the case is longer.
  Bytes r(std::max<size_t>(length, 35), 0);
  r[3] = model;
  r[4] = firmware;
  std::copy_n(signature.data(), 7, r.begin() + 7);
  std::copy(id.begin(), id.end(), r.begin() + 14);
  std::copy_n(signature.data() + 7, 16, r.begin() + 19);
  // One flipped bit inside a part must be enough for a refusal. Index 9 lies in the first part,
  // and 34 is the last byte of the second, so a comparison that stops one byte early is caught.
  if (which == "first") r[9] ^= 0x01;
  if (which == "second") r[34] ^= 0x80;
  r.resize(length);
  return r;
}

// Empty input gives no parts, and a separator at the very end adds no empty one.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, sep);) out.push_back(part);
  return out;
}

// Each line of the data file is one case, and its first field picks the branch. The field count is
// asserted before fields are read, since a short line would otherwise be indexed past its end.
TEST(KnownAnswers, CardTransport) {
  SecretBuffer signature;
  // Only the select cases need the signature, so a missing one fails those lines and leaves the
  // others to run.
  const bool haveSignature = ReadSignature(signature);
  auto lines = test::ReadDataFile("card_transport_cases.txt");
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    const auto& f = line.fields;
    SCOPED_TRACE(testing::Message() << "card_transport_cases.txt:" << line.number);
    if (f[0] == "sw") {
      ASSERT_EQ(f.size(), 4u);
      TokenCard card;
      // 9 marks the counter as untouched: a "-" in the last column means that this status word
      // must not change retriesLeft.
      card.retriesLeft = 9;
      EXPECT_EQ(card.StatusWordToResult(static_cast<uint16_t>(std::stoul(f[1], nullptr, 16))),
                std::stoi(f[2]));
      EXPECT_EQ(card.retriesLeft, f[3] == "-" ? 9 : std::stoi(f[3]));
    } else if (f[0] == "types") {
      ASSERT_EQ(f.size(), 4u);
      EXPECT_EQ(TokenTypeMatches(std::stoul(f[1]), std::stoul(f[2])), f[3] == "1");
    } else if (f[0] == "chain") {
      // Fields are data length, channel open or not, whether a GET RESPONSE comes first, and the
      // expected pieces as class:length pairs. 300 bytes in clear, for example, are 10:255,00:45.
      ASSERT_EQ(f.size(), 5u);
      TokenCard card;
      FakeToken token;
      Attach(card, token);
      if (f[2] == "1") OpenTestChannel(card, token);
      const Bytes sent = Pattern(std::stoul(f[1]));
      Bytes data = sent;
      ASSERT_EQ(card.SendCommand(0xDB, 0x3F, 0xFF, data, 65536), kTokenOk);
      // The token answers with a status word alone, and the reply replaces the data that was sent,
      // so nothing may be left.
      EXPECT_TRUE(data.empty());
      EXPECT_EQ(token.lastCommandData, sent);

      size_t next = 0;
      if (f[3] == "1") {
        ASSERT_FALSE(token.inner.empty());
        // With the channel open the leading GET RESPONSE asks for 0x10 bytes, just the IV, where
        // the clear one has Le 0.
        EXPECT_EQ(token.inner[0], FromHex(f[2] == "1" ? "00c0000010" : "00c0000000"));
        EXPECT_EQ(token.wire[0], token.inner[0]) << "GET RESPONSE goes in clear";
        next = 1;
      }
      const auto pieces = Split(f[4], ',');
      // The exact count also catches extra APDUs. As these are asserts, the loop below cannot
      // index past inner.
      ASSERT_EQ(token.inner.size(), next + pieces.size());
      for (size_t i = 0; i < pieces.size(); ++i) {
        const auto p = Split(pieces[i], ':');
        const Bytes& apdu = token.inner[next + i];
        EXPECT_EQ(apdu[0], std::stoul(p[0], nullptr, 16)) << "piece " << i;
        EXPECT_EQ(apdu[1], 0xDB);
        EXPECT_EQ(apdu[4], std::stoul(p[1]));
        EXPECT_EQ(apdu.size(), 5 + std::stoul(p[1]));
        const Bytes& outer = token.wire[next + i];
        if (f[2] == "1") {
          EXPECT_EQ(outer[1], kInsEnvelope);
          EXPECT_EQ(outer[0], apdu[0]);
          // The outer length byte must cover everything after the five-byte header, which includes
          // what the wrap step added.
          EXPECT_EQ(outer[4], outer.size() - 5);
        }
        EXPECT_EQ(token.offered[next + i], 2u) << "commands get their status word only";
      }
    } else if (f[0] == "le") {
      // Fields are reply length, channel open or not, and the Le values expected in order, with
      // "-" for no GET RESPONSE at all.
      ASSERT_EQ(f.size(), 4u);
      TokenCard card;
      FakeToken token;
      Attach(card, token);
      if (f[2] == "1") OpenTestChannel(card, token);
      token.replyData = Pattern(std::stoul(f[1]));
      Bytes data;
      ASSERT_EQ(card.SendCommand(0xCB, 0x3F, 0xFF, data, 65536), kTokenOk);
      EXPECT_EQ(data, token.replyData);
      std::vector<size_t> expected;
      if (f[3] != "-")
        for (const auto& le : Split(f[3], ',')) expected.push_back(std::stoul(le));
      EXPECT_EQ(token.AskedLe(), expected);
    } else if (f[0] == "select") {
      ASSERT_EQ(f.size(), 7u);
      if (!haveSignature) {
        ADD_FAILURE() << "no device signature in the settings file (NORVANE_SETTINGS)";
        continue;
      }
      // Differs from the all-FF null id in each byte, so a kept identity cannot be mistaken for a
      // cleared one.
      const TokenId id{0x81, 0x00, 0x12, 0x34, 0x56};
      TokenCard card;
      FakeToken token;
      Attach(card, token);
      token.replyData = SelectReply(signature, static_cast<uint8_t>(std::stoul(f[1], nullptr, 16)),
                                    static_cast<uint8_t>(std::stoul(f[2], nullptr, 16)), f[3],
                                    std::stoul(f[4]), id);
      // The result and the identity are separate columns, because a token can be refused and still
      // have its identity kept.
      EXPECT_EQ(card.SelectApplet(), std::stoi(f[5]));
      EXPECT_EQ(token.lastCommandData, FromHex("a0000001510000"));
      EXPECT_EQ(token.wire.back()[1], kInsGetResponse);
      if (f[6] == "1") {
        EXPECT_EQ(card.tokenId, id);
        EXPECT_EQ(card.model, std::stoul(f[1], nullptr, 16));
        EXPECT_EQ(card.firmwareVersion, std::stoul(f[2], nullptr, 16));
      } else {
        EXPECT_EQ(card.tokenId, (TokenId{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
        EXPECT_EQ(card.model, 0);
        EXPECT_EQ(card.firmwareVersion, 0u);
      }
      // Selecting the applet must leave masterId null whatever the outcome; only the token's own
      // id is read from this reply.
      EXPECT_EQ(card.masterId, (TokenId{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    } else {
      ADD_FAILURE() << "unknown case " << f[0];
    }
  }
}

TEST(TokenCardCommand, StatusWordEndsChainingAndReplyStopsAtMaxReply) {
  TokenCard card;
  FakeToken token;
  Attach(card, token);

  // 63C1 means a failed verification with one try left, so the result and the counter are both
  // checked from one status word.
  token.finalSw = 0x63C1;
  Bytes data = Pattern(10);
  EXPECT_EQ(card.SendCommand(0x20, 0x00, 0x80, data, 65536), kTokenVerifyFailed);
  EXPECT_EQ(card.retriesLeft, 1);

  // A refused first piece ends the command there.
  struct Refusing {
    static TokenResult Relay(void* ctx, const uint8_t*, uint32_t, uint8_t* reply, uint32_t* length) {
      ++*static_cast<int*>(ctx);
      reply[0] = 0x6A;
      reply[1] = 0x84;
      *length = 2;
      return kTokenOk;
    }
  };
  int calls = 0;
  // Built from empty hooks, so this transport replaces FakeToken completely. It answers 6A84 to
  // everything and counts how often it was called.
  CardHooks refusing;
  refusing.transport = [&calls](const uint8_t* c, uint32_t n, uint8_t* r, uint32_t* l) {
    return Refusing::Relay(&calls, c, n, r, l);
  };
  card.SetHooks(std::move(refusing));
  data = Pattern(40);
  // Status word 6A84 maps to result 8. The count below shows that no further APDU followed the
  // refusal.
  EXPECT_EQ(card.SendCommand(0xDB, 0x3F, 0xFF, data, 65536), 8);
  EXPECT_EQ(calls, 1);

  // A reply longer than maxReply stops with the 61xx it was cut at.
  Attach(card, token);
  token.finalSw = 0x9000;
  token.replyData = Pattern(600);
  data.clear();
  // The limit is tested between parts and does not cut one. After 255 bytes the total is below
  // 300, so another 255 are fetched; at 510 the reading stops with 90 bytes waiting. The last
  // status is then 615A and not 9000, hence kTokenStatusWord.
  EXPECT_EQ(card.SendCommand(0xCB, 0x3F, 0xFF, data, 300), kTokenStatusWord);
  EXPECT_EQ(data, Bytes(token.replyData.begin(), token.replyData.begin() + 510));
}

TEST(TokenCardCommand, TransportFailureAndShortReply) {
  struct Script {
    TokenResult result;
    Bytes reply;
    static TokenResult Relay(void* ctx, const uint8_t*, uint32_t, uint8_t* reply, uint32_t* length) {
      auto* s = static_cast<Script*>(ctx);
      std::copy(s->reply.begin(), s->reply.end(), reply);
      *length = static_cast<uint32_t>(s->reply.size());
      return s->result;
    }
  };
  // A transport error is returned unchanged. A reply of one byte or none is too short for a status
  // word and gives 1 although the transport reported success.
  for (const Script& s : {Script{-3, {}}, Script{kTokenOk, {0x90}}, Script{kTokenOk, {}}}) {
    TokenCard card;
    Script script = s;
    CardHooks hooks;
    hooks.transport = [&script](const uint8_t* c, uint32_t n, uint8_t* r, uint32_t* l) {
      return Script::Relay(&script, c, n, r, l);
    };
    card.SetHooks(std::move(hooks));
    Bytes data = Pattern(3);
    EXPECT_EQ(card.SendCommand(0xCB, 0, 0, data, 65536), s.result != kTokenOk ? s.result : 1);
  }
}

TEST(TokenCardCommand, ChannelWithoutStepsOrRefusedWrapFails) {
  TokenCard card;
  FakeToken token;
  Attach(card, token);
  // The mode is switched on without any wrap step. The command must fail before the transport is
  // reached instead of going out in clear.
  card.channelMode = 1;
  Bytes data = Pattern(3);
  EXPECT_EQ(card.SendCommand(0xCB, 0, 0, data, 65536), kTokenWrongData);
  EXPECT_TRUE(token.wire.empty());

  CardHooks hooks = card.hooks();
  hooks.wrap = [](Bytes& apdu) {
    // The length byte of a short APDU ends at 255, so 256 bytes cannot go into one envelope.
    apdu.resize(256);  // cannot travel as a short APDU
    return kTokenOk;
  };
  card.SetHooks(std::move(hooks));
  EXPECT_EQ(card.SendCommand(0xCB, 0, 0, data, 65536), kTokenWrongData);
  EXPECT_TRUE(token.wire.empty());
  // A failed wrap does not switch the channel off, so a later command cannot slip back to plain
  // APDUs.
  EXPECT_EQ(card.channelMode, 1);
}

// ---------------------------------------------------------------------------
// A scripted PC/SC resource manager.

struct FakePcsc : PcscApi {
  struct Reader {
    std::string name;
    bool hasCard = true;
  };
  std::vector<Reader> readers;
  FakeToken token;
  // Results for the next calls of each kind, taken from the front. A test lists only the failures
  // it wants, because an empty queue means success.
  std::deque<LONG> beginResults, transmitResults, listResults;
  std::vector<std::string> calls;
  // Atomic because the keep-alive thread raises it while the test thread may read it. Status
  // leaves calls alone for the same reason: that vector has no lock.
  std::atomic<unsigned> statusCalls{0};
  LONG statusResult = SCARD_S_SUCCESS;
  unsigned statusFailAt = 0;  // 1-based call that fails, 0 never
  // Counts up with each connection, so a handle is not reused, and it starts well away from 0,
  // which TokenCard uses for no card.
  SCARDHANDLE nextHandle = 100;
  SCARDCONTEXT nextContext = 10;

  LONG Next(std::deque<LONG>& q) {
    if (q.empty()) return SCARD_S_SUCCESS;
    const LONG r = q.front();
    q.pop_front();
    return r;
  }
  LONG EstablishContext(DWORD, SCARDCONTEXT* context) override {
    calls.push_back("establish");
    *context = nextContext++;
    return SCARD_S_SUCCESS;
  }
  LONG ReleaseContext(SCARDCONTEXT) override {
    calls.push_back("release");
    return SCARD_S_SUCCESS;
  }
  LONG ListReaders(SCARDCONTEXT, std::string& out) override {
    calls.push_back("list");
    const LONG r = Next(listResults);
    out.clear();
    if (r != SCARD_S_SUCCESS) return r;
    if (readers.empty()) return SCARD_E_NO_READERS_AVAILABLE;
    // PC/SC lists readers as a multi-string: each name ends in a zero byte and one more zero
    // closes the list, so A and B give A\0B\0\0.
    for (const auto& reader : readers) out += reader.name + '\0';
    out += '\0';
    return r;
  }
  LONG Connect(SCARDCONTEXT, const char* reader, DWORD share, DWORD, SCARDHANDLE* card,
               DWORD* protocol) override {
    calls.push_back(std::string("connect ") + reader + (share == SCARD_SHARE_EXCLUSIVE ? " x" : ""));
    // An empty reader fails before the handle is written, so the caller's value stays as it was.
    for (const auto& r : readers)
      if (r.name == reader && !r.hasCard) return SCARD_E_NO_SMARTCARD;
    *card = nextHandle++;
    *protocol = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
  }
  LONG Reconnect(SCARDHANDLE, DWORD, DWORD, DWORD init, DWORD* protocol) override {
    // The entry shows whether a card reset was asked for, which the expected call strings check.
    calls.push_back(init == SCARD_RESET_CARD ? "reconnect reset" : "reconnect");
    *protocol = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
  }
  LONG Disconnect(SCARDHANDLE, DWORD) override {
    calls.push_back("disconnect");
    return SCARD_S_SUCCESS;
  }
  LONG BeginTransaction(SCARDHANDLE) override {
    calls.push_back("begin");
    return Next(beginResults);
  }
  LONG EndTransaction(SCARDHANDLE, DWORD) override {
    calls.push_back("end");
    return SCARD_S_SUCCESS;
  }
  LONG Transmit(SCARDHANDLE, const SCARD_IO_REQUEST*, const uint8_t* command, DWORD length,
                uint8_t* reply, DWORD* replyLength) override {
    calls.push_back("transmit");
    // A scripted failure is returned before the token sees the command, so the token's chaining
    // and reply state does not advance.
    const LONG r = Next(transmitResults);
    if (r != SCARD_S_SUCCESS) return r;
    const Bytes out = token.Answer(Bytes(command, command + length), *replyLength);
    if (out.size() > *replyLength) return SCARD_E_INSUFFICIENT_BUFFER;
    std::copy(out.begin(), out.end(), reply);
    *replyLength = static_cast<DWORD>(out.size());
    return SCARD_S_SUCCESS;
  }
  LONG Status(SCARDHANDLE) override {
    const unsigned n = ++statusCalls;
    // Once the chosen call has failed, later ones fail too, as for a card that was pulled out and
    // stays out.
    return statusFailAt != 0 && n >= statusFailAt ? SCARD_E_NO_SMARTCARD : statusResult;
  }

  // Matches whole entries. Connect entries carry the reader name, so Count("connect") would find
  // none of them.
  size_t Count(const std::string& call) const {
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
  }
};

std::string Joined(const std::vector<std::string>& calls) {
  std::string out;
  for (const auto& c : calls) out += (out.empty() ? "" : ", ") + c;
  return out;
}

TEST(TokenCardPcsc, ConnectReaderWalksTheList) {
  FakePcsc pcsc;
  pcsc.readers = {{"A 00 00", true}, {"B 00 00", false}, {"C 00 00", true}};
  TokenCard card(pcsc);
  // Three readers have indexes 0 to 2, so 3 is the first one past the end and must not produce a
  // handle.
  EXPECT_EQ(card.ConnectReader(3, false), kTokenPcscFailure);
  EXPECT_EQ(card.card, 0);
  EXPECT_EQ(card.ConnectReader(-1, false), kTokenPcscFailure);

  EXPECT_EQ(card.ConnectReader(2, true), kTokenOk);
  EXPECT_NE(card.card, 0);
  EXPECT_EQ(card.shareMode, 1);
  EXPECT_EQ(pcsc.calls.back(), "connect C 00 00 x");

  // An empty reader exists: 0, but no card, and the first command fails.
  pcsc.calls.clear();
  EXPECT_EQ(card.ConnectReader(1, false), kTokenOk);
  EXPECT_EQ(card.card, 0);
  // The list is read first, then the handle from the earlier connection is given up, and only then
  // is the new reader tried. The context is reused, so no "establish" appears.
  EXPECT_EQ(Joined(pcsc.calls), "list, disconnect, connect B 00 00");
  EXPECT_EQ(card.SelectApplet(), kTokenPcscFailure);
  EXPECT_EQ(pcsc.Count("transmit"), 0u);

  FakePcsc none;
  // ListReaders reports SCARD_E_NO_READERS_AVAILABLE here, which has to end as a plain failure
  // even for index 0.
  TokenCard lonely(none);
  EXPECT_EQ(lonely.ConnectReader(0, false), kTokenPcscFailure);
}

TEST(TokenCardPcsc, ServiceRestartGetsOneNewContext) {
  FakePcsc pcsc;
  pcsc.readers = {{"A", true}};
  TokenCard card(pcsc);
  pcsc.listResults = {SCARD_E_SERVICE_STOPPED};
  EXPECT_EQ(card.ConnectReader(0, false), kTokenOk);
  // A context from before the restart is useless, so it is released and a new one established
  // before the list is asked for once more.
  EXPECT_EQ(Joined(pcsc.calls), "establish, list, release, establish, list, connect A");

  pcsc.calls.clear();
  // With the restart reported twice, the retry fails too and there is no third attempt. The
  // "disconnect" in this trace belongs to the card connected in the first half of the test.
  pcsc.listResults = {SCARD_E_SERVICE_STOPPED, SCARD_E_SERVICE_STOPPED};
  EXPECT_EQ(card.ConnectReader(0, false), kTokenPcscFailure);
  EXPECT_EQ(Joined(pcsc.calls), "list, disconnect, release, establish, list");
}

TEST(TokenCardPcsc, TransactionsNestAndExclusiveModeTakesNone) {
  for (const bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    FakePcsc pcsc;
    pcsc.readers = {{"A", true}};
    TokenCard card(pcsc);
    ASSERT_EQ(card.ConnectReader(0, exclusive), kTokenOk);
    ASSERT_EQ(card.BeginTransaction(), kTokenOk);
    // In shared mode the second begin only raises the depth to 2, and SendCommand nests its own
    // level inside. PC/SC sees one begin, and one end when the depth returns to 0. In exclusive
    // mode the depth stays 0 throughout.
    ASSERT_EQ(card.BeginTransaction(), kTokenOk);
    Bytes data = Pattern(3);
    EXPECT_EQ(card.SendCommand(0xCB, 0, 0, data, 65536), kTokenOk);
    EXPECT_EQ(card.EndTransaction(), kTokenOk);
    EXPECT_EQ(card.transactionDepth, exclusive ? 0 : 1);
    EXPECT_EQ(card.EndTransaction(), kTokenOk);
    EXPECT_EQ(card.transactionDepth, 0);
    EXPECT_EQ(pcsc.Count("begin"), exclusive ? 0u : 1u) << Joined(pcsc.calls);
    EXPECT_EQ(pcsc.Count("end"), exclusive ? 0u : 1u) << Joined(pcsc.calls);
  }
}

TEST(TokenCardPcsc, BeginTransactionResults) {
  FakePcsc pcsc;
  pcsc.readers = {{"A", true}};
  TokenCard card(pcsc);
  ASSERT_EQ(card.ConnectReader(0, false), kTokenOk);

  // Another connection reset the card while we held no transaction.
  pcsc.calls.clear();
  // Only the first begin fails; the queue is then empty, so the begin after the reconnect
  // succeeds.
  pcsc.beginResults = {SCARD_W_RESET_CARD};
  EXPECT_EQ(card.BeginTransaction(), kTokenOk);
  EXPECT_EQ(Joined(pcsc.calls), "begin, reconnect reset, begin");
  EXPECT_EQ(card.transactionDepth, 1);
  // Set when a transaction has just begun and cleared when it ends. Transmit relies on it to
  // decide whether a command may be sent again after a reset.
  EXPECT_TRUE(card.freshTransaction);
  EXPECT_EQ(card.EndTransaction(), kTokenOk);
  EXPECT_FALSE(card.freshTransaction);

  pcsc.beginResults = {SCARD_E_SHARING_VIOLATION};
  EXPECT_EQ(card.BeginTransaction(), kTokenInUse);
  // A second reset straight after the reconnect is not retried. The depth must stay 0, or a later
  // end would close a level that was never opened.
  pcsc.beginResults = {SCARD_W_RESET_CARD, SCARD_W_RESET_CARD};
  EXPECT_EQ(card.BeginTransaction(), kTokenPcscFailure);
  EXPECT_EQ(card.transactionDepth, 0);
}

// A transaction that cannot be begun stops the work that needed it, and
// no level is ended that was not begun.
TEST(TokenCardPcsc, RefusedTransactionStopsTheCommand) {
  FakePcsc pcsc;
  pcsc.readers = {{"A", true}};
  TokenCard card(pcsc);
  ASSERT_EQ(card.ConnectReader(0, false), kTokenOk);
  pcsc.calls.clear();
  pcsc.beginResults = {SCARD_E_SHARING_VIOLATION};
  Bytes data = Pattern(3);
  EXPECT_EQ(card.SendCommand(0xCB, 0, 0, data, 65536), kTokenInUse);
  // Neither "transmit" nor "end" may follow: the command did not run, and there is no transaction
  // to close.
  EXPECT_EQ(Joined(pcsc.calls), "begin");
  EXPECT_EQ(card.transactionDepth, 0);
}

// The registration check holds the Master's transaction for the whole
// check; when another process holds the Master, it says so instead of
// reporting the token as not registered.
TEST(TokenCardPcsc, RegistrationCheckNeedsTheMastersTransaction) {
  // Two separate managers, so the traces show which of the two tokens was touched.
  FakePcsc masterPcsc, targetPcsc;
  masterPcsc.readers = {{"M", true}};
  targetPcsc.readers = {{"T", true}};
  TokenCard master(masterPcsc), target(targetPcsc);
  ASSERT_EQ(master.ConnectReader(0, false), kTokenOk);
  ASSERT_EQ(target.ConnectReader(0, false), kTokenOk);
  masterPcsc.calls.clear();
  targetPcsc.calls.clear();
  masterPcsc.beginResults = {SCARD_E_SHARING_VIOLATION};
  EXPECT_EQ(target.CheckRegistration(master), kTokenInUse);
  EXPECT_EQ(Joined(masterPcsc.calls), "begin");
  // The Master's transaction comes first, so when it is refused the target must not have been
  // spoken to at all.
  EXPECT_TRUE(targetPcsc.calls.empty()) << Joined(targetPcsc.calls);
  EXPECT_EQ(master.transactionDepth, 0);
}

TEST(TokenCardPcsc, ResetDuringTransmit) {
  struct Case {
    const char* name;
    bool freshTransaction;
    std::deque<LONG> transmitResults;
    TokenResult result;
    const char* calls;
  };
  // After a reset the card is reconnected and the transaction taken anew. The command is repeated
  // only in a fresh transaction, since later on earlier steps may have been lost with the reset.
  // The third case gives the limit: one send and three repeats, four "transmit" entries in all.
  const Case cases[] = {
      {"fresh transaction: reconnect and send again", true, {SCARD_W_RESET_CARD}, kTokenOk,
       "transmit, reconnect reset, end, begin, transmit"},
      {"later in the transaction: reconnect and give up", false, {SCARD_W_RESET_CARD},
       kTokenPcscFailure, "transmit, reconnect reset, end, begin"},
      {"a card that keeps resetting is given up", true,
       {SCARD_W_RESET_CARD, SCARD_W_RESET_CARD, SCARD_W_RESET_CARD, SCARD_W_RESET_CARD},
       kTokenPcscFailure,
       "transmit, reconnect reset, end, begin, transmit, reconnect reset, end, begin, "
       "transmit, reconnect reset, end, begin, transmit"},
      {"other failures map directly", true, {SCARD_E_SHARING_VIOLATION}, kTokenInUse, "transmit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePcsc pcsc;
    pcsc.readers = {{"A", true}};
    TokenCard card(pcsc);
    ASSERT_EQ(card.ConnectReader(0, false), kTokenOk);
    ASSERT_EQ(card.BeginTransaction(), kTokenOk);
    // Set by hand after BeginTransaction, so that both branches can be reached without sending an
    // earlier command.
    card.freshTransaction = c.freshTransaction;
    pcsc.calls.clear();
    pcsc.transmitResults = c.transmitResults;
    const uint8_t command[] = {0x00, 0xCB, 0x3F, 0xFF, 0x00};
    // Room for the largest short reply, 256 data bytes and the two-byte status word.
    uint8_t reply[258];
    uint32_t length = sizeof reply;
    EXPECT_EQ(card.Transmit(command, sizeof command, reply, length), c.result);
    EXPECT_EQ(Joined(pcsc.calls), c.calls);
    if (c.result == kTokenOk) {
      // A command that got through ends the fresh state, so a reset met by the next one is no
      // longer answered by sending again.
      EXPECT_FALSE(card.freshTransaction);
      EXPECT_EQ(length, 2u);
    }
  }
}

TEST(TokenCardPcsc, TransmitWithoutCardFails) {
  FakePcsc pcsc;
  TokenCard card(pcsc);
  uint8_t buffer[8] = {0x00, 0xCB, 0, 0, 0};
  uint32_t length = sizeof buffer;
  // Fails on the missing handle alone. The empty trace shows that not even a context is
  // established for it.
  EXPECT_EQ(card.Transmit(buffer, 5, buffer, length), kTokenPcscFailure);
  EXPECT_TRUE(pcsc.calls.empty());
}

TEST(TokenCardPcsc, DisconnectLeavesCardThenReleasesContext) {
  FakePcsc pcsc;
  pcsc.readers = {{"A", true}};
  {
    TokenCard card(pcsc);
    card.dataObjectCache[0x5FC501] = {1, 2, 3};
    ASSERT_EQ(card.ConnectReader(0, false), kTokenOk);
    ASSERT_EQ(card.BeginTransaction(), kTokenOk);
    pcsc.calls.clear();
  }
  // The open transaction adds no "end" of its own: the destructor goes straight to the disconnect.
  // The handle must go before the context it belongs to.
  EXPECT_EQ(Joined(pcsc.calls), "disconnect, release");
}

TEST(CardKeepAlive, StatusUntilFailureOrLimit) {
  struct Case {
    unsigned failAt;
    unsigned maxCalls;
    unsigned expectedCalls;
  };
  // The thread stops at the first failing Status, which is counted, or at the limit: failing at
  // call 3 gives 3 calls, never failing gives the full 75 or 5.
  for (const Case c : {Case{0, 75, 75}, Case{3, 75, 3}, Case{1, 75, 1}, Case{0, 5, 5}}) {
    FakePcsc pcsc;
    pcsc.statusFailAt = c.failAt;
    KeepAliveStop stop;
    // Run directly on the test's thread with no wait between calls, so the counts are exact. It
    // returns 0 whether a failure or the limit ended it.
    EXPECT_EQ(CardKeepAliveThread(100, pcsc, stop, std::chrono::milliseconds(0), c.maxCalls), 0u);
    EXPECT_EQ(pcsc.statusCalls.load(), c.expectedCalls);
  }
}

TEST(CardKeepAlive, StoppingEndsTheWaitAtOnce) {
  FakePcsc pcsc;
  {
    // An hour-long wait: the test only finishes because stopping wakes it.
    CardKeepAlive keepAlive(100, pcsc, std::chrono::hours(1), 75);
  }
  // The wait comes before the first Status call, so a keep-alive stopped during it has not touched
  // the card.
  EXPECT_EQ(pcsc.statusCalls.load(), 0u);

  pcsc.readers = {{"A", true}};
  {
    TokenCard card(pcsc);
    EXPECT_EQ(card.StartKeepAlive(), kTokenPcscFailure) << "no card yet";
    ASSERT_EQ(card.ConnectReader(0, false), kTokenOk);
    EXPECT_EQ(card.StartKeepAlive(), kTokenOk);
    // Replacing the connection stops the thread before the handle goes.
    ASSERT_EQ(card.ConnectReader(0, false), kTokenOk);
    // Works again after the reconnect, so the stopped thread does not block a new one for the new
    // handle.
    EXPECT_EQ(card.StartKeepAlive(), kTokenOk);
  }  // ~TokenCard stops it before disconnecting
  // The context is released last, after the thread has ended and the card is disconnected.
  EXPECT_EQ(pcsc.calls.back(), "release");
}

}  // namespace
}  // namespace Norvane
