// The secure channel, key records and key sets on simulated tokens in the
// rig's readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <span>
#include <string>

#include "core/token/card/key_records.h"
#include "core/token/card/rig_test_support.h"
#include "core/token/card/token_card.h"
#include "testing/key-model/key_model.h"
#include "testing/token-sim/key_store.h"
#include "testing/token-sim/rig.h"
#include "testing/token-sim/test_commands.h"

namespace Norvane {
namespace {

using Bytes = std::vector<uint8_t>;
using TokenSim::CommandRecord;
using TokenSim::RigReaders;
using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenProfile;
using TokenSim::TokenState;
using TokenSim::WireRecord;

// As the cases below use them, kEcho returns its data, or with no data as many counting bytes as
// P1P2 says, and kStatus answers with P1P2 as its status word.
constexpr uint8_t kEcho = 0xF0, kStatus = 0xF1;
constexpr uint8_t kKeyRecord = 0xE6, kWrap = 0xE7, kCipher = 0xE8, kPeerWrapIns = 0xEB,
                  kTransfer = 0xEC;
constexpr TokenId kRelayedKeyId{0, 0, 0, 0, 0x05};

// A simulated token in a rig reader and the host's card on it.
struct Token {
  // sim is declared before card, so the card's connection is torn down first while the simulated
  // token still exists.
  SimulatedTokenOnReader sim;
  TokenCard card;
  Token(size_t reader, TokenProfile profile)
      : sim(test::RigReader(test::rig_readers::kSecureChannel, reader), profile) {}

  Bytes Id() const { return Bytes(card.tokenId.begin(), card.tokenId.end()); }
  // Runs fn on the simulated token's internal state, past the card interface, and hands back its
  // result by value.
  template <typename Fn>
  auto State(Fn&& fn) {
    return sim.token().WithState(std::forward<Fn>(fn));
  }
};

// Byte i is seed + 7 * i modulo 256: Pattern(20, 3) starts 3, 10, 17. Since 7 is odd the values
// repeat only after 256 bytes, so a 223-byte piece that is lost or swapped changes the result.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 7 * i);
  return b;
}

// Shorter input is padded with zeros and longer input cut, without an error, so callers check the
// size where it matters.
KeyRecordBytes ToRecord(const Bytes& b) {
  KeyRecordBytes r{};
  std::copy_n(b.begin(), std::min(b.size(), r.size()), r.begin());
  return r;
}

// The commands the token ran, leaving out the envelopes they came in.
std::vector<CommandRecord> InnerCommands(Token& t) {
  std::vector<CommandRecord> out;
  for (CommandRecord& r : t.sim.token().CommandLog())
    if (r.command.ins != kInsEnvelope) out.push_back(std::move(r));
  return out;
}

class ChannelRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::HaveRigReaders(test::rig_readers::kSecureChannel));
  }

  // An ASSERT in a helper leaves only that helper, so callers wrap these in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  static void Connect(Token& t) {
    ASSERT_NO_FATAL_FAILURE(test::InsertAndConnect(t.sim, t.card));
    ASSERT_EQ(t.card.SelectApplet(), kTokenOk) << t.sim.reader().name << " card " << t.card.card;
  }

  // Connected with its own channel open and its (empty, factory) PIN
  // verified, as a token session leaves a token for its key commands.
  static void ConnectWithChannel(Token& t) {
    ASSERT_NO_FATAL_FAILURE(Connect(t));
    // Opened before Verify, so the PIN already travels inside the channel.
    ASSERT_EQ(t.card.OpenSecureChannel(nullptr, 5), kTokenOk);
    const uint8_t emptyPin[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(t.card.Verify(kRefUserPin, emptyPin), kTokenOk);
    // Drops the set-up traffic; what the logs hold afterwards comes from the test itself.
    t.sim.token().ClearLog();
  }
};

