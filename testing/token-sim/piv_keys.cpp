// PIV slot keys: GENERATE ASYMMETRIC KEY PAIR, key import and removal
// through CHANGE REFERENCE DATA, and signing with GENERAL AUTHENTICATE.
#include "testing/token-sim/piv_keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <optional>
#include <string>

#include "testing/token-sim/ber.h"
#include "testing/token-sim/key_references.h"

namespace Norvane::TokenSim {
namespace {

// Creates, imports, stores and uses PIV slot keys, with OpenSSL doing the arithmetic.
// GenerateKeyPair and ImportPivKey fill a PivKey and pass it to StoreKey, which writes it as one
// TLV record into the token's secrets; PivAuthenticate gets it back through LoadKey and signs with
// it. A key is stored only after every check has passed, so a refused command leaves the slot's
// earlier key in place. Firmware 112 is the dividing line for the algorithms, the slots and the
// import blocks that are accepted.
constexpr uint8_t kRsa1024 = 0x06, kRsa2048 = 0x07, kEccP256 = 0x11, kEccP384 = 0x14;
constexpr uint8_t kFirmwareExtended = 112;
// Sums of the layouts below: 3 x 140 = 420, 3 x 264 = 792, 2 x 264 + 5 x 136 = 1208 and 3 x 52 =
// 156.
constexpr size_t kOldBlock = 420, kPlainBlock = 792, kCrtBlock = 1208, kEccBlock = 156;
// Header plus words: 8 + 33 x 4 = 140, 4 + 65 x 4 = 264, 4 + 33 x 4 = 136. An E52 is 4 + 48 bytes,
// enough for P-384.
constexpr size_t kL140 = 140, kL264 = 264, kL136 = 136, kE52 = 52;
constexpr size_t kMaxEcChallenge = 64;

struct BnFree {
  // Clears the number's memory before freeing it, since many of these are private values.
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

bool IsRsa(uint8_t alg) { return alg == kRsa1024 || alg == kRsa2048; }
bool IsEcc(uint8_t alg) { return alg == kEccP256 || alg == kEccP384; }
// This helper, EcSize and CurveOf have no error result: whatever is not the first algorithm counts
// as the second. Check with IsRsa or IsEcc beforehand.
int RsaBits(uint8_t alg) { return alg == kRsa1024 ? 1024 : 2048; }
size_t EcSize(uint8_t alg) { return alg == kEccP256 ? 32 : 48; }
const char* CurveOf(uint8_t alg) { return alg == kEccP256 ? "P-256" : "P-384"; }

// 0x9A gives "pivkey.9a". Storing, loading and removal all go through this name, so a change here
// loses the keys already held.
std::string KeyName(uint8_t reference) {
  static const char kDigits[] = "0123456789abcdef";
  return std::string("pivkey.") + kDigits[reference >> 4] + kDigits[reference & 0xF];
}

// A slot key as the token holds it; numbers big-endian.
struct PivKey {
  // 0 stands for no usable algorithm, and LoadKey refuses it.
  uint8_t algorithm = 0;
  SecretBuffer n, e, d;           // RSA; n padded to the key size, d likewise
  SecretBuffer point, privateKey;  // ECC: 04 x y, and the private value
};

// Appends tag, BER length and value. The length takes the shortest form: 32 bytes give 20, 128
// give 81 80, and 256 give 82 01 00. The value must not lie inside out, because the resize may
// move that buffer.
void AppendRecord(SecretBuffer& out, uint8_t tag, std::span<const uint8_t> value) {
  const size_t n = value.size();
  Bytes header = {tag};
  if (n > 0xFF) header.insert(header.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  else if (n > 0x7F) header.insert(header.end(), {0x81, static_cast<uint8_t>(n)});
  else header.push_back(static_cast<uint8_t>(n));
  const size_t at = out.size();
  out.Resize(at + header.size() + n);
  std::copy(header.begin(), header.end(), out.data() + at);
  std::copy(value.begin(), value.end(), out.data() + at + header.size());
}

void StoreKey(TokenState& state, uint8_t reference, const PivKey& key) {
  SecretBuffer record;
  AppendRecord(record, 0x80, std::span(&key.algorithm, 1));
  if (IsRsa(key.algorithm)) {
    AppendRecord(record, 0x81, key.n.span());
    AppendRecord(record, 0x82, key.e.span());
    AppendRecord(record, 0x83, key.d.span());
  } else {
    AppendRecord(record, 0x86, key.point.span());
    AppendRecord(record, 0x87, key.privateKey.span());
  }
  // Replaces whatever key the slot held, even one of another algorithm.
  state.secrets[KeyName(reference)] = std::move(record);
}

// False for an empty slot, a malformed record, an unknown tag or an unknown algorithm. The key may
// be partly filled by then, so callers must not use it after a false result.
bool LoadKey(const TokenState& state, uint8_t reference, PivKey& key) {
  auto it = state.secrets.find(KeyName(reference));
  if (it == state.secrets.end()) return false;
  const std::span<const uint8_t> record = it->second.span();
  for (size_t pos = 0; pos < record.size();) {
    Tlv t;
    if (!ReadTlv(record, pos, t)) return false;
    const auto put = [&t](SecretBuffer& b) { b.Assign(t.value.data(), t.value.size()); };
    switch (t.tag) {
      // A value that is not exactly one byte becomes 0 and fails the check at the end.
      case 0x80: key.algorithm = t.value.size() == 1 ? t.value[0] : 0; break;
      case 0x81: put(key.n); break;
      case 0x82: put(key.e); break;
      case 0x83: put(key.d); break;
      case 0x86: put(key.point); break;
      case 0x87: put(key.privateKey); break;
      default: return false;
    }
  }
  return IsRsa(key.algorithm) || IsEcc(key.algorithm);
}

Bn ToBn(std::span<const uint8_t> bytes) {
  return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// Pads with leading zeros up to width. A number that does not fit gives an empty buffer, which is
// how AcceptRsa notices an oversized d.
SecretBuffer FromBn(const BIGNUM* bn, size_t width) {
  SecretBuffer out(width);
  if (BN_bn2binpad(bn, out.data(), static_cast<int>(width)) < 0) out.Clear();
  return out;
}

// No leading zeros: 65537 becomes 01 00 01.
SecretBuffer MinimalBytes(const BIGNUM* bn) { return FromBn(bn, static_cast<size_t>(BN_num_bytes(bn))); }

Bn GetBn(EVP_PKEY* pkey, const char* name) {
  // Starting from null makes OpenSSL allocate the number, so the returned Bn owns it.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) return nullptr;
  return Bn(bn);
}

// x and y must each be exactly EcSize(alg) bytes, since they are copied without a length check.
// The point is 65 bytes for P-256 and 97 for P-384.
SecretBuffer EcPoint(uint8_t alg, std::span<const uint8_t> x, std::span<const uint8_t> y) {
  const size_t size = EcSize(alg);
  SecretBuffer point(1 + 2 * size);
  point[0] = 0x04;
  std::copy(x.begin(), x.end(), point.data() + 1);
  std::copy(y.begin(), y.end(), point.data() + 1 + size);
  return point;
}

// The OpenSSL key of an ECC slot key; null when the parts do not form one.
Pkey EcKey(uint8_t alg, std::span<const uint8_t> point, std::span<const uint8_t> privateKey) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                         &OSSL_PARAM_BLD_free);
  // The builder keeps only references to the pushed values until OSSL_PARAM_BLD_to_param runs, so
  // priv and the point's bytes must live until then.
  Bn priv = ToBn(privateKey);
  if (!build || !priv ||
      OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, CurveOf(alg), 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1)
    return nullptr;
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
      OSSL_PARAM_BLD_to_param(build.get()), &OSSL_PARAM_free);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return nullptr;
  Pkey key(raw);
  // Building the key does not prove that its halves match. The public check tests the point
  // against the curve, and the pairwise check tests that the private value yields that point.
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1 || EVP_PKEY_pairwise_check(check.get()) != 1)
    return nullptr;
  return key;
}

std::optional<PivKey> GenerateKey(uint8_t alg) {
  PivKey key;
  key.algorithm = alg;
  if (IsRsa(alg)) {
    // The size travels as a variadic argument and is read as size_t. Without the cast an int would
    // be passed, and the compiler would not convert it.
    Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(RsaBits(alg))));
    if (!pkey) return std::nullopt;
    Bn n = GetBn(pkey.get(), OSSL_PKEY_PARAM_RSA_N), e = GetBn(pkey.get(), OSSL_PKEY_PARAM_RSA_E),
       d = GetBn(pkey.get(), OSSL_PKEY_PARAM_RSA_D);
    if (!n || !e || !d) return std::nullopt;
    const size_t size = static_cast<size_t>(RsaBits(alg) / 8);
    // n and d get the full key size even with leading zeros, because SignRsa takes the block and
    // signature length from n.
    key.n = FromBn(n.get(), size);
    key.e = MinimalBytes(e.get());
    key.d = FromBn(d.get(), size);
  } else {
    Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", CurveOf(alg)));
    if (!pkey) return std::nullopt;
    Bn x = GetBn(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_X), y = GetBn(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_Y),
       priv = GetBn(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY);
    if (!x || !y || !priv) return std::nullopt;
    const size_t size = EcSize(alg);
    // The temporary buffers live until the end of this statement, long enough for EcPoint to copy
    // from their spans.
    key.point = EcPoint(alg, FromBn(x.get(), size).span(), FromBn(y.get(), size).span());
    key.privateKey = FromBn(priv.get(), size);
  }
  return key;
}

