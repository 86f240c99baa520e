// The names of the token library's settings (platform/settings.h) and the
// sizes their values must have.
#pragma once
#include <cstddef>

namespace Norvane {

// The device signature a token's SELECT reply must carry (7 + 16 bytes).
inline constexpr char kDeviceSignatureSetting[] = "token.device_signature";
// The built-in card management key (3DES).
inline constexpr char kManagementKeySetting[] = "token.card_management_key";
inline constexpr size_t kManagementKeyLength = 24;
// The built-in offline-unlock value.
inline constexpr char kOfflineUnlockSetting[] = "token.offline_unlock_value";
inline constexpr size_t kOfflineUnlockLength = 32;
// The key of the offline-use counter.
inline constexpr char kOfflineCounterKeySetting[] = "token.offline_counter_key";
inline constexpr size_t kOfflineCounterKeyLength = 32;
// The CCC card identifier prefix and the CHUID's FASC-N.
inline constexpr char kCccPrefixSetting[] = "token.ccc_card_id_prefix";
inline constexpr size_t kCccPrefixLength = 16;
inline constexpr char kChuidFascnSetting[] = "token.chuid_fasc_n";
inline constexpr size_t kFascnLength = 25;
// The secure channel's sealed bootstrap key, its seal and IV counter block.
inline constexpr char kBootstrapSealedSetting[] = "token.channel_bootstrap_sealed";
inline constexpr char kBootstrapSealKeySetting[] = "token.channel_bootstrap_seal_key";
inline constexpr char kBootstrapSealIvSetting[] = "token.channel_bootstrap_seal_iv";
inline constexpr char kCounterBlockSetting[] = "token.channel_iv_counter_block";
// The server token's PIN and the answer a token personalised without
// answers keeps.
inline constexpr char kServerPinSetting[] = "token.server_token_pin";
inline constexpr char kDefaultAnswerSetting[] = "token.default_security_answer";

// The initial value and key input that go with every token cipher on a key
// set's protected secret: secure drives and the sign-in account secrets.
inline constexpr char kKeySetSecretIvSetting[] = "drive.secret_iv";
inline constexpr size_t kKeySetSecretIvLength = 16;
inline constexpr char kKeySetSecretKeyInputSetting[] = "drive.secret_key_input";
inline constexpr size_t kKeySetSecretKeyInputLength = 32;

}  // namespace Norvane