// Opens the channel with the token's own key, then compares three views of each case: the plain
// reply the host gets, the command the token ran and the bytes on the wire. The later parts cover
// IVs, a second opening and a wrong key.
TEST_F(ChannelRig, OwnKeyCarriesEveryCommand) {
  Token t(1, TokenProfile{.serial = 0x11});
  TokenSim::AddTestCommands(t.sim.token());
  ASSERT_NO_FATAL_FAILURE(Connect(t));
  ASSERT_EQ(t.card.OpenSecureChannel(nullptr, 5), kTokenOk);
  ASSERT_EQ(t.card.channelMode, 1);
  const auto opening = InnerCommands(t);
  ASSERT_FALSE(opening.empty());
  EXPECT_EQ(opening.back().command.ins, kKeyRecord) << "the key record is read in clear";
  EXPECT_EQ(opening.back().command.data, (Bytes{0x62, 0x07, 0x80, 0x05, 0, 0, 0, 0, 0x07}));

  struct Case {
    const char* name;
    uint8_t ins, p1, p2;
    Bytes data;
    Bytes reply;
    TokenResult result;
  };
  const Case cases[] = {
      {"no data, short reply", kEcho, 0x00, 0x05, {}, {}, kTokenOk},
      {"small command", kEcho, 1, 2, Pattern(20, 3), Pattern(20, 3), kTokenOk},
      {"one full piece", kEcho, 1, 2, Pattern(223, 5), Pattern(223, 5), kTokenOk},
      {"two pieces", kEcho, 1, 2, Pattern(300, 9), Pattern(300, 9), kTokenOk},
      {"reply of several pieces", kEcho, 0x02, 0x00, {}, {}, kTokenOk},
      {"status word of the inner command", kStatus, 0x6A, 0x88, {}, {0xAA, 0xBB, 0xCC}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.sim.token().ClearLog();
    Bytes data = c.data;
    EXPECT_EQ(t.card.SendCommand(c.ins, c.p1, c.p2, data, 65536), c.result);
    Bytes expected = c.reply;
    // P1P2 is the number of counting bytes asked for: 00 05 gives 0 to 4, and 02 00 gives 512
    // bytes, which takes several GET RESPONSE rounds.
    if (c.ins == kEcho && c.data.empty())
      for (size_t i = 0; i < (size_t{c.p1} << 8 | c.p2); ++i) expected.push_back(static_cast<uint8_t>(i));
    EXPECT_EQ(data, expected) << "the host gets the plain reply";

    // The token ran exactly what the host sent.
    const auto inner = InnerCommands(t);
    // One record even for 300 bytes of data: the token joins chained envelopes before it runs what
    // is inside.
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0].command.ins, c.ins);
    EXPECT_EQ(inner[0].command.p1, c.p1);
    EXPECT_EQ(inner[0].command.p2, c.p2);
    EXPECT_EQ(inner[0].command.data, c.data);

    // On the wire only envelopes and GET RESPONSE, which asks for 16 bytes
    // more than the plain piece it brings.
    const auto wire = t.sim.token().WireLog();
    size_t envelopes = 0;
    for (const WireRecord& w : wire) {
      ASSERT_GE(w.command.size(), 5u);
      const uint8_t ins = w.command[1];
      ASSERT_TRUE(ins == kInsEnvelope || ins == kInsGetResponse) << int(ins);
      if (ins == kInsGetResponse) {
        EXPECT_EQ(w.command.size(), 5u);
        // A bare status word is passed over. Otherwise Le already counts the 16 extra bytes, and
        // the 2 added here are the status word.
        if (w.reply.size() > 2) {
          EXPECT_EQ(w.reply.size(), w.command[4] + 2u);
        }
        continue;
      }
      ++envelopes;
      // All but the last envelope carry the chaining bit. With 300 bytes, 1 * 223 is below 300,
      // giving 0x10, and 2 * 223 = 446 is not, giving 0x00; with exactly 223 the first is also the
      // last.
      EXPECT_EQ(w.command[0], envelopes * 223 < c.data.size() ? 0x10 : 0x00) << "chaining";
      EXPECT_EQ(w.command[4], w.command.size() - 5);
      EXPECT_EQ(w.command[5], 0x56);
    }
    // Rounds up: (300 + 222) / 223 = 2 and (223 + 222) / 223 = 1. Empty data gives 0, but one
    // envelope still has to carry the header.
    EXPECT_EQ(envelopes, std::max<size_t>(1, (c.data.size() + 222) / 223));

    if (c.data.size() == 223) {
      // 5 header + 223 data + 16 IV = 244 in a 247-byte record, 252 on the wire.
      auto it = std::find_if(wire.begin(), wire.end(),
                             [](const WireRecord& w) { return w.command[1] == kInsEnvelope; });
      ASSERT_NE(it, wire.end());
      EXPECT_EQ(it->command.size(), 252u);
      EXPECT_EQ(Bytes(it->command.begin(), it->command.begin() + 8),
                (Bytes{0x00, 0xE9, 0x00, 0x00, 0xF7, 0x56, 0x81, 0xF4}));
      EXPECT_TRUE(std::any_of(wire.begin(), wire.end(), [](const WireRecord& w) {
        return w.command == Bytes{0x00, 0xC0, 0x00, 0x00, 223 + 16};
      }));
    }
  }

  // Each command has an IV of its own: the same command twice looks different.
  t.sim.token().ClearLog();
  for (int i = 0; i < 2; ++i) {
    Bytes same = {9, 9, 9};
    ASSERT_EQ(t.card.SendCommand(kEcho, 0, 0, same, 65536), kTokenOk);
  }
  std::vector<Bytes> envelopes;
  for (const WireRecord& w : t.sim.token().WireLog())
    if (w.command[1] == kInsEnvelope) envelopes.push_back(w.command);
  ASSERT_EQ(envelopes.size(), 2u);
  EXPECT_NE(envelopes[0], envelopes[1]);

  // Opening again: nothing sent, the first key kept; naming a peer: 5.
  t.sim.token().ClearLog();
  EXPECT_EQ(t.card.OpenSecureChannel(nullptr, 5), kTokenOk);
  EXPECT_TRUE(t.sim.token().WireLog().empty());
  EXPECT_EQ(t.card.OpenSecureChannel(&t.card, 5), kTokenWrongData);
  Bytes data = {1, 2, 3};
  EXPECT_EQ(t.card.SendCommand(kEcho, 0, 0, data, 65536), kTokenOk);
  EXPECT_EQ(data, (Bytes{1, 2, 3}));

  // A wrong key: the channel opens, and the token no longer understands it.
  t.card.CloseSecureChannel();
  SecretBuffer wrong(32);
  ASSERT_EQ(t.card.OpenSecureChannel(nullptr, 5, &wrong), kTokenOk);
  data = {1, 2, 3};
  EXPECT_NE(t.card.SendCommand(kEcho, 0, 0, data, 65536), kTokenOk);
}

