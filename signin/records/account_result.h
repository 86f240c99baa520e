// Result codes of the sign-in operations, the verification flags a token or
// group asks for, and the answers of the record store.
#pragma once
#include <cstdint>

namespace Norvane::signin {

using AccountResult = int32_t;
inline constexpr AccountResult kAccountOk = 0;
inline constexpr AccountResult kAccountWrongPin = 1;       // tries remaining reported
inline constexpr AccountResult kAccountPinBlocked = 2;
inline constexpr AccountResult kAccountNoPermission = 3;   // no usable record, token not allowed, PIN missing, password not obtained or changed
inline constexpr AccountResult kAccountFailure = 4;        // token or storage failure
inline constexpr AccountResult kAccountApproval = 5;       // server approval failed or offline use refused
inline constexpr AccountResult kAccountUnsupported = 7;    // a kind of verification this software lacks

// Verification flags (a byte).
inline constexpr uint8_t kVerifyPin = 0x01;
inline constexpr uint8_t kVerifyServer = 0x08;            // the token's server must approve
inline constexpr uint8_t kVerifyServerOrOffline = 0x10;   // approval, or failing that one counted offline use
inline constexpr uint8_t kVerifyKnown = kVerifyPin | kVerifyServer | kVerifyServerOrOffline;

// AccountRecordLoad.
inline constexpr int32_t kRecordAbsent = -1;
inline constexpr int32_t kRecordCurrent = 0;
inline constexpr int32_t kRecordStale = 1;

// AccountRecordStore and the pending steps.
inline constexpr int32_t kStoreOk = 0;
inline constexpr int32_t kStoreValueFailed = -1;
inline constexpr int32_t kStoreKeyFailed = -2;

// AccountRecordDelete.
inline constexpr int32_t kDeleteOk = 0;
inline constexpr int32_t kDeleteNoAccountsKey = -1;
inline constexpr int32_t kDeleteFailed = -2;

}  // namespace Norvane::signin
