// The instruction bytes of the token's commands, in one place.
#pragma once
#include <cstdint>

namespace Norvane {

// ISO 7816 and PIV.
// The token applet's AID, named by SELECT.
inline constexpr uint8_t kTokenAppletAid[] = {0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00};

inline constexpr uint8_t kInsVerify = 0x20;
inline constexpr uint8_t kInsChangeReference = 0x24;
inline constexpr uint8_t kInsGenerateKeyPair = 0x47;
inline constexpr uint8_t kInsGeneralAuthenticate = 0x87;
inline constexpr uint8_t kInsSelect = 0xA4;
inline constexpr uint8_t kInsGetResponse = 0xC0;
inline constexpr uint8_t kInsGetData = 0xCB;
inline constexpr uint8_t kInsPutData = 0xDB;
// The token's own.
inline constexpr uint8_t kInsRandom = 0xE5;
inline constexpr uint8_t kInsKeyRecord = 0xE6;
inline constexpr uint8_t kInsWrapKey = 0xE7;
inline constexpr uint8_t kInsKeySetCipher = 0xE8;
inline constexpr uint8_t kInsEnvelope = 0xE9;      // a command inside the secure channel
inline constexpr uint8_t kInsPeerWrap = 0xEB;
inline constexpr uint8_t kInsKeyTransfer = 0xEC;
inline constexpr uint8_t kInsAuthState = 0xED;
inline constexpr uint8_t kInsMassStorage = 0xEF;

// The reply size every card command takes (an extended Le).
inline constexpr uint32_t kMaxReply = 65536;

}  // namespace Norvane
