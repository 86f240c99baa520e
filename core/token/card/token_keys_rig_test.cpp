// Key sets on the token session and the association exchange, on simulated
// tokens in the rig's readers; the server's side of the exchange comes from
// the key model.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <string>

#include "core/token/session/token_session_test_support.h"
#include "platform/settings.h"
#include "testing/key-model/association.h"
#include "testing/token-sim/ber.h"
#include "testing/token-sim/key_store.h"

namespace Norvane {
namespace {

using test::Bytes;
using test::Commands;
using test::SetObject;
using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenProfile;
using TokenSim::TokenState;

constexpr auto& kReaders = test::rig_readers::kTokenKeys;
// The tests pick commands out of the simulated token's log by these instruction bytes, and
// EachFailingStepGivesItsResult also swaps in handlers for three of them.
constexpr uint8_t kKeyRecordIns = 0xE6, kWrapIns = 0xE7, kCipherIns = 0xE8, kRandomIns = 0xE5,
                  kAuthenticateIns = 0x87;
constexpr uint32_t kTagMasterIdObject = 0x5FC501;
// Results the tests compare by number. Two of them answer a status word from the token in the
// failing-step table: 0x6A80 comes back as kWrongData and 0x6A84 as kNoMemory.
constexpr TokenResult kWrongData = 5, kNotFound = 6, kNoMemory = 8, kAssociationFailed = 14;
constexpr uint16_t kSecurityStatusWord = 0x6982;
constexpr char kHolderPin[] = "2580";

using test::IdOf;

// 13 * i alone would repeat every 256 bytes, so i >> 8 shifts each page by one: with seed 3, byte
// 0 is 3 and byte 256 is 4. A chunk read from or written to the wrong place therefore shows up in
// a comparison.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 13 * i + (i >> 8));
  return b;
}

// The children of a TLV container at the start of data: tag -> value.
std::map<uint8_t, Bytes> Children(std::span<const uint8_t> data, uint8_t container) {
  std::map<uint8_t, Bytes> out;
  size_t pos = 0;
  TokenSim::Tlv outer;
  // A first element that cannot be read or has another tag gives an empty map. Bytes after the
  // container are ignored, so a zero-padded block can be passed whole.
  if (!TokenSim::ReadTlv(data, pos, outer) || outer.tag != container) return out;
  // The loop has no step of its own: ReadTlv moves at past each child. An unreadable child ends
  // the walk, and the children before it are kept.
  for (size_t at = 0; at < outer.value.size();) {
    TokenSim::Tlv child;
    if (!TokenSim::ReadTlv(outer.value, at, child)) break;
    // If a tag occurs twice, the first value stays, since try_emplace does not overwrite.
    out.try_emplace(child.tag, child.value.begin(), child.value.end());
  }
  return out;
}

// Fits b to exactly N bytes: a longer input is cut off, a shorter one is followed by zeros. This
// turns the key model's variable-length messages into the fixed blocks the session takes.
template <size_t N>
std::array<uint8_t, N> Block(const Bytes& b) {
  std::array<uint8_t, N> out{};
  std::copy_n(b.begin(), std::min(b.size(), N), out.begin());
  return out;
}

// A simulated token in one of this file's readers, with an NrUsbToken bound
// to it; it holds its identity key under its master id.
struct BoundToken {
  SimulatedTokenOnReader sim;
  NrUsbToken token;
  // Must stay declared before masterId, whose initialiser reads it when no master is given.
  TokenId id;
  TokenId masterId;

  BoundToken(int reader, TokenProfile profile, const TokenId* master = nullptr)
      : sim(test::RigReader(kReaders, reader), profile), id(IdOf(profile)),
        masterId(master != nullptr ? *master : id) {
    sim.token().WithState([&](TokenState& s) {
      // Written only for a token whose master id differs from its own id; otherwise the object is
      // left unset and masterId equals id.
      if (master != nullptr) SetObject(s, kTagMasterIdObject, Bytes(master->begin(), master->end()));
      TokenSim::HoldKey(s, masterId, KeyModel::RandomKey());
    });
  }

