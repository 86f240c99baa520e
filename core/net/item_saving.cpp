#include "core/net/item_saving.h"

#include <algorithm>
#include <cstdio>

#include "core/net/nrv_connection.h"
#include "core/net/server_messages.h"
#include "core/token/codec/tlv.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

// MSG_SAVE_POLICY request fields.
constexpr uint32_t kFieldItemId = 4;
constexpr uint32_t kFieldName = 5;
constexpr uint32_t kFieldBlocked = 6;
constexpr uint32_t kFieldDuplicate = 7;
constexpr uint32_t kFieldSealedPolicy = 8;
constexpr uint32_t kFieldGroup = 9;
constexpr uint32_t kFieldEmail = 10;
constexpr uint32_t kFieldPhone = 11;
constexpr uint32_t kFieldNewId = 32;
// MSG_UPDATE_TOKEN request fields.
constexpr uint32_t kFieldUpdateId = 4;
constexpr uint32_t kFieldUpdateName = 8;

constexpr uint32_t kSaveReserve = 4096;
constexpr size_t kItemCodeLength = 11;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c & 0x0F) + 9;
}

uint64_t IdNumber(const TokenId& id) {
  uint64_t n = 0;
  for (uint8_t b : id) n = n << 8 | b;
  return n;
}

bool OpenReply(const TlvWriter& writer, uint8_t tag, TlvReader& reader) {
  reader = TlvReader::Over(writer.buffer);
  return reader.Next() && reader.tag == tag && reader.Descend();
}

// The fields of one save; each is sent only when given.
struct SaveFields {
  const std::string* name = nullptr;
  const bool* blocked = nullptr;
  const std::vector<std::array<uint8_t, 6>>* duplicates = nullptr;
  const std::vector<uint8_t>* sealedPolicy = nullptr;
  const std::vector<TokenId>* groups = nullptr;
  const std::string* email = nullptr;
  const std::string* phone = nullptr;
};

// MSG_SAVE_POLICY: 0, 87 a reply without its container, or the request's code.
uint32_t SendSave(NrvConnection& c, const ItemId& id, const SaveFields& f, ItemId* newId) {
  TlvWriter writer(kSaveReserve);
  if (id[0] == 0)
    writer.AddBytes(kFieldItemId, id.data() + 1, static_cast<uint32_t>(id.size() - 1));
  else
    writer.AddBytes(kFieldItemId, id.data(), static_cast<uint32_t>(id.size()));
  if (f.name != nullptr) writer.AddText(kFieldName, *f.name);
  if (f.blocked != nullptr) writer.AddUint(kFieldBlocked, *f.blocked ? 1 : 0);
  if (f.duplicates != nullptr)
    for (const auto& d : *f.duplicates) writer.AddBytes(kFieldDuplicate, d.data(), static_cast<uint32_t>(d.size()));
  if (f.sealedPolicy != nullptr)
    writer.AddBytes(kFieldSealedPolicy, f.sealedPolicy->data(), static_cast<uint32_t>(f.sealedPolicy->size()));
  if (f.groups != nullptr)
    for (const TokenId& g : *f.groups) writer.AddBytes(kFieldGroup, g.data(), static_cast<uint32_t>(g.size()));
  if (f.email != nullptr) writer.AddText(kFieldEmail, *f.email);
  if (f.phone != nullptr) writer.AddText(kFieldPhone, *f.phone);
  writer.Wrap(MSG_SAVE_POLICY);
  if (const uint32_t r = c.SendRequest(writer, ReplyTimeoutFor(MSG_SAVE_POLICY)); r != ERROR_SUCCESS) return r;
  TlvReader reader;
  if (!OpenReply(writer, MSG_SAVE_POLICY, reader)) return ERROR_INVALID_PARAMETER;
  if (newId != nullptr && reader.FindFirst(kFieldNewId) && reader.valueLength == static_cast<int32_t>(newId->size()))
    std::copy_n(reader.value, newId->size(), newId->begin());
  return ERROR_SUCCESS;
}

// MSG_UPDATE_TOKEN with only the name.
uint32_t SendNewName(NrvConnection& c, const TokenId& id, const std::string& name) {
  TlvWriter writer(kSaveReserve);
  writer.AddUint(kFieldUpdateId, IdNumber(id));
  writer.AddText(kFieldUpdateName, name);
  writer.Wrap(MSG_UPDATE_TOKEN);
  if (const uint32_t r = c.SendRequest(writer, ReplyTimeoutFor(MSG_UPDATE_TOKEN)); r != ERROR_SUCCESS) return r;
  TlvReader reader;
  return OpenReply(writer, MSG_UPDATE_TOKEN, reader) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

}  // namespace

ItemId ItemIdFromText(std::string_view text) {
  ItemId out{};
  std::string padded(text);
  if (padded.size() == kItemCodeLength && padded[0] == '1') padded.insert(padded.begin(), '0');
  size_t read = 0;
  for (size_t i = 0; read < out.size();) {
    while (i < padded.size() && (padded[i] == '-' || padded[i] == ':' || padded[i] == ' ')) ++i;
    if (i + 1 >= padded.size()) break;
    out[read++] = static_cast<uint8_t>(HexValue(padded[i]) << 4 | HexValue(padded[i + 1]));
    i += 2;
  }
  if (read == out.size() - 1) {
    for (size_t i = out.size() - 1; i > 0; --i) out[i] = out[i - 1];
    out[0] = 0;
  }
  return out;
}

std::string ItemIdText(const ItemId& id) {
  char text[18];
  std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", id[0], id[1], id[2], id[3], id[4], id[5]);
  return text;
}

uint32_t NrvConnection::SaveItem(NrUsbToken& token, SavedItem& item, const std::vector<uint8_t>* sealedPolicy,
                                 const std::vector<TokenId>* groupIds) {
  BusyLockGuard hold(*sessionLock);
  if (item.name.empty()) return ERROR_INVALID_PARAMETER;
  ItemId id = ItemIdFromText(item.id);
  switch (item.kind) {
    case kItemPolicy: {
      if (item.id.empty()) id = {kPolicyIdByte, 0, 0, 0, 0, 0};
      ItemId newId{};
      const uint32_t r = SendSave(*this, id, {.name = &item.name, .sealedPolicy = sealedPolicy}, &newId);
      if (r == ERROR_SUCCESS && newId[0] == kPolicyIdByte) item.id = ItemIdText(newId);
      return r;
    }
    case kItemToken: {
      SaveFields f{.name = &item.name, .blocked = &item.blocked, .duplicates = &item.duplicates,
                   .sealedPolicy = sealedPolicy, .email = &item.email, .phone = &item.phone};
      if (groupIds != nullptr && !groupIds->empty()) f.groups = groupIds;
      return SendSave(*this, id, f, nullptr);
    }
    case kItemTokenGroup: {
      const SaveFields f{.name = &item.name, .blocked = &item.blocked};
      uint32_t r = SendSave(*this, id, f, nullptr);
      if (r == ERROR_FILE_NOT_FOUND) {
        // The server does not know the group yet.
        r = RegisterToken(token, ParseTokenId(item.id));
        if (r == ERROR_SUCCESS) r = SendSave(*this, id, f, nullptr);
      }
      return r;
    }
    case kItemServerGroup:
      return SendNewName(*this, ParseTokenId(item.id), item.name);
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

}  // namespace Norvane