// Runs the target's channel through the Master, first on the factory channel and then on a key the
// Master has transferred, moves more keys across, and ends with the Master loading a key set the
// target built.
TEST_F(ChannelRig, PeerCarriesTheChannelAndTakesKeys) {
  Token master(2, TokenProfile{.role = 0x81, .serial = 0x21});
  Token target(3, TokenProfile{.serial = 0x22});
  ASSERT_NO_FATAL_FAILURE(ConnectWithChannel(master));
  ASSERT_NO_FATAL_FAILURE(Connect(target));
  const Bytes masterId = master.Id(), targetId = target.Id();
  const TokenId group{0x81, 0, 0, 0, 0x22};
  master.State([&](TokenState& s) {
    TokenSim::HoldKey(s, masterId, KeyModel::RandomKey());
    TokenSim::HoldKey(s, group, KeyModel::RandomKey());
  });

  // A channel through a Master for a token it does not know yet.
  EXPECT_EQ(target.card.OpenSecureChannel(&target.card, 4), kTokenWrongData) << "itself as peer";
  ASSERT_EQ(target.card.OpenSecureChannel(&master.card, 4), kTokenOk);
  ASSERT_EQ(target.card.channelMode, 2);
  // Sends one GetRandom through the channel and checks both tokens. The ASSERTs inside return from
  // the lambda only, so the test goes on after a failed exchange.
  auto exchange = [&](const char* stage) {
    SCOPED_TRACE(stage);
    master.sim.token().ClearLog();
    target.sim.token().ClearLog();
    Bytes random;
    ASSERT_EQ(target.card.GetRandom(random, 40), kTokenOk);
    EXPECT_EQ(random.size(), 40u);
    const auto inner = InnerCommands(target);
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0].command.ins, 0xE5);
    EXPECT_EQ(inner[0].command.p1, 40);
    // The Master wrapped the command and opened the reply.
    const auto peer = InnerCommands(master);
    ASSERT_EQ(peer.size(), 2u);
    EXPECT_EQ(peer[0].command.ins, kPeerWrapIns);
    // 57 holds the plain five-byte header of GetRandom: class 00, E5, P1 = 40, P2 = 0 and Le = 0.
    EXPECT_EQ(peer[0].command.data,
              (Bytes{0x57, 0x05, 0x00, 0xE5, 40, 0x00, 0x00}));
    EXPECT_EQ(peer[1].command.ins, kPeerWrapIns);
    EXPECT_EQ(peer[1].command.data[0], 0x56);
    EXPECT_EQ(peer[1].replyData.size(), 2u + 2 + 40) << "57 { 54 { 40 bytes } }";
  };
  exchange("factory channel");

  // Keys for the registered channel and the target's identity.
  KeyRecordBytes fetched;
  // The record starts with the Master's id; it is kept because the target's configuration needs it
  // as keyRecord2 below.
  ASSERT_EQ(master.card.GetGroupKey(*master.card.GetMasterId(), fetched, 1, 1), kTokenOk);
  EXPECT_TRUE(std::equal(masterId.begin(), masterId.end(), fetched.begin()));
  ASSERT_EQ(master.card.TransferKeyToPeer(target.card, kRelayedKeyId, 0, 1), kTokenOk);
  // Closed first, since opening an open channel does not switch its key.
  target.card.CloseSecureChannel();
  ASSERT_EQ(target.card.OpenSecureChannel(&master.card, 3), kTokenOk);
  exchange("registered channel");
  ASSERT_EQ(master.card.TransferKeyToPeer(target.card, target.card.tokenId, 1, 1), kTokenOk);
  ASSERT_EQ(master.card.TransferKeyToPeer(target.card, group, 1, 0), kTokenOk);
  EXPECT_EQ(master.card.TransferKeyToPeer(target.card, TokenId{0x81, 0, 0, 0, 0x7F}, 1, 0), 6)
      << "a key the Master does not hold";
  target.State([&](TokenState& s) {
    SecretBuffer key;
    EXPECT_TRUE(TokenSim::HeldKey(s, targetId, key));
    EXPECT_TRUE(TokenSim::HeldKey(s, group, key));
  });
  // The log was last cleared at the start of the registered exchange, so it covers that exchange
  // and the transfers after it, but not the opening itself.
  for (const WireRecord& w : target.sim.token().WireLog())
    EXPECT_NE(w.command[1], kKeyRecord) << "key stores travel in envelopes";

  // The target now owns key sets its Master opens through the chain.
  TokenConfig config;
  // BuildKeySet copies this record into the key set, and it gives the Master its way in without a
  // group.
  config.keyRecord2 = fetched;
  target.State([&](TokenState& s) { s.values["do.5fc506"] = EncodeTokenConfig(config); });
  KeySet keySet{};
  ASSERT_EQ(target.card.BuildKeySet(keySet, nullptr, 1), kTokenOk);
  EXPECT_EQ(master.card.LoadKeySet(keySet), kTokenOk);
}