  // Puts the token into a group. Tokens share a group only if they are given the same key for it,
  // as a and b are with k2. Works before Bind, because it changes the simulated state directly.
  void Hold(const TokenId& group, const SecretBuffer& key) {
    sim.token().WithState([&](TokenState& s) { TokenSim::HoldKey(s, group, key); });
  }
};

class TokenKeysRig : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the rig's readers the tests fail here; they are not skipped.
    ASSERT_TRUE(test::HaveRigReaders(kReaders));
  }

  // Binds the token and, but for a server token (whose session verifies
  // its built-in PIN), verifies the holder's PIN, which the key commands
  // need; the session caches it.
  static void Bind(BoundToken& t) {
    // A failed ASSERT leaves only this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    std::string error;
    ASSERT_TRUE(t.sim.Insert(&error)) << error;
    ASSERT_EQ(t.token.SelectToken(t.id), kTokenOk);
    // The first byte of the id tells a server token, 0x80, from the others.
    if (t.id[0] != 0x80) {
      // The reference on the token has to be set before VerifyPin, which is then given the same
      // PIN.
      t.sim.token().WithState([](TokenState& s) { test::SetReference(s, kRefUserPin, test::Secret(kHolderPin)); });
      ASSERT_EQ(t.token.VerifyPin(test::Secret(kHolderPin)), kTokenOk);
    }
    // Drops the commands of selection and PIN check, so that a test's log starts with its own
    // calls.
    t.sim.token().ClearLog();
  }
};

class KeySetSessionRig : public TokenKeysRig {};

TEST_F(KeySetSessionRig, CipherRunsInChunksAndRoundTrips) {
  BoundToken a(0, TokenProfile{.serial = 0x4B530001});
  ASSERT_NO_FATAL_FAILURE(Bind(a));
  KeySet keySet{};
  ASSERT_EQ(a.token.CreateKeySet(keySet, nullptr), kTokenOk);
  // No master id was given to this token, so the owner field must hold its own id.
  EXPECT_TRUE(std::equal(a.id.begin(), a.id.end(), keySet.begin() + kKeySetOwnerOffset));

  const Bytes plain = Pattern(4000, 3);
  std::array<uint8_t, 16> iv{};
  std::iota(iv.begin(), iv.end(), uint8_t{1});
  SecretBuffer parameter(32);
  std::fill_n(parameter.data(), parameter.size(), uint8_t{0x5A});

  // Leaves only the cipher call's commands in the log, without those of CreateKeySet.
  a.sim.token().ClearLog();
  Bytes cipher(plain.size());
  ASSERT_EQ(a.token.CipherWithKeySet(keySet, true, plain.data(), cipher.data(), 4000, &iv, &parameter),
            kTokenOk);
  EXPECT_NE(cipher, plain);
  const auto commands = Commands(a.sim, kCipherIns);
  // Fatal on a mismatch, because the loop below indexes three commands.
  ASSERT_EQ(commands.size(), 3u);
  // 4000 bytes split at 1920: two full chunks make 3840 and 160 remain. All three sizes are
  // multiples of 16.
  const size_t chunks[] = {1920, 1920, 160};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto c = Children(commands[i].command.data, 0x64);
    // Later chunks send data alone, so they depend on what the first one left on the token;
    // another cipher command in between would have to start anew.
    EXPECT_EQ(c.contains(0x81), i == 0) << "only the first carries the IV";
    EXPECT_EQ(c.contains(0x80), i == 0) << "and the parameter";
    if (i == 0) {
      EXPECT_EQ(c.at(0x81), Bytes(iv.begin(), iv.end()));
      EXPECT_EQ(c.at(0x80), Bytes(parameter.data(), parameter.data() + parameter.size()));
    }
    ASSERT_TRUE(c.contains(0x82));
    EXPECT_EQ(c.at(0x82).size(), chunks[i]);
  }

  // Back again, in place.
  Bytes buffer = cipher;
  // Source and destination are the same buffer, so writing one chunk's result must not disturb
  // input that is still to be sent.
  ASSERT_EQ(a.token.CipherWithKeySet(keySet, false, buffer.data(), buffer.data(), 4000, &iv, &parameter),
            kTokenOk);
  EXPECT_EQ(buffer, plain);

  // Another version passes the magic test and is refused by the load.
  KeySet version3 = keySet;
  version3[0] = 0x03;
  // The result is kNotFound and not kTokenBadKeySetMagic: byte 0 is outside the local magic test,
  // and the refusal comes only when the set is loaded.
  EXPECT_EQ(a.token.CipherWithKeySet(version3, false, buffer.data(), buffer.data(), 16, nullptr, nullptr),
            kNotFound);
}

