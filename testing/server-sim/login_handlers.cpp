// The simulated server's answers to a hardware token's hello, challenge,
// response, registration and approval request.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/settings.h"
#include "testing/server-sim/server_sim.h"

namespace Norvane::testing {
namespace {

// Plays the server in a token login, with SimLogins as the state shared between messages and
// guarded by its mutex. SimRegister stores an identity, SimChallenge builds a block for it and
// notes it under the connection, and SimResponse checks the answer to that block and may set the
// session keys. A challenge that carries a public key instead runs an ECDH agreement and needs no
// identity. The handlers first consult a one-time error switch, and further switches drop or spoil
// a result so that a client's failure paths can be exercised.
constexpr uint32_t kUnknownIdentity = 2;
constexpr uint32_t kRefused = 5;
constexpr uint32_t kBadRequest = 87;
// Bytes in one secp384r1 coordinate, 384 / 8, and also the length of the ECDH secret.
constexpr size_t kCoordinateSize = 48;
constexpr size_t kSessionValueSize = 16;

// A unique_ptr whose deleter calls the given OpenSSL free function, so the early returns in Agree
// release what was allocated.
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

// On a wrong length out is left as it was, which SimRegister relies on when it ignores the result.
bool ToId(std::span<const uint8_t> value, SimId& out) {
  if (value.size() != out.size()) return false;
  std::copy(value.begin(), value.end(), out.begin());
  return true;
}

std::string ToText(std::span<const uint8_t> value) { return {value.begin(), value.end()}; }

// The error status switch; true when the answer is made.
bool Switched(SimLogins& logins, uint8_t tag, SimReply& reply) {
  // Takes the mutex itself, so a handler must call this before locking; std::mutex cannot be
  // locked twice by one thread.
  std::lock_guard lock(logins.mutex);
  if (auto it = logins.errorStatus.find(tag); it != logins.errorStatus.end()) {
    reply.status = it->second;
    // Erased on use: the next message with this tag is answered normally.
    logins.errorStatus.erase(it);
    return true;
  }
  return false;
}

// Whether the result field is to be left out this time (lock held).
bool Missing(SimLogins& logins, uint8_t tag) { return logins.missingField.erase(tag) != 0; }

std::span<const uint8_t> Fields(std::span<const uint8_t> request) { return SimMessageFields(request); }

// One positive DER INTEGER as a 48-byte big-endian coordinate.
bool ReadCoordinate(std::span<const uint8_t> data, size_t& pos, uint8_t* out) {
  SimField f;
  if (!ReadSimRecord(data, pos, f) || f.tag != 0x02 || f.value.empty()) return false;
  std::span<const uint8_t> v = f.value;
  // A set top bit makes a DER INTEGER negative, which a coordinate cannot be.
  if (v[0] & 0x80) return false;
  while (!v.empty() && v[0] == 0) v = v.subspan(1);
  // Checked after the zeros are stripped, because DER puts 00 before a value whose top bit is set:
  // such a 49-byte integer is a valid 48-byte coordinate.
  if (v.size() > kCoordinateSize) return false;
  std::memset(out, 0, kCoordinateSize);
  // Right-aligns the value. One of 47 bytes starts at out + 1 and leaves out[0] as 0.
  std::copy(v.begin(), v.end(), out + kCoordinateSize - v.size());
  return true;
}

// SEQUENCE { BIT STRING 0, INTEGER 48, INTEGER x, INTEGER y } -> 04 x y.
bool ReadPublicPoint(std::span<const uint8_t> key, std::array<uint8_t, 1 + 2 * kCoordinateSize>& point) {
  size_t pos = 0;
  SimField seq;
  // The sequence must fill the whole key; trailing bytes are rejected.
  if (!ReadSimRecord(key, pos, seq) || seq.tag != 0x30 || pos != key.size()) return false;
  size_t at = 0;
  SimField bits, size;
  // The first byte of a BIT STRING counts unused bits, so 07 00 is a single bit with the value 0.
  const uint8_t publicFlag[] = {0x07, 0x00};
  if (!ReadSimRecord(seq.value, at, bits) || bits.tag != 0x03 ||
      !std::equal(bits.value.begin(), bits.value.end(), publicFlag, publicFlag + 2) ||
      !ReadSimRecord(seq.value, at, size) || size.tag != 0x02 || size.value.size() != 1 ||
      size.value[0] != kCoordinateSize)
    return false;
  // 04 marks an uncompressed point, followed by x and then y.
  point[0] = 0x04;
  // The && order matters: x is read before y, and only then can the end of the sequence be tested.
  return ReadCoordinate(seq.value, at, point.data() + 1) &&
         ReadCoordinate(seq.value, at, point.data() + 1 + kCoordinateSize) && at == seq.value.size();
}

// The shared secret of the server key with the client's public key.
bool Agree(std::span<const uint8_t> clientKey, SecretBuffer& secret) {
  std::array<uint8_t, 1 + 2 * kCoordinateSize> point{};
  SecretBuffer privateDer;
  if (!ReadPublicPoint(clientKey, point) ||
      settings::ReadBytes(kSimAgreementPrivateKeySetting, privateDer) != 0)
    return false;
  // d2i_AutoPrivateKey advances the pointer it is given, so it gets a copy.
  const unsigned char* p = privateDer.data();
  Owned<EVP_PKEY, EVP_PKEY_free> own(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(privateDer.size())));
  Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> build(OSSL_PARAM_BLD_new());
  if (!own || !build ||
      OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "secp384r1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
    return false;
  // The builder holds references to the pushed data until this call copies it, so point has to
  // live at least this long.
  Owned<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(build.get()));
  Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> fromData(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* peerRaw = nullptr;
  if (!params || !fromData || EVP_PKEY_fromdata_init(fromData.get()) != 1 ||
      EVP_PKEY_fromdata(fromData.get(), &peerRaw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return false;
  Owned<EVP_PKEY, EVP_PKEY_free> peer(peerRaw);
  Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> derive(EVP_PKEY_CTX_new(own.get(), nullptr));
  // Goes in as the buffer size and comes back as the number of bytes written, which is compared
  // below.
  size_t length = kCoordinateSize;
  secret = SecretBuffer(kCoordinateSize);
  // OpenSSL needs this order: init, peer, derive. The last argument of set_peer_ex asks it to
  // validate the client's key first.
  return derive && EVP_PKEY_derive_init(derive.get()) == 1 &&
         EVP_PKEY_derive_set_peer_ex(derive.get(), peer.get(), 1) == 1 &&
         EVP_PKEY_derive(derive.get(), secret.data(), &length) == 1 && length == kCoordinateSize;
}

SecretBuffer Sha(const uint8_t* data, size_t n) {
  SecretBuffer out(SHA256_DIGEST_LENGTH);
  SHA256(data, n, out.data());
  return out;
}

}  // namespace

std::shared_ptr<SimLogins> MakeSimLogins() { return std::make_shared<SimLogins>(); }

void SimHello(SimContext& context, std::span<const uint8_t> request, SimReply& reply) {
  SimLogins& logins = context.server.Logins();
  if (Switched(logins, 64, reply)) return;
  SimField id;
  SimId identity{};
  if (!FindSimField(Fields(request), 4, id) || !ToId(id.value, identity)) {
    reply.status = kBadRequest;
    return;
  }
  std::lock_guard lock(logins.mutex);
  const auto it = logins.homeServers.find(identity);
  // An identity without a home server gets an empty text, not an error.
  if (!Missing(logins, 64)) reply.fields.Text(32, it == logins.homeServers.end() ? "" : it->second);
}

void SimChallenge(SimContext& context, std::span<const uint8_t> request, SimReply& reply) {
  SimLogins& logins = context.server.Logins();
  if (Switched(logins, 65, reply)) return;
  SimField field;
  // Field 6 selects the key agreement; without it the message is a login challenge for the
  // identity in field 4.
  if (FindSimField(Fields(request), 6, field)) {
    SecretBuffer secret;
    if (!Agree(field.value, secret)) {
      reply.status = kBadRequest;
      return;
    }
    // The client sends under the hash of the secret's first 32 bytes.
    reply.clientSendKey = Sha(secret.data(), 32);
    // The other direction hashes all 48 bytes, so the two directions use different keys.
    reply.clientReceiveKey = Sha(secret.data(), secret.size());
    std::lock_guard lock(logins.mutex);
    ++logins.agreements;
    return;
  }
  SimId identity{};
  if (!FindSimField(Fields(request), 4, field) || !ToId(field.value, identity)) {
    reply.status = kBadRequest;
    return;
  }
  std::lock_guard lock(logins.mutex);
  // Counted before the lookup, so challenges for unknown identities count as well.
  ++logins.challenges;
  const auto it = logins.identities.find(identity);
  if (it == logins.identities.end()) {
    reply.status = kUnknownIdentity;
    return;
  }
  const KeyModel::Bytes block = KeyModel::MakeAssociationRequest(it->second.association);
  if (block.empty()) {
    reply.status = kRefused;
    return;
  }
  // SimResponse finds the identity through this entry. A later challenge on the same connection
  // replaces it, and it is set even when the block is left out of the reply.
  logins.challenged[context.connection] = identity;
  if (!Missing(logins, 65)) reply.fields.Bytes(32, block);
}

void SimResponse(SimContext& context, std::span<const uint8_t> request, SimReply& reply) {
  SimLogins& logins = context.server.Logins();
  if (Switched(logins, 66, reply)) return;
  const std::span<const uint8_t> fields = Fields(request);
  SimField answer, value, code;
  std::lock_guard lock(logins.mutex);
  // A response needs an earlier challenge on the same connection. One without field 4 returns here
  // and leaves that challenge open.
  const auto open = logins.challenged.find(context.connection);
  if (open == logins.challenged.end() || !FindSimField(fields, 4, answer)) {
    reply.status = kBadRequest;
    return;
  }
  SimIdentity& identity = logins.identities[open->second];
  // Erased before the answer is checked, so a wrong answer uses up the challenge and the client
  // must ask for a new one. The identity is looked up first because erasing invalidates the
  // iterator.
  logins.challenged.erase(open);
  KeyModel::Bytes confirmation;
  if (!KeyModel::ConfirmAssociation(identity.association, answer.value, confirmation)) {
    reply.status = kRefused;
    return;
  }
  logins.lastSessionCode = FindSimField(fields, 5, code) ? ToText(code.value) : "";
  // Cleared first, so a value that is absent, of the wrong size or cannot be opened does not leave
  // the previous login's value behind.
  logins.lastSessionValue.reset();
  KeyModel::Block opened{};
  if (FindSimField(fields, 6, value) && value.value.size() == kSessionValueSize &&
      KeyModel::OpenAssociationBlock(identity.association, value.value, opened))
    logins.lastSessionValue = opened;
  if (logins.wrongConfirmation) {
    logins.wrongConfirmation = false;
    // Flips one bit and keeps the length, so the client has to notice by checking the content.
    confirmation[10] ^= 0x01;
  }
  if (!Missing(logins, 66)) reply.fields.Bytes(32, confirmation);
  // The token hands out k first: the client receives under f and sends
  // under k.
  if (identity.master) {
    // Cloned because identity refers to the stored entry, which must keep its keys for later
    // logins. For an identity that is not a master, this handler sets neither key.
    reply.clientReceiveKey = identity.association.firstKey.Clone();
    reply.clientSendKey = identity.association.secondKey.Clone();
  }
}

void SimRegister(SimContext& context, std::span<const uint8_t> request, SimReply& reply) {
  SimLogins& logins = context.server.Logins();
  if (Switched(logins, 67, reply)) return;
  const std::span<const uint8_t> fields = Fields(request);
  SimRegistration r;
  SimIdentity identity;
  size_t pos = 0;
  for (SimField f; ReadSimRecord(fields, pos, f);) {
    SimId id{};
    switch (f.tag) {
      case 4:
        // A blob that cannot be opened ends the registration before anything is recorded.
        if (!KeyModel::OpenGroupKeyBlob(f.value, identity.association)) {
          reply.status = kRefused;
          return;
        }
        break;
      case 5: ToId(f.value, r.record2Id); break;
      case 7: ToId(f.value, r.record1Id); break;
      case 6: r.name = ToText(f.value); break;
      case 11: r.groupText1 = ToText(f.value); break;
      case 12: r.groupText2 = ToText(f.value); break;
      case 8: r.keyRecords.assign(f.value.begin(), f.value.end()); break;
      case 9:
        // A group id of the wrong length is dropped and the registration goes on.
        if (ToId(f.value, id)) r.groups.push_back(id);
        break;
      default: break;
    }
  }
  if (identity.association.keyRecord.size() < r.identity.size()) {
    reply.status = kBadRequest;
    return;
  }
  // The identity's id is the start of the key record from the opened blob; no request field
  // supplies it directly.
  std::copy_n(identity.association.keyRecord.begin(), r.identity.size(), r.identity.begin());
  std::lock_guard lock(logins.mutex);
  // A group registration carries no groups and names a group that a master
  // registration listed.
  identity.master = !r.groups.empty() || std::none_of(logins.identities.begin(), logins.identities.end(),
                                                      [&](const auto& e) {
                                                        // If a master registered with group A, a later
                                                        // registration of A without groups is not a master.
                                                        // Registered before any identity listed it, A would
                                                        // count as one.
                                                        const auto& g = e.second.groups;
                                                        return std::find(g.begin(), g.end(), r.identity) != g.end();
                                                      });
  identity.groups = r.groups;
  // With forgetRegistrations set, the attempt is still logged below but no identity is stored, so
  // a challenge for a new one answers kUnknownIdentity.
  r.accepted = !logins.forgetRegistrations;
  if (r.accepted) logins.identities[r.identity] = std::move(identity);
  // Moved last, since r.identity is the map key on the line above.
  logins.registrations.push_back(std::move(r));
}

void SimTokenAuth(SimContext& context, std::span<const uint8_t> request, SimReply& reply) {
  SimLogins& logins = context.server.Logins();
  if (Switched(logins, 90, reply)) return;
  SimField id, challenge;
  SecretBuffer serverKey;
  KeyModel::Block answer{};
  // The answer depends on the server key, the id and the challenge; registered identities are not
  // consulted. ServerKey has to run before ApprovalAnswer, which uses the key it loads.
  if (!FindSimField(Fields(request), 4, id) || id.value.size() != 5 ||
      !FindSimField(Fields(request), 5, challenge) || KeyModel::ServerKey(serverKey) != 0 ||
      !KeyModel::ApprovalAnswer(serverKey, id.value, challenge.value, answer)) {
    reply.status = kBadRequest;
    return;
  }
  std::lock_guard lock(logins.mutex);
  if (logins.wrongApproval) {
    logins.wrongApproval = false;
    // Spoils one answer, then the cleared flag lets the next one through intact.
    answer[0] ^= 0x01;
  }
  if (!Missing(logins, 90)) reply.fields.Bytes(32, answer);
}

}  // namespace Norvane::testing