// Least significant byte first: 01 00 01 00 reads as 0x00010001 = 65537.
uint32_t LoadU32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

// A number from a word layout: u32 count, [u32 bit length,] `words` u32
// words least significant first. The host must leave no zero word on top
// of the count, no bits beyond it, and give the right bit length.
Bn WordsToNumber(std::span<const uint8_t> layout, size_t words, bool bitLength) {
  const size_t header = bitLength ? 8 : 4;
  const uint32_t count = LoadU32(layout, 0);
  // This has to come before the first use of word(count - 1), which would otherwise read past the
  // layout.
  if (count > words) return nullptr;
  auto word = [&](size_t i) { return LoadU32(layout, header + 4 * i); };
  if (count > 0 && word(count - 1) == 0) return nullptr;
  for (size_t i = count; i < words; ++i)
    if (word(i) != 0) return nullptr;
  if (bitLength) {
    // Two words with a top word of 1 make 32 + 1 = 33 bits.
    const uint32_t bits = count == 0 ? 0 : (count - 1) * 32 + std::bit_width(word(count - 1));
    if (LoadU32(layout, 4) != bits) return nullptr;
  }
  SecretBuffer be(4 * count);
  for (size_t i = 0; i < count; ++i) {
    // Takes the words from the top down and each word's high byte first, which turns the layout
    // into big-endian.
    const uint32_t w = word(count - 1 - i);
    for (size_t j = 0; j < 4; ++j) be[4 * i + j] = static_cast<uint8_t>(w >> (24 - 8 * j));
  }
  return ToBn(be.span());
}