TEST_F(KeySetSessionRig, UpdatingGroupsKeepsWhatItMust) {
  const TokenId master{0x81, 0x4B, 0x53, 0x00, 0x99};
  BoundToken a(0, TokenProfile{.serial = 0x4B530002});
  // Its own id and its master id differ here, which lets the takeover below show which of the two
  // becomes the owner.
  BoundToken b(1, TokenProfile{.serial = 0x4B530003}, &master);
  const TokenId g1{0x81, 0x4B, 0x53, 0x00, 0x01}, g2{0x81, 0x4B, 0x53, 0x00, 0x02};
  const SecretBuffer k1 = KeyModel::RandomKey(), k2 = KeyModel::RandomKey();
  // a is in both groups and b only in g2. With the shared k2, b can open a key set as soon as g2
  // is listed in it, and not before.
  a.Hold(g1, k1);
  a.Hold(g2, k2);
  b.Hold(g2, k2);
  ASSERT_NO_FATAL_FAILURE(Bind(a));
  ASSERT_NO_FATAL_FAILURE(Bind(b));

  KeySet original{};
  const std::vector<TokenId> first = {g1};
  ASSERT_EQ(a.token.CreateKeySet(original, &first), kTokenOk);
  const std::array<uint8_t, 16> iv{9};
  const Bytes plain = Pattern(48, 7);
  Bytes cipher(plain.size()), opened(plain.size());
  ASSERT_EQ(a.token.CipherWithKeySet(original, true, plain.data(), cipher.data(), 48, &iv, nullptr),
            kTokenOk);
  EXPECT_EQ(b.token.CipherWithKeySet(original, false, cipher.data(), opened.data(), 48, &iv, nullptr),
            kNotFound)
      << "b is in none of its groups";
  KeySet refused{};
  // Updating needs a token that can open the original set. b cannot, so it cannot add itself to a
  // set by naming its own group.
  EXPECT_EQ(b.token.UpdateKeySetGroups(original, refused, {g2}, false), kNotFound);

  // The owner adds g2: only the group records change.
  KeySet widened{};
  // The list replaces the old groups and does not add to them, so g1 must be named again to stay.
  // The takeover below names g2 alone and thereby drops g1.
  ASSERT_EQ(a.token.UpdateKeySetGroups(original, widened, {g1, g2}, false), kTokenOk);
  // Everything before the group records stays byte for byte the same.
  EXPECT_TRUE(std::equal(original.begin(), original.begin() + kKeySetGroupsOffset, widened.begin()));
  std::vector<TokenId> groups;
  ASSERT_EQ(ListKeySetGroups(widened, groups), kTokenOk);
  EXPECT_EQ(groups, (std::vector<TokenId>{g1, g2}));
  ASSERT_EQ(b.token.CipherWithKeySet(widened, false, cipher.data(), opened.data(), 48, &iv, nullptr),
            kTokenOk);
  EXPECT_EQ(opened, plain) << "the same key, now also for g2";

  // b takes it over in place: its Master group owns it, the secret stays.
  KeySet taken = widened;
  // Input and output are one object here. The last argument, true, moves ownership to the calling
  // token's master id; with false above, the owner stayed.
  ASSERT_EQ(b.token.UpdateKeySetGroups(taken, taken, {g2}, true), kTokenOk);
  TokenId owner{};
  ASSERT_EQ(ListKeySetGroups(taken, groups, &owner), kTokenOk);
  EXPECT_EQ(owner, master);
  EXPECT_EQ(groups, (std::vector<TokenId>{g2}));
  EXPECT_TRUE(std::equal(original.begin() + kKeySetSecretOffset,
                         original.begin() + kKeySetSecretOffset + kKeySetSecretSize,
                         taken.begin() + kKeySetSecretOffset));
  // opened still holds the plain text from the previous decryption, so without this the comparison
  // below would pass even if nothing were written.
  std::fill(opened.begin(), opened.end(), uint8_t{0});
  ASSERT_EQ(b.token.CipherWithKeySet(taken, false, cipher.data(), opened.data(), 48, &iv, nullptr),
            kTokenOk);
  EXPECT_EQ(opened, plain);
}

