/*
 * Deciphers a 32-byte value from a 7C template under a key derived from the session's chain key
 * and returns it in a 7C template of its own. The form of the data is checked before the chain key
 * is looked up, so malformed data gets 6A80 even when no chain key is loaded.
 */
#include "testing/token-sim/association_key.h"

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <span>

#include "testing/key-model/key_model.h"
#include "testing/token-sim/ber.h"
#include "testing/token-sim/key_store.h"

namespace Norvane::TokenSim {
namespace {

constexpr uint8_t kAlgorithmAes256 = 0x0C;

bool EcbDecipher(const SecretBuffer& key, std::span<const uint8_t> in, uint8_t* out) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       &EVP_CIPHER_CTX_free);
  int n = 0, tail = 0;
  // With padding left on, OpenSSL would hold back the last block and check it as padding; off, 32
  // bytes in give 32 bytes out.
  return ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         EVP_DecryptUpdate(ctx.get(), out, &n, in.data(), static_cast<int>(in.size())) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) == 1;
}

}  // namespace

Reply AssociationAuthenticate(CommandContext& ctx, const Command& cmd) {
  if (cmd.p1 != kAlgorithmAes256) return Status(sw::kIncorrectP1P2);
  size_t pos = 0;
  Tlv outer;
  if (!ReadTlv(cmd.data, pos, outer) || outer.tag != 0x7C || pos != cmd.data.size())
    return Status(sw::kWrongData);
  std::optional<std::span<const uint8_t>> input, response;
  for (size_t at = 0; at < outer.value.size();) {
    Tlv item;
    if (!ReadTlv(outer.value, at, item)) return Status(sw::kWrongData);
    // The two items may come in either order; a repeated one fails its test and ends in 6A80.
    if (item.tag == 0x80 && !input) input = item.value;
    else if (item.tag == 0x82 && !response) response = item.value;
    else return Status(sw::kWrongData);
  }
  if (!input || input->size() != KeyModel::kKeySize || !response || !response->empty())
    return Status(sw::kWrongData);
  SecretBuffer chain;
  if (!SessionKey(ctx.state, kChainKey, chain)) return Status(sw::kSecurityStatus);

  SecretBuffer plain(KeyModel::kKeySize);
  if (!EcbDecipher(KeyModel::AssociationKey(chain), *input, plain.data()))
    return Status(sw::kNoDiagnosis);
  Bytes inner;
  AppendTlv(inner, 0x82, plain.span());
  Reply r;
  AppendTlv(r.data, 0x7C, inner);
  // This is a second copy of the deciphered value, wiped once the reply has its own: 82 20 and 32
  // bytes, inside 7C 22, 36 bytes in all.
  SecureWipe(inner.data(), inner.size());
  return r;
}

}  // namespace Norvane::TokenSim