// An E52 layout: u32 0, the number's `size` big-endian bytes, zero fill.
bool E52ToBytes(std::span<const uint8_t> layout, size_t size, SecretBuffer& out) {
  const auto zero = [](uint8_t b) { return b == 0; };
  if (!std::all_of(layout.begin(), layout.begin() + 4, zero) ||
      !std::all_of(layout.begin() + 4 + static_cast<std::ptrdiff_t>(size), layout.end(), zero))
    return false;
  out.Assign(layout.data() + 4, size);
  return true;
}

// Sets key.n/e/d from the numbers of an RSA import, after checking that
// they form a key of the size P1 names.
bool AcceptRsa(uint8_t alg, const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, PivKey& key) {
  BnCtx ctx(BN_CTX_new());
  if (!ctx || BN_num_bits(n) != RsaBits(alg) || !BN_is_odd(e) || BN_is_one(e) || BN_is_zero(d)) return false;
  // m^(ed) = m for a fixed and a random m.
  Bn m(BN_new()), c(BN_new()), back(BN_new());
  if (!m || !c || !back) return false;
  // The random value could come out as 0 or 1, which pass with any exponents; the fixed 2 rules
  // out relying on that alone.
  for (int round = 0; round < 2; ++round) {
    if (round == 0 ? BN_set_word(m.get(), 2) != 1 : BN_rand_range(m.get(), n) != 1) return false;
    if (BN_mod_exp(c.get(), m.get(), e, n, ctx.get()) != 1 ||
        BN_mod_exp(back.get(), c.get(), d, n, ctx.get()) != 1 || BN_cmp(back.get(), m.get()) != 0)
      return false;
  }
  const size_t size = static_cast<size_t>(RsaBits(alg) / 8);
  key.algorithm = alg;
  key.n = FromBn(n, size);
  key.e = MinimalBytes(e);
  key.d = FromBn(d, size);
  // A d too long for the key size was left empty by FromBn and is refused here.
  return !key.n.empty() && !key.d.empty();
}

