// Field numbers of the vault file and vault account messages, and the
// marker byte in front of every enciphered name component. Declared here
// once: the server reads them as they are.
#pragma once
#include <cstdint>

namespace Norvane::vault_fields {

// Request fields most vault messages carry.
inline constexpr uint32_t kFieldPath = 2;
inline constexpr uint32_t kFieldAccount = 3;

// MSG_LIST_FILES
inline constexpr uint32_t kFieldRecursive = 4;
inline constexpr uint32_t kFieldName = 32;
inline constexpr uint32_t kFieldIsFolder = 33;
inline constexpr uint32_t kFieldSize = 34;
inline constexpr uint32_t kFieldTime = 36;
inline constexpr uint32_t kFieldAttributes = 37;
// MSG_SET_FILE_INFO
inline constexpr uint32_t kFieldKeyOut = 0;
inline constexpr uint32_t kFieldInfoSize = 4;
inline constexpr uint32_t kFieldInfoTime = 5;
inline constexpr uint32_t kFieldInfoDeny = 6;
inline constexpr uint32_t kFieldInfoAccess = 7;
inline constexpr uint32_t kFieldInfoAttributes = 8;
// MSG_CREATE_FILE
inline constexpr uint32_t kFieldFolder = 4;
// MSG_MOVE_FILE
inline constexpr uint32_t kFieldMoveSource = 4;
inline constexpr uint32_t kFieldMoveTarget = 5;
inline constexpr uint32_t kFieldMoveReplace = 6;
inline constexpr uint32_t kFieldMoveCopy = 7;
inline constexpr uint32_t kFieldMoveWorkingCopy = 8;
inline constexpr uint32_t kFieldMoveVault = 9;
// MSG_READ_FILE and MSG_WRITE_FILE
inline constexpr uint32_t kFieldOffset = 4;
inline constexpr uint32_t kFieldLength = 5;
inline constexpr uint32_t kFieldReadSequence = 6;
inline constexpr uint32_t kFieldData = 5;
inline constexpr uint32_t kFieldWriteSequence = 9;
inline constexpr uint32_t kFieldTotal = 10;
inline constexpr uint32_t kFieldBlock = 32;
inline constexpr uint32_t kFieldReplySequence = 33;

// MSG_GET_VAULT_ACCOUNT reply
inline constexpr uint32_t kFieldEncryptedId = 32;
inline constexpr uint32_t kFieldKeySet = 33;
inline constexpr uint32_t kFieldEntry = 34;
inline constexpr uint32_t kFieldKind = 35;
// MSG_SET_VAULT_ACCOUNT request
inline constexpr uint32_t kFieldPreviousId = 3;
inline constexpr uint32_t kFieldAccountId = 4;
inline constexpr uint32_t kFieldSetEncryptedId = 5;
inline constexpr uint32_t kFieldSetKeySet = 6;
inline constexpr uint32_t kFieldSetEntry = 7;
// MSG_VAULT_INFO and MSG_SET_VAULT_LABEL (the account in kFieldAccount)
inline constexpr uint32_t kFieldLabel = 32;
inline constexpr uint32_t kFieldDescription = 33;
inline constexpr uint32_t kFieldCapacity = 34;
inline constexpr uint32_t kFieldFreeSpace = 35;
inline constexpr uint32_t kFieldIdentifier = 36;
inline constexpr uint32_t kFieldSetLabel = 4;
inline constexpr uint32_t kFieldSetDescription = 5;
inline constexpr uint32_t kFieldDeleteVault = 6;
inline constexpr uint32_t kFieldLeaveVault = 7;

// The first plain byte of an enciphered name component.
inline constexpr uint8_t kNameMarker = 'M';

}  // namespace Norvane::vault_fields
