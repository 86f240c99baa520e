// The simulator's soft-token answers, with OpenSSL alone: the enrolment
// check by ECDH with the enrolment key's private half, and the challenge
// and response that move a token's key on by one step.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "platform/settings.h"
#include "testing/server-sim/server_sim.h"
#include "testing/server-sim/sim_soft_tokens.h"

namespace Norvane::testing {
namespace {

// AES-256 keys, SHA-256 digests and the random challenge values all have this size, so each can be
// sealed by Ecb as two whole blocks.
constexpr size_t kKey = 32;
constexpr size_t kBlock = 16;
constexpr size_t kScalar = 48;
// A response must have exactly this size. The record at its start may be shorter, as RecordFields
// ignores what follows it.
constexpr size_t kResponseSize = 164;

constexpr uint8_t kMsgChallenge = 65;
constexpr uint8_t kMsgResponse = 66;
constexpr uint8_t kMsgRegister = 67;
constexpr uint8_t kChallengeRecord = 0x61;
constexpr uint8_t kResponseRecord = 0x62;
constexpr uint8_t kConfirmRecord = 0x63;

// AES-256-ECB over whole blocks.
bool Ecb(bool encrypt, const SecretBuffer& key, const uint8_t* in, uint8_t* out, size_t n) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int written = 0;
  int last = 0;
  // With padding off the output is as long as the input, which is why n must be a whole number of
  // blocks and out must hold n bytes.
  return ctx && key.size() == kKey && n % kBlock == 0 &&
         EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         EVP_CipherUpdate(ctx.get(), out, &written, in, static_cast<int>(n)) == 1 &&
         EVP_CipherFinal_ex(ctx.get(), out + written, &last) == 1 && static_cast<size_t>(written + last) == n;
}

// Hashes a and then b as one run of bytes. An empty result means the digest failed, which Register
// tests for before it uses the result as a key.
SecretBuffer Sha256Of(std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
  SecretBuffer joined(a.size() + b.size());
  // An empty span may carry a null pointer, which memcpy must not be given even for a length of 0.
  if (!a.empty()) std::memcpy(joined.data(), a.data(), a.size());
  if (!b.empty()) std::memcpy(joined.data() + a.size(), b.data(), b.size());
  SecretBuffer digest(kKey);
  unsigned int length = 0;
  if (EVP_Digest(joined.data(), joined.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) digest.Clear();
  return digest;
}

SecretBuffer Random(size_t n) {
  SecretBuffer out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) out.Clear();
  return out;
}

// x and y of the client's key in its SEQUENCE { BIT STRING, INTEGER 48,
// INTEGER x, INTEGER y } form.
bool ReadClientKey(std::span<const uint8_t> der, std::span<const uint8_t>& x, std::span<const uint8_t>& y) {
  size_t pos = 0;
  SimField sequence;
  // Nothing may follow the SEQUENCE, so pos has to land exactly on the end of der.
  if (!ReadSimRecord(der, pos, sequence) || sequence.tag != 0x30 || pos != der.size()) return false;
  SimField parts[4];
  size_t inner = 0;
  for (SimField& part : parts) {
    if (!ReadSimRecord(sequence.value, inner, part)) return false;
  }
  if (inner != sequence.value.size() || parts[0].tag != 0x03 || parts[1].tag != 0x02 || parts[2].tag != 0x02 ||
      parts[3].tag != 0x02 || parts[1].value.size() != 1 || parts[1].value[0] != kScalar) {
    return false;
  }
  // Both spans point into der and live no longer than it does. A leading zero byte that keeps an
  // INTEGER positive needs no stripping, since BN_bin2bn ignores leading zeros.
  x = parts[2].value;
  y = parts[3].value;
  return true;
}

// The x coordinate of private * (x, y) on P-384: 48 bytes, or empty.
SecretBuffer SharedSecret(const SecretBuffer& priv, std::span<const uint8_t> x, std::span<const uint8_t> y) {
  SecretBuffer out;
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_secp384r1),
                                                           &EC_GROUP_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  if (!group || !ctx) return out;
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> peer(EC_POINT_new(group.get()), &EC_POINT_free);
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> shared(EC_POINT_new(group.get()), &EC_POINT_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bx(BN_bin2bn(x.data(), static_cast<int>(x.size()), nullptr), &BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> by(BN_bin2bn(y.data(), static_cast<int>(y.size()), nullptr), &BN_free);
  // The private scalar is wiped when it is freed, unlike the public numbers around it.
  std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> k(
      BN_bin2bn(priv.data(), static_cast<int>(priv.size()), nullptr), &BN_clear_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> sx(BN_new(), &BN_free);
  // The peer's point comes from the client, so it has to lie on the curve before it is multiplied
  // by the private key.
  if (!peer || !shared || !bx || !by || !k || !sx ||
      EC_POINT_set_affine_coordinates(group.get(), peer.get(), bx.get(), by.get(), ctx.get()) != 1 ||
      EC_POINT_is_on_curve(group.get(), peer.get(), ctx.get()) != 1 ||
      EC_POINT_mul(group.get(), shared.get(), nullptr, peer.get(), k.get(), ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(group.get(), shared.get(), sx.get(), nullptr, ctx.get()) != 1) {
    return out;
  }
  out = SecretBuffer(kScalar);
  // The coordinate is padded on the left to the full 48 bytes. Without that, a value with a
  // leading zero byte would come out shorter and hash to another key than the client's.
  if (BN_bn2binpad(sx.get(), out.data(), kScalar) != static_cast<int>(kScalar)) out.Clear();
  return out;
}

// Leaves value untouched when the field is missing. Callers that ignore the result rely on this
// and go on with the empty span they started from.
bool Field(std::span<const uint8_t> fields, uint32_t tag, std::span<const uint8_t>& value) {
  SimField f;
  if (!FindSimField(fields, tag, f)) return false;
  value = f.value;
  return true;
}

// The fields of the record `tag` at the start of bytes (zero filling after it).
bool RecordFields(std::span<const uint8_t> bytes, uint8_t tag, std::span<const uint8_t>& fields) {
  size_t pos = 0;
  SimField record;
  if (!ReadSimRecord(bytes, pos, record) || record.tag != tag) return false;
  fields = record.value;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Copies five bytes without looking at the size, so callers check for exactly five first.
SimTokenId IdOf(std::span<const uint8_t> bytes) {
  SimTokenId id{};
  std::memcpy(id.data(), bytes.data(), id.size());
  return id;
}

}  // namespace

// Copies the state out under the lock, so the caller's copy does not follow later logins. The
// token's key is not part of it.
bool SimSoftTokens::Find(const SimTokenId& id, SimSoftTokenState& out) const {
  std::lock_guard lock(mutex_);
  auto it = tokens_.find(id);
  if (it == tokens_.end()) return false;
  out = it->second.state;
  return true;
}

// A status other than 0 makes Challenge refuse the token with that status and report it as
// dropped; 0 lifts this again. An unknown id is ignored.
void SimSoftTokens::Drop(const SimTokenId& id, uint32_t status) {
  std::lock_guard lock(mutex_);
  if (auto it = tokens_.find(id); it != tokens_.end()) it->second.state.dropStatus = status;
}

bool SimSoftTokens::HasChallenge(size_t connection) const {
  std::lock_guard lock(mutex_);
  return pending_.contains(connection);
}

// Has to be asked before Respond, which removes the pending challenge whether or not the response
// is good.
bool SimSoftTokens::PendingToken(size_t connection, SimTokenId& id) const {
  std::lock_guard lock(mutex_);
  const auto it = pending_.find(connection);
  if (it == pending_.end()) return false;
  id = it->second.id;
  return true;
}

// Keeps the book shared with a portal fake in step with the server's view
// of a soft token: its account and the counter the next login must carry.
static void ShareWithBook(SimContext& context, const SimTokenId& id) {
  SimSoftTokenState state;
  // Find releases the tokens' lock before the book takes its own, so the two are not held together
  // here.
  if (!context.server.SoftTokens().Find(id, state)) return;
  const std::shared_ptr<SimSoftTokenBook> book = context.server.SoftTokenBook();
  // An entry the book already has gets only the new counter and keeps its account; a token the
  // book does not know is put in whole.
  if (!book->Update(id, [&](SimSoftToken& t) { t.counter = state.counter; })) {
    book->Put(SimSoftToken{id, state.account, state.counter});
  }
}

// The enrolment is one sealed block followed by the client's public key. ECDH with that key gives
// a secret whose SHA-256 opens the block, and the same digest becomes the token's first key. Any
// failure before the end leaves the stored tokens as they were.
uint32_t SimSoftTokens::Register(std::span<const uint8_t> enrolment, std::string_view account, const SimTokenId& id) {
  SecretBuffer priv;
  std::span<const uint8_t> x;
  std::span<const uint8_t> y;
  if (settings::ReadBytes(kSimEnrolmentPrivateKeySetting, kScalar, priv) != 0 || enrolment.size() <= kBlock ||
      !ReadClientKey(enrolment.subspan(kBlock), x, y)) {
    return kSimSoftBadEnrolment;
  }
  SecretBuffer secret = SharedSecret(priv, x, y);
  if (secret.empty()) return kSimSoftBadEnrolment;
  SecretBuffer key = Sha256Of(secret.span());
  uint8_t block[kBlock];
  if (key.empty() || !Ecb(false, key, enrolment.data(), block, kBlock)) return kSimSoftBadEnrolment;
  // The block holds a four-byte counter and twelve zero bytes. The zeros are the proof that both
  // sides reached the same key, since a block opened with a wrong key would hardly ever end in
  // them.
  for (size_t i = 4; i < kBlock; ++i) {
    if (block[i] != 0) return kSimSoftBadEnrolment;
  }
  // The counter is little-endian: 05 01 00 00 gives 261. The top byte is widened to unsigned
  // first, because shifting it as an int could reach the sign bit.
  const uint32_t counter = block[0] | block[1] << 8 | block[2] << 16 | static_cast<uint32_t>(block[3]) << 24;

  std::lock_guard lock(mutex_);
  // Registering an id again starts it over: state, counter and key are all replaced.
  Token& token = tokens_[id];
  token.state = {};
  token.state.account = std::string(account);
  token.state.counter = counter;
  token.state.registeredCounter = counter;
  token.key = std::move(key);
  return 0;
}

uint32_t SimSoftTokens::Challenge(size_t connection, const SimTokenId& id, uint32_t counter,
                                  std::vector<uint8_t>& record, bool& dropped) {
  std::lock_guard lock(mutex_);
  // The connection's earlier challenge goes first, even if this request is then refused, so a
  // connection has at most one pending and it belongs to its latest request.
  pending_.erase(connection);
  dropped = false;
  auto it = tokens_.find(id);
  if (it == tokens_.end()) return kSimSoftUnknown;
  Token& token = it->second;
  if (token.state.dropStatus != 0) {
    dropped = true;
    return token.state.dropStatus;
  }
  // The counter is only compared here. It moves on in Respond, so a client that asks for a
  // challenge and breaks off can log in later with the same counter.
  if (counter != token.state.counter) return kSimSoftBadCounter;

  Pending pending{id, Random(kKey), Random(kKey)};
  uint8_t sealed[kKey];
  if (pending.nextKey.empty() || pending.serverValue.empty() ||
      !Ecb(true, token.key, pending.nextKey.data(), sealed, kKey)) {
    return kSimSoftBadProof;
  }
  // The next key travels sealed under the token's current key and the server's value travels in
  // the clear. Only a client that can open the first can return the second sealed under it.
  SimFields fields;
  fields.Bytes(2, {sealed, kKey}).Bytes(3, pending.serverValue.span());
  record.clear();
  AppendSimRecord(record, kChallengeRecord, fields.bytes);
  pending_[connection] = std::move(pending);
  return 0;
}

// Checks the client's proof, takes the client's key from the response and moves the token on by
// one step. The token's key and counter change only after the last check, so a refused response
// leaves the token ready for another try at the same counter.
uint32_t SimSoftTokens::Respond(size_t connection, std::span<const uint8_t> response,
                                std::span<const uint8_t> sessionValue, std::string_view sessionCode,
                                std::vector<uint8_t>& record, SecretBuffer& clientReceiveKey,
                                SecretBuffer& clientSendKey) {
  std::lock_guard lock(mutex_);
  auto at = pending_.find(connection);
  if (at == pending_.end()) return kSimSoftBadProof;
  // The challenge is taken out before anything is checked, so it serves for one response only,
  // good or bad.
  Pending pending = std::move(at->second);
  pending_.erase(at);
  auto it = tokens_.find(pending.id);
  if (it == tokens_.end()) return kSimSoftUnknown;
  Token& token = it->second;

  std::span<const uint8_t> fields;
  std::span<const uint8_t> second;
  std::span<const uint8_t> first;
  std::span<const uint8_t> proof;
  if (response.size() != kResponseSize || !RecordFields(response, kResponseRecord, fields) ||
      !Field(fields, 4, second) || !Field(fields, 5, first) || !Field(fields, 6, proof) || second.size() != kKey ||
      first.size() != kKey || proof.size() != kKey) {
    return kSimSoftBadProof;
  }
  // Field 6 must open under the next key to the value sent in the challenge, which shows that the
  // client holds the token's current key.
  SecretBuffer opened(kKey);
  if (!Ecb(false, pending.nextKey, proof.data(), opened.data(), kKey) || !opened.Equals(pending.serverValue.span()))
    return kSimSoftBadProof;

  // Field 5 is the client's key sealed under the token's current key. Sealing field 4 with it
  // gives the confirmation, by which the client can tell that the server recovered that key.
  SecretBuffer clientKey(kKey);
  uint8_t confirmation[kKey];
  if (!Ecb(false, token.key, first.data(), clientKey.data(), kKey) ||
      !Ecb(true, clientKey, second.data(), confirmation, kKey)) {
    return kSimSoftBadProof;
  }
  // A session code comes with its value sealed under the client's key.
  bool valueChecked = false;
  // The code and its value must come together: with just one of them the size check below refuses
  // the response.
  if (!sessionCode.empty() || !sessionValue.empty()) {
    if (sessionCode.size() != 12 || sessionCode.substr(0, 2) != "02" || sessionValue.size() != kBlock)
      return kSimSoftBadProof;
    // The opened value must be the code's six bytes followed by zeros. Code "020000000102" expects
    // 02 00 00 00 01 02 and ten zero bytes.
    uint8_t expected[kBlock] = {0x02};
    for (size_t i = 0; i < 5; ++i) {
      const int high = HexDigit(sessionCode[2 + 2 * i]);
      const int low = HexDigit(sessionCode[3 + 2 * i]);
      if (high < 0 || low < 0) return kSimSoftBadProof;
      expected[1 + i] = static_cast<uint8_t>(high << 4 | low);
    }
    uint8_t value[kBlock];
    if (!Ecb(false, clientKey, sessionValue.data(), value, kBlock) || std::memcmp(value, expected, kBlock) != 0)
      return kSimSoftBadProof;
    valueChecked = true;
  }

  SimFields confirm;
  confirm.Bytes(7, {confirmation, kKey});
  record.clear();
  AppendSimRecord(record, kConfirmRecord, confirm.bytes);
  // This hash needs both keys, so it has to come before the two moves below empty them.
  clientReceiveKey = Sha256Of(pending.nextKey.span(), clientKey.span());
  clientSendKey = std::move(clientKey);
  token.key = std::move(pending.nextKey);
  ++token.state.counter;
  ++token.state.logins;
  token.state.lastSessionCode = std::string(sessionCode);
  token.state.lastSessionValueChecked = valueChecked;
  return 0;
}

// Answers the soft-token forms of the register, challenge and response
// messages; false for any other request.
bool AnswerSoftTokenRequest(SimContext& context, std::span<const uint8_t> request, SimReply& reply) {
  uint8_t tag = 0;
  const std::span<const uint8_t> fields = SimMessageFields(request, &tag);
  SimSoftTokens& tokens = context.server.SoftTokens();
  std::span<const uint8_t> a;
  std::span<const uint8_t> b;
  std::span<const uint8_t> c;
  switch (tag) {
    // Field 10, the token's identity, marks the soft-token form. Without it the message is left to
    // the caller to answer some other way.
    case kMsgRegister: {
      if (!Field(fields, 10, c)) return false;
      if (!Field(fields, 4, a) || c.size() != 5) {
        reply.status = kSimSoftBadEnrolment;
        return true;
      }
      // A missing field 6 leaves b empty, and the token is then registered with an empty account.
      Field(fields, 6, b);
      reply.status = tokens.Register(a, {reinterpret_cast<const char*>(b.data()), b.size()}, IdOf(c));
      if (reply.status == 0) ShareWithBook(context, IdOf(c));
      return true;
    }
    case kMsgChallenge: {
      // The login counter in field 5 is what marks a challenge request as one for a soft token.
      if (!Field(fields, 5, b)) return false;
      if (!Field(fields, 4, a) || a.size() != 5 || b.size() > 4) {
        reply.status = kSimSoftUnknown;
        return true;
      }
      uint32_t counter = 0;
      // The counter is big-endian here, unlike the one in the enrolment block: 01 05 gives 261,
      // and an empty field gives 0.
      for (uint8_t byte : b) counter = counter << 8 | byte;
      std::vector<uint8_t> record;
      bool dropped = false;
      reply.status = tokens.Challenge(context.connection, IdOf(a), counter, record, dropped);
      if (dropped) reply.fields.Uint(33, 1);
      if (reply.status == 0) reply.fields.Bytes(32, record);
      return true;
    }
    case kMsgResponse: {
      // A response carries no mark of its own, so the connection's pending challenge decides
      // whether it is answered here.
      if (!tokens.HasChallenge(context.connection)) return false;
      // Missing fields stay empty spans. Respond refuses an empty response by its size and takes
      // an empty code and value as a login without a session code.
      Field(fields, 4, a);
      Field(fields, 6, b);
      Field(fields, 5, c);
      std::vector<uint8_t> record;
      SimTokenId id{};
      const bool known = tokens.PendingToken(context.connection, id);
      reply.status = tokens.Respond(context.connection, a, b, {reinterpret_cast<const char*>(c.data()), c.size()},
                                    record, reply.clientReceiveKey, reply.clientSendKey);
      if (reply.status == 0) reply.fields.Bytes(32, record);
      // The book is brought up to date only after a good response, since that is when the counter
      // moves.
      if (reply.status == 0 && known) ShareWithBook(context, id);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace Norvane::testing