TEST_F(KeySetSessionRig, GroupKeyBlobOpensOnTheServer) {
  const TokenId held{0x81, 0x4B, 0x53, 0x00, 0x11}, unknown{0x81, 0x4B, 0x53, 0x00, 0x12};
  struct {
    const char* name;
    uint8_t role;
    const TokenId* group;
    // The server token is refused with result 4 when a group is named, even though the loop gives
    // it that group's key; its refusal differs from the kNotFound of a token that lacks the group.
    TokenResult result;
  } cases[] = {
      {"Master group", 0x01, nullptr, kTokenOk},
      {"a group it holds", 0x01, &held, kTokenOk},
      {"a group it does not hold", 0x01, &unknown, kNotFound},
      {"server token, Master group", 0x80, nullptr, kTokenOk},
      {"server token, a group", 0x80, &held, 4},
  };
  SecretBuffer serverPin;
  ASSERT_EQ(settings::ReadBytes("token.server_token_pin", 8, serverPin), 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoundToken t(0, TokenProfile{.role = c.role, .serial = 0x4B530010});
    t.Hold(held, KeyModel::RandomKey());
    // Has to be in place before Bind, where a server token's session verifies its built-in PIN
    // against this reference. The other roles get it too, but do not depend on it.
    t.sim.token().WithState([&](TokenState& s) { test::SetReference(s, 0x80, serverPin); });
    ASSERT_NO_FATAL_FAILURE(Bind(t));

    GroupKeyBlob blob;
    // A fill other than zero makes the tail check below prove that the export itself cleared the
    // unused bytes.
    blob.fill(0xEE);
    ASSERT_EQ(t.token.ExportGroupKeyBlob(blob, c.group), c.result);
    if (c.result != kTokenOk) continue;
    // Tag 0x64 with a long-form length: 0x81 announces one length byte, 0xA0, which is 160. Header
    // and content make 3 + 160 = 163 bytes, so the padding starts at offset 163.
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 3), (Bytes{0x64, 0x81, 0xA0}));
    EXPECT_TRUE(std::all_of(blob.begin() + 163, blob.end(), [](uint8_t v) { return v == 0; }));
    const auto children = Children(blob, 0x64);
    ASSERT_EQ(children.size(), 3u);
    // With no group given, the export uses the Master group, which for these tokens is their own
    // id.
    const TokenId& group = c.group != nullptr ? *c.group : t.id;
    EXPECT_TRUE(std::equal(group.begin(), group.end(), children.at(0x08).begin()));
    EXPECT_EQ(Bytes(children.at(0x09).begin(), children.at(0x09).begin() + 5), (Bytes{0, 0, 0, 0, 8}));
    KeyModel::AssociationServer server;
    // Opening the blob is the real check of its sealed content, and Register relies on the same
    // step to give the server its keys.
    EXPECT_TRUE(KeyModel::OpenGroupKeyBlob(blob, server));
  }
}

// The token and the server side of one association.
struct Association {
  BoundToken t;
  KeyModel::AssociationServer server;
  explicit Association(uint32_t serial) : t(0, TokenProfile{.serial = serial}) {}

