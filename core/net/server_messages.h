// Message tags, reply fields and reply time-outs of the management and
// vault server protocol. A message is one constructed TLV element whose
// one-byte tag lies in 0x40-0x7F; the reply carries the request's tag.
// Reply fields: 1 status (0 or a Win32 code of the server), 32 and up the
// results, 128 an optional text for the user after field 1.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "core/token/codec/tlv.h"

namespace Norvane {

inline constexpr uint8_t MSG_HELLO = 64;
inline constexpr uint8_t MSG_CHALLENGE = 65;
inline constexpr uint8_t MSG_RESPONSE = 66;
inline constexpr uint8_t MSG_REGISTER = 67;
inline constexpr uint8_t MSG_LIST_VAULTS = 68;
inline constexpr uint8_t MSG_GET_VAULT_ACCOUNT = 69;
inline constexpr uint8_t MSG_SET_VAULT_ACCOUNT = 70;
inline constexpr uint8_t MSG_QUERY_CODE = 71;
inline constexpr uint8_t MSG_ACCESS_HISTORY = 72;
inline constexpr uint8_t MSG_GET_ITEM = 73;
inline constexpr uint8_t MSG_SAVE_POLICY = 74;
inline constexpr uint8_t MSG_VAULT_INFO = 76;
inline constexpr uint8_t MSG_SET_VAULT_LABEL = 77;
inline constexpr uint8_t MSG_LIST_FILES = 78;
inline constexpr uint8_t MSG_SET_FILE_INFO = 79;
inline constexpr uint8_t MSG_CREATE_FILE = 80;
inline constexpr uint8_t MSG_DELETE_FILE = 81;
inline constexpr uint8_t MSG_MOVE_FILE = 82;
inline constexpr uint8_t MSG_READ_FILE = 83;
inline constexpr uint8_t MSG_WRITE_FILE = 84;
inline constexpr uint8_t MSG_PKI_REQUEST = 85;
inline constexpr uint8_t MSG_PKI_RESULT = 86;
inline constexpr uint8_t MSG_MANAGEMENT_EXCHANGE = 87;
inline constexpr uint8_t MSG_TOKEN_RELAY = 88;
inline constexpr uint8_t MSG_MANAGEMENT_LOG = 89;
inline constexpr uint8_t MSG_TOKEN_AUTH = 90;
inline constexpr uint8_t MSG_UPDATE_TOKEN = 91;
// Records inside messages, and the soft-token file body.
inline constexpr uint8_t SOFT_CHALLENGE = 97;
inline constexpr uint8_t SOFT_RESPONSE = 98;
inline constexpr uint8_t SOFT_CONFIRM = 99;
inline constexpr uint8_t SOFT_TOKEN_FILE = 124;

inline constexpr uint32_t FIELD_STATUS = 1;
inline constexpr uint32_t FIELD_SERVER_MESSAGE = 128;

// The wait for a reply to begin; the rest of it is read under the record
// layer's own 10000 ms rule.
inline constexpr uint32_t kReplyTimeoutMs = 10000;
inline constexpr uint32_t kLongReplyTimeoutMs = 120000;

// The reply time-out of a request: long for the certificate work, the
// remote management exchange and the token relay.
inline constexpr uint32_t ReplyTimeoutFor(uint8_t tag) {
  return tag >= MSG_PKI_REQUEST && tag <= MSG_TOKEN_RELAY ? kLongReplyTimeoutMs : kReplyTimeoutMs;
}

// The reader at the fields of a reply when its message is tagged `tag`.
inline bool OpenReply(std::span<const uint8_t> reply, uint8_t tag, TlvReader& reader) {
  reader = TlvReader::Over(reply);
  return reader.Next() && reader.tag == tag && reader.Descend();
}

// An entry of several reply lists: a number and two texts.
struct TextPairEntry {
  uint32_t number = 0;
  std::string first;
  std::string second;
};

}  // namespace Norvane