// e, n, p, q, dP, dQ, qInv: d is worked out from p and q.
bool AcceptRsaCrt(uint8_t alg, const Bn parts[7], PivKey& key) {
  const BIGNUM *e = parts[0].get(), *n = parts[1].get(), *p = parts[2].get(), *q = parts[3].get(),
               *dp = parts[4].get(), *dq = parts[5].get(), *qinv = parts[6].get();
  BnCtx ctx(BN_CTX_new());
  Bn t(BN_new()), p1(BN_new()), q1(BN_new()), phi(BN_new()), d(BN_new());
  if (!ctx || !t || !p1 || !q1 || !phi || !d) return false;
  // Keeps p - 1 and q - 1 above zero, as both serve as moduli below.
  if (BN_cmp(p, BN_value_one()) <= 0 || BN_cmp(q, BN_value_one()) <= 0) return false;
  if (BN_mul(t.get(), p, q, ctx.get()) != 1 || BN_cmp(t.get(), n) != 0) return false;
  // The inverse does not exist when e shares a factor with phi, and the import then fails.
  if (BN_sub(p1.get(), p, BN_value_one()) != 1 || BN_sub(q1.get(), q, BN_value_one()) != 1 ||
      BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) != 1 ||
      BN_mod_inverse(d.get(), e, phi.get(), ctx.get()) == nullptr)
    return false;
  if (BN_mod(t.get(), d.get(), p1.get(), ctx.get()) != 1 || BN_cmp(t.get(), dp) != 0) return false;
  if (BN_mod(t.get(), d.get(), q1.get(), ctx.get()) != 1 || BN_cmp(t.get(), dq) != 0) return false;
  if (BN_mod_mul(t.get(), qinv, q, p, ctx.get()) != 1 || !BN_is_one(t.get())) return false;
  // The modulus size and the trial exponentiation are still to be checked there.
  return AcceptRsa(alg, n, e, d.get(), key);
}

// Parses an import block; false for any block that is not well formed or
// whose numbers do not make a key of P1's kind.
bool ParseImport(uint8_t alg, std::span<const uint8_t> data, PivKey& key) {
  if (IsEcc(alg)) {
    const size_t size = EcSize(alg);
    SecretBuffer x, y, priv;
    if (data.size() != kEccBlock || !E52ToBytes(data.subspan(0, kE52), size, x) ||
        !E52ToBytes(data.subspan(kE52, kE52), size, y) || !E52ToBytes(data.subspan(2 * kE52, kE52), size, priv))
      return false;
    SecretBuffer point = EcPoint(alg, x.span(), y.span());
    // The OpenSSL key serves only as a test here and is dropped; SignEc builds it again from the
    // stored parts.
    if (!EcKey(alg, point.span(), priv.span())) return false;
    key.algorithm = alg;
    key.point = std::move(point);
    key.privateKey = std::move(priv);
    return true;
  }
  if (data.size() == kOldBlock || data.size() == kPlainBlock) {
    // e, d, n
    const bool old = data.size() == kOldBlock;
    // Both layouts have one word more than the largest key needs: 33 words for 1024 bits, 65 for
    // 2048. That word must be zero for n, whose count is then 32 or 64. A 1024-bit key also fits
    // the larger layout.
    const size_t layout = old ? kL140 : kL264, words = old ? 33 : 65;
    Bn e = WordsToNumber(data.subspan(0, layout), words, old);
    Bn d = WordsToNumber(data.subspan(layout, layout), words, old);
    Bn n = WordsToNumber(data.subspan(2 * layout, layout), words, old);
    return e && d && n && AcceptRsa(alg, n.get(), e.get(), d.get(), key);
  }
  if (data.size() == kCrtBlock) {
    // The parts start at 0 (e), 264 (n), 528 (p), 664 (q), 800 (dP), 936 (dQ) and 1072 (qInv), and
    // the last ends at 1208.
    Bn parts[7];
    size_t at = 0;
    for (size_t i = 0; i < 7; ++i) {
      const size_t layout = i < 2 ? kL264 : kL136;
      parts[i] = WordsToNumber(data.subspan(at, layout), i < 2 ? 65 : 33, false);
      if (!parts[i]) return false;
      at += layout;
    }
    return AcceptRsaCrt(alg, parts, key);
  }
  return false;
}