  // Works only after Register has filled server from the token's blob. The server keeps its side
  // of the exchange between this call and ConfirmAssociation, so both must use the same object.
  AssociationBlock Request() { return Block<kAssociationBlockSize>(KeyModel::MakeAssociationRequest(server)); }
};

class AssociationRig : public TokenKeysRig {
 protected:
  // Sets up what an exchange presupposes: the token is bound and the server has opened its Master
  // group's blob. The log is cleared last, so command counts begin with CreateAssociation.
  static void Register(Association& a) {
    ASSERT_NO_FATAL_FAILURE(Bind(a.t));
    GroupKeyBlob blob;
    ASSERT_EQ(a.t.token.ExportGroupKeyBlob(blob, nullptr), kTokenOk);
    ASSERT_TRUE(KeyModel::OpenGroupKeyBlob(blob, a.server));
    a.t.sim.token().ClearLog();
  }

  // Looks into the session's private state. The pointer is null on a token that was never bound,
  // so the tests call this only after CreateAssociation on a bound one.
  static AssociationRecord& Record(NrUsbToken& token) {
    return *NrUsbTokenAccess::Impl(token).association;
  }
};

TEST_F(AssociationRig, ExchangeGivesBothSidesTheKeys) {
  Association a(0x4B530020);
  ASSERT_NO_FATAL_FAILURE(Register(a));
  SecretBuffer first, second;
  AssociationBlock block{};
  // Having no request at all gives kWrongData; once a request was taken, a confirmation that
  // cannot be used gives kAssociationFailed.
  EXPECT_EQ(a.t.token.RestoreAssociation(block, &first, &second), kWrongData) << "no request yet";

  // Request and reply share the block.
  block = a.Request();
  AssociationValue value{}, original{};
  std::iota(original.begin(), original.end(), uint8_t{0x30});
  // value is enciphered in place, so original keeps the plain bytes for the comparison.
  value = original;
  ASSERT_EQ(a.t.token.CreateAssociation(block, block, &value), kTokenOk);
  EXPECT_EQ(Record(a.t.token).state, AssociationRecord::kReplyMade);
  EXPECT_EQ(Record(a.t.token).tokenId, a.t.id);
  EXPECT_EQ(Record(a.t.token).masterId, a.t.masterId);

  // The server reads the wrap value: a changed one does not check.
  Bytes confirmation;
  AssociationBlock tampered = block;
  tampered[80] ^= 0x01;  // inside 06
  EXPECT_FALSE(KeyModel::ConfirmAssociation(a.server, tampered, confirmation));
  // The server sees the changed copy first, so this also shows that its refusal does not spoil the
  // exchange for the genuine reply.
  ASSERT_TRUE(KeyModel::ConfirmAssociation(a.server, block, confirmation));
  KeyModel::Block opened{};
  ASSERT_TRUE(KeyModel::OpenAssociationBlock(a.server, value, opened));
  EXPECT_EQ(opened, original) << "the block was enciphered under the exchange's key";
  EXPECT_NE(value, original);

  ASSERT_EQ(a.t.token.RestoreAssociation(Block<kAssociationBlockSize>(confirmation), &first, &second),
            kTokenOk);
  ASSERT_EQ(first.size(), kAssociationKeySize);
  ASSERT_EQ(second.size(), kAssociationKeySize);
  // The order is crossed between the two sides: the token's first key is the server's second, and
  // the token's second is the server's first.
  EXPECT_TRUE(first.Equals(a.server.secondKey.span()));
  EXPECT_TRUE(second.Equals(a.server.firstKey.span()));
  EXPECT_EQ(Record(a.t.token).state, AssociationRecord::kConfirmed);
  EXPECT_EQ(a.t.token.RestoreAssociation(Block<kAssociationBlockSize>(confirmation), nullptr, nullptr),
            kAssociationFailed)
      << "a confirmation counts once";

  // A new request starts afresh, here without a block.
  block = a.Request();
  ASSERT_EQ(a.t.token.CreateAssociation(block, block, nullptr), kTokenOk);
  ASSERT_TRUE(KeyModel::ConfirmAssociation(a.server, block, confirmation));
  // Either key may be left out by passing null; the confirmation is checked all the same.
  EXPECT_EQ(a.t.token.RestoreAssociation(Block<kAssociationBlockSize>(confirmation), &first, nullptr),
            kTokenOk);
  EXPECT_TRUE(first.Equals(a.server.secondKey.span()));
}

