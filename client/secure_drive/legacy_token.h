// The old version's token library ("Norvane4"), which alone opens the key
// blob of a container made by the old version. It is loaded only from the
// install folder, by absolute path, and unloaded after use.
//
// Its C functions: int VerifyNorvaneUser(void* ownerWindow, int flags)
// (0: the old token's user is verified) and int GetHdrPassword(const
// uint8_t keyBlob[2280], uint8_t secret[32]) (0: the secret is written).
#pragma once
#include <string>

#include "client/program/install_path.h"
#include "core/token/card/key_records.h"
#include "platform/secret_buffer.h"

class wxWindow;

namespace Norvane {

inline constexpr std::string_view kLegacyLibraryFile = "libNorvane4.so";


// LegacyResult, or GetHdrPassword's own nonzero answer. `secret` (32
// bytes) holds the drive secret on 0.
[[nodiscard]] int ReadLegacyDriveSecret(wxWindow* owner, const KeySet& keyBlob, SecretBuffer& secret);

}  // namespace Norvane
