// Vault accounts: the server keeps, for each vault, a key set from which
// only the token recovers the vault key, the groups' privileges and the
// account's kind. The account-id cipher and the name cipher are AES-CTR
// streams under the vault key with built-in counter blocks (settings).
//
// The name cipher's key stream depends only on the vault key and the
// length of a name: two names of the same length are enciphered with the
// same stream. The server and the other clients fix this form.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/net/channel_ciphers.h"
#include "core/token/codec/token_id.h"
#include "platform/secret_buffer.h"

namespace Norvane {

class NrUsbToken;

// The settings of the vault ciphers.
inline constexpr std::string_view kVaultUnwrapIvSetting = "vault.key_unwrap_iv";                // 16 bytes
inline constexpr std::string_view kVaultUnwrapParameterSetting = "vault.key_unwrap_parameter";  // 32 bytes
inline constexpr std::string_view kAccountIdCounterSetting = "vault.account_id_counter_block";  // 16 bytes
inline constexpr std::string_view kNameCounterFirstSetting = "vault.name_counter_first";        // 1 byte
inline constexpr std::string_view kNameLengthOffsetSetting = "vault.name_length_offset";        // 1 byte
inline constexpr std::string_view kNameCounterRestSetting = "vault.name_counter_rest";          // 14 bytes

// Privileges of a vault privilege entry.
inline constexpr uint32_t kPrivilegeNone = 0;
inline constexpr uint32_t kPrivilegeReadOnly = 1;
inline constexpr uint32_t kPrivilegeReadWrite = 2;
inline constexpr uint32_t kPrivilegeManager = 3;

struct VaultPrivilegeEntry {
  TokenId id{};
  uint32_t privilege = kPrivilegeNone;

  bool operator==(const VaultPrivilegeEntry&) const = default;
};
// On the wire: the five id bytes and the privilege's low byte.
inline constexpr size_t kPrivilegeEntrySize = 6;

// Account kinds the server names.
inline constexpr uint8_t kVaultEncrypted = 0;
inline constexpr uint8_t kVaultShare = 1;
inline constexpr uint8_t kVaultSecondShare = 2;
// The session's account kind of an opened encrypted vault.
inline constexpr uint32_t kSessionEncryptedVault = 3;
// Whether a session's account kind keeps its names in plain text.
inline constexpr bool IsUnencryptedVaultKind(uint32_t kind) { return kind == 0 || kind == kVaultSecondShare; }
// The account id a session uses for every unencrypted vault.
inline constexpr uint64_t kShareAccountId = 0x3C961CEC;
// The server has no account for the token yet.
inline constexpr uint32_t kNoVaultAccount = 156;
inline constexpr TokenId kEveryoneGroupId = {0, 0, 0, 0, 9};

// Whether the id names a Master group: role 0x81 or 0x82 and any of the
// low six bits of the last byte set.
bool IsMasterGroup(const TokenId& id);

// The vault key from the key set, deciphered on the token with the
// built-in IV and parameter. 0 or the token's result (17 a wrong magic).
[[nodiscard]] int32_t UnwrapAccountKey(NrUsbToken& token, std::span<const uint8_t, 2280> keySet, SecretBuffer& key);

// The account-id cipher (its own inverse); false when the key or the
// setting cannot be used.
[[nodiscard]] bool CipherAccountId(const SecretBuffer& vaultKey, uint64_t in, uint64_t& out);

// The name cipher on a vault key: the counter block is made afresh for
// each component from its length.
class NameCipher {
 public:
  // False when the key or the settings cannot be used.
  [[nodiscard]] bool Open(const SecretBuffer& vaultKey);
  // Deciphers n bytes in place under the counter block for length n.
  [[nodiscard]] bool Crypt(uint8_t* data, size_t n);

 private:
  AesCtrCipher ctr_;
  uint8_t first_ = 0;
  uint8_t lengthOffset_ = 0;
  std::array<uint8_t, 14> rest_{};
};

// Appends the name of one encoded component (Base64Url of the cipher over
// "M" and the name). An empty component or one over 264 characters adds
// nothing and gives 0; 31 when it does not decipher to "M...". The name
// ends at its first zero byte; its bytes are passed on as they are.
[[nodiscard]] uint32_t DecryptNameComponent(std::string& out, std::string_view encoded, NameCipher& cipher);

// The length of a key set without its trailing zero bytes.
size_t TrimmedKeySetLength(std::span<const uint8_t> keySet);

}  // namespace Norvane