// Replies that do not parse give 1 (5 for an unusable plain block), and no
// reader goes past the reply.
TEST_F(ChannelRig, MalformedRepliesAreRefused) {
  Token t(1, TokenProfile{.serial = 0x31});
  ASSERT_NO_FATAL_FAILURE(Connect(t));
  // A second connection to the same reader, which must be shared, acts as the peer; one simulated
  // token then answers for both sides.
  TokenCard peer;
  ASSERT_EQ(peer.ConnectReader(TokenSim::PcscReaderIndex(t.sim.reader().name), false), kTokenOk);
  ASSERT_EQ(peer.SelectApplet(), kTokenOk);
  t.card.peer = &peer;

  const std::array<uint8_t, 16> iv{};
  // The cases refer to these functions by reference, so each is a named object that outlives the
  // table.
  const std::function<TokenResult(TokenCard&)> getKey = [](TokenCard& c) {
    KeyRecordBytes r, second;
    return c.GetGroupKey(TokenId{1, 0, 0, 0, 1}, r, 0, 0, &second);
  };
  const std::function<TokenResult(TokenCard&)> wrapKey = [](TokenCard& c) {
    WrappedKey out;
    const Bytes in(32, 0x11);
    return c.WrapKey(out, in);
  };
  const std::function<TokenResult(TokenCard&)> cipher = [&](TokenCard& c) {
    uint8_t buffer[2] = {1, 2};
    return c.KeySetCipher(true, buffer, buffer, 2, &iv, nullptr);
  };
  const std::function<TokenResult(TokenCard&)> peerWrap = [](TokenCard& c) {
    Bytes block = {0x00, 0xCA, 0x00, 0x00, 0x00};
    return c.PeerWrap(true, block);
  };
  const std::function<TokenResult(TokenCard&)> transfer = [&](TokenCard& c) {
    return c.TransferKeyToPeer(peer, kRelayedKeyId, 0, 1);
  };
  const std::function<TokenResult(TokenCard&)> unwrapThroughPeer = [](TokenCard& c) {
    // Mode 2 sends the unwrapping to the peer. It goes back to 0 afterwards so that the other
    // cases talk to the token without a channel.
    c.channelMode = 2;
    Bytes reply(16 + 4, 0x33);
    reply.insert(reply.end(), {0x90, 0x00});
    const TokenResult r = c.UnwrapResponse(reply);
    c.channelMode = 0;
    return r;
  };
  const Bytes wrapped48(48, 0x44);
  // The outer length is right: 0x63 = 99 = (2 + 48) + (2 + 47). Only the second record is one byte
  // short of 48, so a reader that checks just the container would miss it.
  Bytes withSecond = {0x62, 0x63, 0x81, 0x30};
  withSecond.insert(withSecond.end(), wrapped48.begin(), wrapped48.end());
  withSecond.insert(withSecond.end(), {0x82, 0x2F});
  withSecond.insert(withSecond.end(), wrapped48.begin(), wrapped48.end() - 1);

  struct Case {
    const char* name;
    uint8_t ins;
    Bytes reply;
    const std::function<TokenResult(TokenCard&)>& run;
    TokenResult result;
  };
  // Some replies are wrong about their length, as 62 82 01 00 announces 256 bytes with two
  // present; others are well formed but unsuitable, as tag 82 where the cipher expects 83.
  const Case cases[] = {
      {"key record: no reply data", kKeyRecord, {}, getKey, kTokenStatusWord},
      {"key record: other container", kKeyRecord, {0x63, 0x02, 0x81, 0x00}, getKey, kTokenStatusWord},
      {"key record: short key", kKeyRecord, {0x62, 0x03, 0x81, 0x01, 0x00}, getKey, kTokenStatusWord},
      {"key record: length past the end", kKeyRecord, {0x62, 0x82, 0x01, 0x00, 0x81, 0x30}, getKey,
       kTokenStatusWord},
      {"key record: second record cut short", kKeyRecord, withSecond, getKey, kTokenStatusWord},
      {"wrap: child past the end", kWrap, {0x63, 0x02, 0x81, 0x30}, wrapKey, kTokenStatusWord},
      {"cipher: wrong length", kCipher, {0x64, 0x03, 0x83, 0x01, 0x00}, cipher, kTokenStatusWord},
      {"cipher: plain tag back", kCipher, {0x64, 0x04, 0x82, 0x02, 0x01, 0x02}, cipher,
       kTokenStatusWord},
      {"peer wrap: other tag", kPeerWrapIns, {0x58, 0x01, 0x00}, peerWrap, kTokenStatusWord},
      {"peer wrap: length past the end", kPeerWrapIns, {0x56, 0x82, 0xFF, 0xFF, 0x00}, peerWrap,
       kTokenStatusWord},
      {"transfer: no 58 record", kTransfer, {0x57, 0x01, 0x00}, transfer, kTokenStatusWord},
      {"peer unwrap: empty block", kPeerWrapIns, {0x57, 0x00}, unwrapThroughPeer, kTokenWrongData},
      {"peer unwrap: block too long", kPeerWrapIns, [] {
         // 0x011F = 287 matches the bytes that follow, so the block is refused for its size and
         // not for a bad length field.
         Bytes b = {0x57, 0x82, 0x01, 0x1F};
         b.resize(4 + 287, 0x55);
         return b;
       }(), unwrapThroughPeer, kTokenWrongData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes reply = c.reply;
    // Swaps the token's handler for this instruction for one that returns the canned reply with
    // status OK, so the refusal has to come from the host's parsing.
    t.sim.token().SetCommand(c.ins, TokenSim::kNeedsApplet,
                             [reply](TokenSim::CommandContext&, const TokenSim::Command&) {
                               return TokenSim::Reply{reply, TokenSim::sw::kOk, {}, 0};
                             });
    EXPECT_EQ(c.run(t.card), c.result);
  }
}

class KeySetRig : public ChannelRig {};

// Sets up five tokens with known key relations, then checks which key sets can be built, what they
// contain, which tokens can load them and that data sealed by one token opens on another.
TEST_F(KeySetRig, BuildListLoadAndCipher) {
  Token grand(1, TokenProfile{.role = 0x82, .serial = 0x41});
  Token master(2, TokenProfile{.role = 0x81, .serial = 0x42});
  Token user(3, TokenProfile{.serial = 0x43});
  Token foreign(4, TokenProfile{.serial = 0x44});
  Token stranger(5, TokenProfile{.serial = 0x45});
  for (Token* t : {&grand, &master, &user, &foreign, &stranger})
    ASSERT_NO_FATAL_FAILURE(ConnectWithChannel(*t));

  // Keys as a GrandMaster -> Master -> user registration leaves them; the
  // user holds 32 groups, the foreign token (another Master's) group 5.
  const Bytes grandId = grand.Id(), masterId = master.Id(), userId = user.Id();
  grand.State([&](TokenState& s) { TokenSim::HoldKey(s, grandId, KeyModel::RandomKey()); });
  Bytes masterRecord, userRecord;
  grand.State([&](TokenState& g) {
    master.State([&](TokenState& m) { masterRecord = TokenSim::RegisterKeys(g, grandId, m, masterId); });
  });
  master.State([&](TokenState& m) {
    user.State([&](TokenState& u) { userRecord = TokenSim::RegisterKeys(m, masterId, u, userId); });
  });
  // Checked before ToRecord, which would silently pad a short record with zeros.
  ASSERT_EQ(masterRecord.size(), kKeyRecordSize);
  ASSERT_EQ(userRecord.size(), kKeyRecordSize);
  std::vector<TokenId> groups;
  // One more than the 32 a key set takes. The user gets the keys of all 33, so the later refusal
  // with 8 is about the number and not about a missing key.
  for (uint8_t i = 1; i <= 33; ++i) groups.push_back(TokenId{0x81, 0, 0, 0x42, i});
  user.State([&](TokenState& s) {
    for (const TokenId& g : groups) TokenSim::HoldKey(s, g, KeyModel::RandomKey());
    TokenConfig config;
    // Record 2 is the lower link, the user's under the Master; record 1 is the upper one, the
    // Master's under the GrandMaster. The Master needs the first of them, the GrandMaster both.
    config.keyRecord2 = ToRecord(userRecord);
    config.keyRecord1 = ToRecord(masterRecord);
    s.values["do.5fc506"] = EncodeTokenConfig(config);
  });
  // Index 4 is group 5. The foreign token gets the user's own key for it, since a fresh random key
  // would not open the group record.
  SecretBuffer groupFive;
  user.State([&](TokenState& s) { TokenSim::HeldKey(s, groups[4], groupFive); });
  foreign.State([&](TokenState& s) { TokenSim::HoldKey(s, groups[4], groupFive); });

  // Building: no groups, all 32, one too many, one the token cannot give.
  KeySet none{}, full{}, refused{};
  ASSERT_EQ(user.card.BuildKeySet(none, nullptr, 1), kTokenOk);
  const std::vector<TokenId> first32(groups.begin(), groups.begin() + 32);
  ASSERT_EQ(user.card.BuildKeySet(full, &first32, 1), kTokenOk);
  EXPECT_EQ(user.card.BuildKeySet(refused, &groups, 1), 8);
  const std::vector<TokenId> unknown = {groups[0], TokenId{0x81, 0, 0, 0x99, 1}};
  EXPECT_EQ(user.card.BuildKeySet(refused, &unknown, 1), 6);

  for (const KeySet* ks : {&none, &full}) {
    EXPECT_EQ(Bytes(ks->begin(), ks->begin() + 4), (Bytes{0x02, 0xA0, 0x88, 0x00}));
    EXPECT_TRUE(std::equal(userId.begin(), userId.end(), ks->begin() + kKeySetOwnerOffset));
    EXPECT_TRUE(std::equal(userRecord.begin(), userRecord.end(), ks->begin() + kKeySetConfigRecord2Offset));
    EXPECT_TRUE(std::equal(masterRecord.begin(), masterRecord.end(), ks->begin() + kKeySetConfigRecord1Offset));
    EXPECT_TRUE(std::all_of(ks->begin() + 1891, ks->end(), [](uint8_t b) { return b == 0; }));
  }
  EXPECT_NE(Bytes(none.begin() + 4, none.begin() + 36), Bytes(32, 0)) << "random secret";
  std::vector<TokenId> listed;
  TokenId owner{};
  EXPECT_EQ(ListKeySetGroups(none, listed, &owner), kTokenOk);
  EXPECT_TRUE(listed.empty());
  EXPECT_TRUE(std::equal(userId.begin(), userId.end(), owner.begin()));
  EXPECT_EQ(ListKeySetGroups(full, listed), kTokenOk);
  EXPECT_EQ(listed, first32);

  KeySet version3 = full;
  version3[0] = 0x03;
  EXPECT_EQ(ListKeySetGroups(version3, listed), kTokenBadKeySetMagic);
  EXPECT_EQ(user.card.LoadKeySet(version3), 6);

  // Loading: the owner itself, a foreign token through a group record, the
  // Master and the GrandMaster through the chain; a stranger cannot.
  struct Load {
    const char* name;
    Token& token;
    const KeySet& keySet;
    TokenResult result;
  };
  // The foreign token succeeds or fails on group 5 alone: full lists it, none does not. The Master
  // and the GrandMaster use none, so group records cannot be what lets them in.
  const Load loads[] = {
      {"owner", user, full, kTokenOk},
      {"foreign token through group 5", foreign, full, kTokenOk},
      {"foreign token without its group", foreign, none, 6},
      {"Master through the lower record", master, none, kTokenOk},
      {"GrandMaster through both records", grand, none, kTokenOk},
      {"stranger", stranger, none, 6},
  };
  for (const Load& l : loads) {
    SCOPED_TRACE(l.name);
    EXPECT_EQ(l.token.card.LoadKeySet(l.keySet), l.result);
  }

  // The cipher keeps every length and runs on over its 1920-byte pieces.
  const Bytes plain = Pattern(4000, 0x21);
  const std::array<uint8_t, 16> iv = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  SecretBuffer parameter(32);
  std::fill_n(parameter.data(), 32, 0x5A);
  ASSERT_EQ(user.card.LoadKeySet(full), kTokenOk);
  Bytes sealed = plain;
  ASSERT_EQ(user.card.KeySetCipher(true, sealed.data(), sealed.data(), 4000, &iv, &parameter), kTokenOk);
  Bytes expected(plain.size());
  // Recomputes the result in one run from counter offset 0, with the key the token holds after
  // LoadKeySet. A counter restarted at a piece border would differ from byte 1920 on.
  user.State([&](TokenState& s) {
    SecretBuffer key;
    ASSERT_TRUE(TokenSim::SessionKey(s, TokenSim::kKeySetKey, key));
    KeyModel::CtrCrypt(KeyModel::KeySetCipherKey(key, parameter.span()), iv, 0, plain, expected.data());
  });
  EXPECT_EQ(sealed, expected);
  // Each reply has two nested headers: 1920 needs a tag and three length bytes, so 4 + 4, while
  // 160 fits a tag and two, so 3 + 3.
  std::vector<size_t> pieces;
  for (const CommandRecord& r : user.sim.token().CommandLog())
    if (r.command.ins == kCipher) pieces.push_back(r.replyData.size());
  EXPECT_EQ(pieces, (std::vector<size_t>{1920 + 4 + 4, 1920 + 4 + 4, 160 + 3 + 3}));

  ASSERT_EQ(foreign.card.LoadKeySet(full), kTokenOk);
  Bytes opened(plain.size());
  ASSERT_EQ(foreign.card.KeySetCipher(false, sealed.data(), opened.data(), 4000, &iv, &parameter), kTokenOk);
  EXPECT_EQ(opened, plain);

  // A key set made for the loaded key (owner P2 0) opens what the first did.
  ASSERT_EQ(user.card.LoadKeySet(none), kTokenOk);
  Bytes small = Pattern(32, 0x77);
  ASSERT_EQ(user.card.KeySetCipher(true, small.data(), small.data(), 32, nullptr, nullptr), kTokenOk);
  KeySet shared{};
  const std::vector<TokenId> fifth = {groups[4]};
  ASSERT_EQ(user.card.LoadKeySet(none), kTokenOk);
  ASSERT_EQ(user.card.BuildKeySet(shared, &fifth, 0), kTokenOk);
  ASSERT_EQ(foreign.card.LoadKeySet(shared), kTokenOk);
  ASSERT_EQ(foreign.card.KeySetCipher(false, small.data(), small.data(), 32, nullptr, nullptr), kTokenOk);
  EXPECT_EQ(small, Pattern(32, 0x77));
}

}  // namespace
}  // namespace Norvane