TEST_F(AssociationRig, ConfirmationMustCarryTheProof) {
  Association a(0x4B530021);
  ASSERT_NO_FATAL_FAILURE(Register(a));
  AssociationBlock block = a.Request();
  ASSERT_EQ(a.t.token.CreateAssociation(block, block, nullptr), kTokenOk);
  Bytes confirmation;
  ASSERT_TRUE(KeyModel::ConfirmAssociation(a.server, block, confirmation));
  // Container 0x63 holds 0x22 = 34 bytes: the two-byte header of 07 and a proof of 0x20 = 32
  // bytes. The proof thus fills offsets 4 to 35, and the changes below count on this layout.
  ASSERT_EQ(Bytes(confirmation.begin(), confirmation.begin() + 4), (Bytes{0x63, 0x22, 0x07, 0x20}));

  struct {
    const char* name;
    // To shorten the proof, both lengths drop by one, 34 to 33 and 32 to 31. The encoding stays
    // well formed, so only the proof's size can be the reason for refusal.
    std::function<void(Bytes&)> change;
  } wrong[] = {
      {"one byte of the proof", [](Bytes& c) { c[4 + 31] ^= 0x80; }},
      {"proof one byte short", [](Bytes& c) { c[1] = 0x21, c[3] = 0x1F; }},
      {"another container", [](Bytes& c) { c[0] = 0x62; }},
      {"empty block", [](Bytes& c) { std::fill(c.begin(), c.end(), uint8_t{0}); }},
  };
  // One exchange serves all the cases, because a refused confirmation leaves the reply waiting.
  // The genuine one after the loop must then still be accepted.
  for (const auto& w : wrong) {
    SCOPED_TRACE(w.name);
    Bytes changed = confirmation;
    w.change(changed);
    SecretBuffer first;
    EXPECT_EQ(a.t.token.RestoreAssociation(Block<kAssociationBlockSize>(changed), &first, nullptr),
              kAssociationFailed);
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(Record(a.t.token).state, AssociationRecord::kReplyMade) << "still waiting";
  }
  EXPECT_EQ(a.t.token.RestoreAssociation(Block<kAssociationBlockSize>(confirmation), nullptr, nullptr),
            kTokenOk);
}

