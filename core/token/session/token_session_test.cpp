// The token session without a card: cached secrets, list entries, an
// unbound object.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "core/token/session/token_session_test_support.h"

namespace Norvane {
namespace {

using test::Secret;

// A cached secret is this many bytes of counter block followed by the ciphertext, which is as long
// as the text. The text "12345678" therefore takes 16 + 8 = 24 bytes.
constexpr size_t kCounterBlock = 16;

// One function serves both directions: true encrypts from the second argument into the third,
// false decrypts from the third into the second. The three lengths fall below, at and above 8
// bytes, so a result padded to a fixed size would fail the size check.
TEST(CachedSecret, RoundTripKeepsLengthAndHidesText) {
  for (std::string_view text : {"1", "12345678", "a much longer security answer text"}) {
    SCOPED_TRACE(text);
    SecretBuffer plain = Secret(text), cached;
    ProtectCachedSecret(true, plain, cached);
    EXPECT_TRUE(plain.empty()) << "the text is wiped";
    ASSERT_EQ(cached.size(), kCounterBlock + text.size());
    EXPECT_FALSE(cached.Equals({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));

    // The output starts with old content to show that decrypting replaces it and does not append
    // to it.
    SecretBuffer back = Secret("stale");
    ProtectCachedSecret(false, back, cached);
    EXPECT_EQ(back.view(), text);
    EXPECT_EQ(cached.size(), kCounterBlock + text.size()) << "decrypting keeps the cache";
  }
}

// The cached PIN and answers sit side by side under one key: were their
// keystreams shared, the XOR of two ciphertexts would be the XOR of the texts.
TEST(CachedSecret, TwoSecretsNeverShareKeystream) {
  // Slots 0 and 2 get the PIN and slot 1 the answer, so the pairs below cover equal texts as well
  // as different ones. Both texts must have the same length, here 20, for the bytewise comparison.
  const std::string_view pin = "Kp4#Zr9w-long-enough", answer = "a blue bicycle again";
  ASSERT_EQ(pin.size(), answer.size());
  std::array<SecretBuffer, 3> cached;
  for (size_t i = 0; i < cached.size(); ++i) {
    SecretBuffer text = Secret(i == 1 ? answer : pin);
    ProtectCachedSecret(true, text, cached[i]);
    ASSERT_EQ(cached[i].size(), kCounterBlock + pin.size());
  }
  for (size_t a = 0; a < cached.size(); ++a) {
    for (size_t b = a + 1; b < cached.size(); ++b) {
      SCOPED_TRACE(std::to_string(a) + " and " + std::to_string(b));
      const std::string_view ta = a == 1 ? answer : pin, tb = b == 1 ? answer : pin;
      size_t sameKeystream = 0;
      for (size_t i = 0; i < pin.size(); ++i) {
        const uint8_t ca = cached[a].data()[kCounterBlock + i], cb = cached[b].data()[kCounterBlock + i];
        // Under a shared keystream this holds at all 20 positions. Under independent ones a
        // position matches by chance about once in 256, so the limit of 10 leaves room for
        // accidents without hiding reuse.
        if ((ca ^ cb) == static_cast<uint8_t>(ta[i] ^ tb[i])) ++sameKeystream;
      }
      EXPECT_LT(sameKeystream, pin.size() / 2) << "keystream shared";
      EXPECT_FALSE(std::equal(cached[a].data(), cached[a].data() + kCounterBlock, cached[b].data()))
          << "counter block reused";
    }
  }
}

// Both directions start with a filled output, because leaving the old secret in place would also
// be wrong for an empty input.
TEST(CachedSecret, EmptyStaysEmpty) {
  SecretBuffer text, cached = Secret("old");
  ProtectCachedSecret(true, text, cached);
  EXPECT_TRUE(cached.empty()) << "an empty text empties the cache";
  text = Secret("stale");
  ProtectCachedSecret(false, text, cached);
  EXPECT_TRUE(text.empty());
}

TEST(TokenList, EntriesPassTheFilter) {
  constexpr TokenType kAny = kTokenTypeAny, kMasters = kTokenTypeMasterOrGrandMaster,
                      kGrand = kTokenTypeGrandMaster, kMaster = kTokenTypeMaster,
                      kServer = kTokenTypeServer, kUser = kTokenTypeUser;
  struct {
    uint8_t role;
    TokenType filter;
    bool listed;
  } cases[] = {
      {0x01, kAny, true},     {0x01, kUser, true},    {0x01, kMasters, false},
      {0x81, kAny, true},     {0x81, kMasters, true}, {0x81, kGrand, false},
      {0x82, kMasters, true}, {0x82, kGrand, true},   {0x82, kMaster, false},
      // A server token only for a list of server tokens.
      {0x80, kAny, false},    {0x80, kServer, true},  {0x80, kUser, false},
      {0xF3, kUser, true},    {0xF3, kServer, false},
  };
  TokenCard card;
  // The version is wider than one byte on purpose: the entry is expected to carry only its low
  // byte, so 0x1FE becomes 0xFE.
  card.firmwareVersion = 0x1FE;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int{c.role} << " filter " << c.filter);
    std::vector<TokenListEntry> list;
    // The role is the first byte of the TokenId, and the entry's type is derived from it.
    card.tokenId = {c.role, 1, 2, 3, 4};
    EXPECT_EQ(AddTokenListEntry(card, c.filter, list), c.listed);
    ASSERT_EQ(list.size(), c.listed ? 1u : 0u);
    if (c.listed) {
      EXPECT_EQ(list[0], (TokenListEntry{TokenTypeOfRole(c.role), card.tokenId, 0xFE}));
    }
  }
}

TEST(NrUsbTokenUnbound, NoSessionWithoutAToken) {
  NrUsbToken token;
  TokenInfo info;
  token.GetTokenInfo(info, 0);
  EXPECT_EQ(info.type, kInfoTypeNone);
  EXPECT_FALSE(info.valid);
  EXPECT_EQ(info.statusText, TokenNotFoundText());

  {
    TokenSessionGuard session(token, kSessionPin);
    EXPECT_EQ(session.result(), kTokenPcscFailure);
    EXPECT_FALSE(session.proceed());
    // A guard whose session failed to start must leave the depth at 0, or a later end would be
    // counted against a session that never began.
    EXPECT_EQ(NrUsbTokenAccess::Impl(token).sessionDepth, 0);
  }
  // Ending without an open session is accepted and is no error.
  EXPECT_EQ(token.EndSession(), kTokenOk);
  uint8_t reply[8];
  uint32_t length = sizeof(reply);
  const uint8_t command[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
  EXPECT_EQ(token.TransmitApdu(command, sizeof(command), reply, &length), kTokenPcscFailure);
}

}  // namespace
}  // namespace Norvane