// The bare private-key operation: the host has already padded the block to the modulus length, 256
// bytes for RSA-2048, and its value must be below n.
bool SignRsa(const PivKey& key, std::span<const uint8_t> block, Bytes& out) {
  if (block.size() != key.n.size()) return false;
  Bn m = ToBn(block), n = ToBn(key.n.span()), d = ToBn(key.d.span()), s(BN_new());
  BnCtx ctx(BN_CTX_new());
  if (!m || !n || !d || !s || !ctx || BN_cmp(m.get(), n.get()) >= 0) return false;
  // Makes BN_mod_exp take its constant-time path for the private exponent.
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  if (BN_mod_exp(s.get(), m.get(), d.get(), n.get(), ctx.get()) != 1) return false;
  out.resize(key.n.size());
  // A signature with leading zeros keeps the full modulus length.
  return BN_bn2binpad(s.get(), out.data(), static_cast<int>(out.size())) >= 0;
}

// Signs the challenge as a finished digest, without hashing it, and returns a DER-encoded ECDSA
// signature.
bool SignEc(const PivKey& key, std::span<const uint8_t> digest, Bytes& out) {
  if (digest.empty() || digest.size() > kMaxEcChallenge) return false;
  Pkey pkey = EcKey(key.algorithm, key.point.span(), key.privateKey.span());
  if (!pkey) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  size_t length = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) != 1)
    return false;
  out.resize(length);
  if (EVP_PKEY_sign(ctx.get(), out.data(), &length, digest.data(), digest.size()) != 1) return false;
  out.resize(length);
  return true;
}

bool AlgorithmAllowed(const TokenState& state, uint8_t alg) {
  if (state.profile.firmware < kFirmwareExtended) return alg == kRsa1024;
  return IsRsa(alg) || IsEcc(alg);
}

}  // namespace

bool IsPivKeyReference(const TokenState& state, uint8_t reference) {
  switch (reference) {
    case 0x9A: case 0x9C: case 0x9D: case 0x9E: return true;
    default: break;
  }
  return state.profile.firmware >= kFirmwareExtended && reference >= 0x82 && reference <= 0x95;
}

uint8_t PivKeyAlgorithm(const TokenState& state, uint8_t reference) {
  PivKey key;
  // A record that cannot be read counts as no key, even if its algorithm byte was already parsed.
  return LoadKey(state, reference, key) ? key.algorithm : 0;
}

// The order of the checks decides the status when several things are wrong: P1, then the
// reference, then the authority, then the data. AC 03 80 01 11 asks for a P-256 key.
Reply GenerateKeyPair(CommandContext& ctx, const Command& cmd) {
  TokenState& s = ctx.state;
  if (cmd.p1 != 0x00) return Status(sw::kIncorrectP1P2);
  if (!IsPivKeyReference(s, cmd.p2)) return Status(sw::kDataNotFound);
  if (!HasManagementAuthority(s)) return Status(sw::kSecurityStatus);

  size_t pos = 0;
  Tlv outer;
  if (!ReadTlv(cmd.data, pos, outer) || outer.tag != 0xAC || pos != cmd.data.size())
    return Status(sw::kWrongData);
  // Both spans point into cmd.data. The optional keeps an absent field apart from an empty one,
  // which lets the loop refuse duplicates.
  std::optional<std::span<const uint8_t>> algorithm, exponent;
  for (size_t at = 0; at < outer.value.size();) {
    Tlv item;
    if (!ReadTlv(outer.value, at, item)) return Status(sw::kWrongData);
    if (item.tag != 0x80 && item.tag != 0x82) return Status(sw::kWrongData);
    auto& field = item.tag == 0x80 ? algorithm : exponent;
    if (field) return Status(sw::kWrongData);
    field = item.value;
  }
  if (!algorithm || algorithm->size() != 1 || !AlgorithmAllowed(s, (*algorithm)[0]))
    return Status(sw::kWrongData);
  const uint8_t alg = (*algorithm)[0];
  const Bytes kF4 = {0x01, 0x00, 0x01};
  // The exponent may be left out; if given, it must be for RSA and be exactly the three bytes of
  // 65537.
  if (exponent && (!IsRsa(alg) || !std::equal(exponent->begin(), exponent->end(), kF4.begin(), kF4.end())))
    return Status(sw::kWrongData);

  std::optional<PivKey> key = GenerateKey(alg);
  if (!key) return Status(sw::kNoDiagnosis);
  Bytes inner;
  if (IsRsa(alg)) {
    AppendTlv(inner, 0x81, key->n.span());
    AppendTlv(inner, 0x82, key->e.span());
  } else {
    AppendTlv(inner, 0x86, key->point.span());
  }
  StoreKey(s, cmd.p2, *key);
  Reply r;
  // The tag 7F49 takes two bytes, so 7F goes in front by hand. A P-256 reply starts 7F 49 43 86 41
  // 04, as 2 + 65 = 67 = 0x43.
  r.data.push_back(0x7F);
  AppendTlv(r.data, 0x49, inner);
  return r;
}