TEST_F(AssociationRig, EachFailingStepGivesItsResult) {
  using Fields = std::map<uint8_t, Bytes>;
  // Items are written in the order given and tags may be left out, so a case can build a request
  // that is well formed but incomplete.
  auto encode = [](uint8_t container, const std::vector<std::pair<uint8_t, Bytes>>& items) {
    Bytes inner, out;
    for (const auto& [tag, value] : items) TokenSim::AppendTlv(inner, tag, value);
    TokenSim::AppendTlv(out, container, inner);
    return Block<kAssociationBlockSize>(out);
  };
  auto refuse = [](uint16_t sw) {
    return [sw](TokenSim::CommandContext&, const TokenSim::Command&) { return TokenSim::Status(sw); };
  };
  // Reports success, 0x9000, with 31 bytes in 82 inside 7C, so the session has to notice the
  // length by itself.
  auto shortAnswer = [](TokenSim::CommandContext&, const TokenSim::Command&) {
    Bytes inner, reply;
    TokenSim::AppendTlv(inner, 0x82, Bytes(31, 0x42));
    TokenSim::AppendTlv(reply, 0x7C, inner);
    return TokenSim::Reply{reply, 0x9000, {}, 0};
  };
  // These helpers take their argument by value and return the changed copy, leaving the fields of
  // the genuine request as they were.
  auto shorter = [](Bytes b) { return b.pop_back(), b; };
  auto longer = [](Bytes b) { return b.push_back(0), b; };
  // Byte 4 belongs to the group id in the key record and byte 20 to its sealed part. Both changes
  // keep the length, so the record passes the size check and is refused only by the token.
  auto otherId = [](Bytes b) { return b[4] ^= 0x01, b; };
  auto otherSeal = [](Bytes b) { return b[20] ^= 0x01, b; };

  struct Case {
    const char* name;
    // Null sends the genuine request. Likewise a null handler leaves the token's own commands in
    // place, and overrideIns is then not used.
    std::function<AssociationBlock(const Fields&)> request;
    uint8_t overrideIns;
    TokenSim::CommandHandler handler;
    TokenResult result;
    size_t chainLoads;  // records loaded with P1 1
    size_t decipherments;
  };
  // The two counts show how far each request got. 0 and 0 means refused before the record was
  // loaded; 1 and 0 means loaded but the association key not used; 1 and 1 means the failure came
  // at or after that key. The length of 02 is thus checked before the key is used, that of 03
  // after.
  const Case cases[] = {
      {"02 one byte short",
       [&](const Fields& f) { return encode(0x61, {{1, f.at(1)}, {2, shorter(f.at(2))}, {3, f.at(3)}}); },
       0, nullptr, kAssociationFailed, 1, 0},
      {"03 one byte long",
       [&](const Fields& f) { return encode(0x61, {{1, f.at(1)}, {2, f.at(2)}, {3, longer(f.at(3))}}); },
       0, nullptr, kAssociationFailed, 1, 1},
      {"no key record",
       [&](const Fields& f) { return encode(0x61, {{2, f.at(2)}, {3, f.at(3)}}); },
       0, nullptr, kAssociationFailed, 0, 0},
      {"key record one byte short",
       [&](const Fields& f) { return encode(0x61, {{1, shorter(f.at(1))}, {2, f.at(2)}, {3, f.at(3)}}); },
       0, nullptr, kAssociationFailed, 0, 0},
      {"another container",
       [&](const Fields& f) { return encode(0x62, {{1, f.at(1)}, {2, f.at(2)}, {3, f.at(3)}}); },
       0, nullptr, kAssociationFailed, 0, 0},
      {"key record outside the container",
       [&](const Fields& f) {
         Bytes out;
         TokenSim::AppendTlv(out, 0x01, f.at(1));
         const AssociationBlock rest = encode(0x61, {{2, f.at(2)}, {3, f.at(3)}});
         // Copies the container without its padding: a two-byte header and two fields of 2 + 32
         // bytes each, 70 in all.
         out.insert(out.end(), rest.begin(), rest.begin() + 2 + 34 + 34);
         return Block<kAssociationBlockSize>(out);
       },
       0, nullptr, kAssociationFailed, 0, 0},
      {"record of a group the token lacks",
       [&](const Fields& f) { return encode(0x61, {{1, otherId(f.at(1))}, {2, f.at(2)}, {3, f.at(3)}}); },
       0, nullptr, kNotFound, 1, 0},
      {"record that does not open",
       [&](const Fields& f) { return encode(0x61, {{1, otherSeal(f.at(1))}, {2, f.at(2)}, {3, f.at(3)}}); },
       0, nullptr, kNotFound, 1, 0},
      {"association key refused", nullptr, kAuthenticateIns, refuse(kSecurityStatusWord),
       kTokenSecurityStatus, 1, 1},
      {"association key answers 31 bytes", nullptr, kAuthenticateIns, shortAnswer, kAssociationFailed,
       1, 1},
      {"token random refused", nullptr, kRandomIns, refuse(0x6A80), kWrongData, 1, 1},
      {"wrap refused", nullptr, kWrapIns, refuse(0x6A84), kNoMemory, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh token and server for each case, so that neither a replaced handler nor a
    // half-finished exchange reaches the next one.
    Association a(0x4B530030);
    ASSERT_NO_FATAL_FAILURE(Register(a));
    AssociationBlock request = a.Request();
    if (c.request) request = c.request(Children(request, 0x61));
    // Replaced only after Register, so that binding and the blob export still run on the token's
    // own handlers.
    if (c.handler) a.t.sim.token().SetCommand(c.overrideIns, TokenSim::kNeedsApplet, c.handler);

    // Starts as a copy of the request, so any byte written to it before the failure would show.
    AssociationBlock reply = request;
    AssociationValue value{1, 2, 3};
    const AssociationValue before = value;
    EXPECT_EQ(a.t.token.CreateAssociation(request, reply, &value), c.result);
    EXPECT_EQ(reply, request) << "no reply written";
    EXPECT_EQ(value, before);
    // Even a request in the wrong container gets this far: the state is set before the content is
    // judged.
    EXPECT_EQ(Record(a.t.token).state, AssociationRecord::kRequestTaken);

    size_t chainLoads = 0, decipherments = 0;
    for (const auto& r : Commands(a.t.sim, kKeyRecordIns))
      chainLoads += r.command.p1 == 1 ? 1 : 0;
    // P2 separates the association key from other uses of the same instruction. The log counts
    // commands sent, so one that the replaced handler refuses is counted too.
    for (const auto& r : Commands(a.t.sim, kAuthenticateIns))
      decipherments += r.command.p2 == 0xA1 ? 1 : 0;
    EXPECT_EQ(chainLoads, c.chainLoads);
    EXPECT_EQ(decipherments, c.decipherments) << "nothing sent after the failing step";

    // The failed request is still on record, hence kAssociationFailed and not the kWrongData of a
    // token without any request.
    EXPECT_EQ(a.t.token.RestoreAssociation(request, nullptr, nullptr), kAssociationFailed)
        << "no reply to confirm";
  }
}

// Session failures come before any card command; a key set of another
// magic never opens one.
TEST(TokenKeysUnbound, SessionFailuresComeFirst) {
  // Never selected, so no reader is needed and the test does without the rig's fixture.
  NrUsbToken unbound;
  KeySet keySet{};
  keySet[0] = 0x02, keySet[1] = 0xA0, keySet[2] = 0x88;
  KeySet otherMagic = keySet;
  // Changing byte 2 breaks the magic, whereas the version in byte 0 is not part of it. The magic
  // is tested even before the session, so this set alone gives another result below.
  otherMagic[2] = 0x89;
  KeySet version3 = keySet;
  version3[0] = 0x03;
  uint8_t data[16] = {};
  GroupKeyBlob blob{};
  AssociationBlock message{};
  struct {
    const char* name;
    std::function<TokenResult()> run;
    TokenResult result;
  } cases[] = {
      {"create key set", [&] { return unbound.CreateKeySet(keySet, nullptr); }, kTokenPcscFailure},
      {"update groups", [&] { return unbound.UpdateKeySetGroups(keySet, keySet, {}, false); },
       kTokenPcscFailure},
      {"cipher", [&] { return unbound.CipherWithKeySet(keySet, true, data, data, 16, nullptr, nullptr); },
       kTokenPcscFailure},
      {"cipher, version 03",
       [&] { return unbound.CipherWithKeySet(version3, true, data, data, 16, nullptr, nullptr); },
       kTokenPcscFailure},
      {"cipher, other magic",
       [&] { return unbound.CipherWithKeySet(otherMagic, true, data, data, 16, nullptr, nullptr); },
       kTokenBadKeySetMagic},
      {"group key blob", [&] { return unbound.ExportGroupKeyBlob(blob, nullptr); }, kTokenPcscFailure},
      {"create association", [&] { return unbound.CreateAssociation(message, message, nullptr); },
       kTokenPcscFailure},
      {"restore association", [&] { return unbound.RestoreAssociation(message, nullptr, nullptr); },
       kTokenPcscFailure},
  };
  // The cases run in order and share keySet. The first two take it as output, and the later cipher
  // case still needs its magic, so a failed call must leave it as it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.result);
  }
  // Neither association call may leave a record behind when the session fails.
  EXPECT_EQ(NrUsbTokenAccess::Impl(unbound).association, nullptr);
}

}  // namespace
}  // namespace Norvane