// Expects the caller to have settled that P2 is a PIV key reference, as GenerateKeyPair does for
// itself. P1 is checked before removal too, so erasing a key also needs an allowed algorithm.
Reply ImportPivKey(CommandContext& ctx, const Command& cmd) {
  TokenState& s = ctx.state;
  if (!HasManagementAuthority(s)) return Status(sw::kSecurityStatus);
  const uint8_t alg = cmd.p1;
  if (!AlgorithmAllowed(s, alg)) return Status(sw::kIncorrectP1P2);
  const bool older = s.profile.firmware < kFirmwareExtended;
  // Removal: no data from firmware 112, a 420-byte block of FF before.
  const bool erase = older ? cmd.data.size() == kOldBlock &&
                                 std::all_of(cmd.data.begin(), cmd.data.end(), [](uint8_t b) { return b == 0xFF; })
                           : cmd.data.empty();
  if (erase) {
    // Removing from an empty slot succeeds as well.
    s.secrets.erase(KeyName(cmd.p2));
    return Status(sw::kOk);
  }
  if (older && cmd.data.size() != kOldBlock) return Status(sw::kWrongData);
  // The length alone tells the layouts apart, so the old block is refused here before ParseImport,
  // which would accept it.
  if (!older && cmd.data.size() == kOldBlock) return Status(sw::kWrongData);
  PivKey key;
  if (!ParseImport(alg, cmd.data, key)) return Status(sw::kWrongData);
  StoreKey(s, cmd.p2, key);
  return Status(sw::kOk);
}

// An empty slot is reported before the PIN is looked at, and P1 must name the algorithm of the
// stored key.
Reply PivAuthenticate(CommandContext& ctx, const Command& cmd) {
  TokenState& s = ctx.state;
  PivKey key;
  if (!LoadKey(s, cmd.p2, key)) return Status(sw::kDataNotFound);
  if (cmd.p1 != key.algorithm) return Status(sw::kIncorrectP1P2);
  if (!IsVerified(s, kRefPin)) return Status(sw::kSecurityStatus);

  size_t pos = 0;
  Tlv outer;
  if (!ReadTlv(cmd.data, pos, outer) || outer.tag != 0x7C || pos != cmd.data.size())
    return Status(sw::kWrongData);
  std::optional<std::span<const uint8_t>> challenge, response;
  for (size_t at = 0; at < outer.value.size();) {
    Tlv item;
    if (!ReadTlv(outer.value, at, item)) return Status(sw::kWrongData);
    if (item.tag != 0x81 && item.tag != 0x82) return Status(sw::kWrongData);
    auto& field = item.tag == 0x81 ? challenge : response;
    if (field) return Status(sw::kWrongData);
    field = item.value;
  }
  // The empty response field, 82 00, asks for the signature and must be present; it may stand
  // before or after the challenge.
  if (!challenge || !response || !response->empty()) return Status(sw::kWrongData);
  Bytes signature;
  const bool made = IsRsa(key.algorithm) ? SignRsa(key, *challenge, signature)
                                         : SignEc(key, *challenge, signature);
  // A challenge of the wrong length and a failure inside OpenSSL get the same status.
  if (!made) return Status(sw::kWrongData);
  Bytes inner;
  AppendTlv(inner, 0x82, signature);
  Reply r;
  // With RSA-2048 the reply starts 7C 82 01 04 82 82 01 00, followed by the 256 signature bytes.
  AppendTlv(r.data, 0x7C, inner);
  return r;
}

}  // namespace Norvane::TokenSim
