/*
 * Lists and changes what a token can reach on the server: child tokens and groups, policies and
 * vaults. A listing sends one request and then walks the records of its single reply, with reader
 * and writer passed from call to call because the reader points into the writer's buffer.
 * ListItems joins the children, the vaults and the token's own groups into display items.
 * ResolveItemCode turns a typed code into an open vault, moving to another server when told to.
 * The public calls that change session state hold the session lock for their whole length.
 */
#include "core/net/vault_items.h"

#include <algorithm>
#include <cstdio>

#include "core/net/nrv_connection.h"
#include "core/net/server_messages.h"
#include "core/token/codec/text.h"
#include "core/token/session/nr_usb_token.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

// Request fields.
constexpr uint32_t kFieldRequestId = 4;
// MSG_LIST_VAULTS, MSG_GET_ITEM and MSG_QUERY_CODE read 5 this way; MSG_UPDATE_TOKEN uses the same
// number for its description.
constexpr uint32_t kFieldRequestOption = 5;
// MSG_LIST_VAULTS: what the listing asks for.
constexpr uint64_t kVaultListWhat = 3;
// Reply records begin with field 32.
constexpr uint32_t kFieldRecord = 32;
// MSG_LIST_VAULTS reply fields.
constexpr uint32_t kFieldVaultDetail = 33;
// Numbers from 32 up are reused with another meaning in each reply type, so a constant is valid
// only inside the reply it is listed under.
constexpr uint32_t kFieldVaultName = 34;
constexpr uint32_t kFieldVaultText = 35;
constexpr uint32_t kFieldVaultValue = 36;
constexpr uint32_t kFieldVaultKind = 37;
constexpr uint32_t kFieldVaultShared = 38;
// MSG_GET_ITEM children reply fields.
constexpr uint32_t kFieldChildName = 33;
// ListTokenChildren skips fields without a constant here, such as 37.
constexpr uint32_t kFieldChildBlocked = 34;
constexpr uint32_t kFieldChildDuplicate = 35;
constexpr uint32_t kFieldChildPending = 36;
constexpr uint32_t kFieldChildEmail = 38;
constexpr uint32_t kFieldChildPhone = 39;
// MSG_QUERY_CODE reply fields.
constexpr uint32_t kFieldCodeServer = 33;
constexpr uint32_t kFieldCodeKind = 34;
constexpr uint32_t kFieldCodeFlag = 35;
// ResolveItemCode asks twice: with this value to learn which group to log in as, then with the
// next one to open the vault.
constexpr uint8_t kQueryLogin = 1;
constexpr uint8_t kQueryOpen = 0;
// QueryItemCode reports this when the reply has no flag field.
constexpr uint8_t kNoVaultFlag = 3;
// MSG_UPDATE_TOKEN request and reply fields.
constexpr uint32_t kFieldUpdateDescription = 5;
constexpr uint32_t kFieldUpdateOption = 6;
constexpr uint32_t kFieldUpdateText = 7;
constexpr uint32_t kFieldUpdateName = 8;
constexpr uint32_t kFieldUpdateFirst = 9;
constexpr uint32_t kFieldUpdateSecond = 10;
constexpr uint32_t kFieldEntryNumber = 32;
constexpr uint32_t kFieldEntryFirst = 33;
constexpr uint32_t kFieldEntrySecond = 34;

constexpr uint32_t kListReserve = 1024;
constexpr uint32_t kUpdateReserve = 4096;
// Five bytes as two digits each with four separators: 5 * 2 + 4 = 14. ListItems uses the length to
// tell a token id from other text.
constexpr size_t kIdTextLength = 14;
constexpr size_t kTokenIdBytes = std::tuple_size_v<TokenId>;
// The bit just above a five-byte id, which stands for the leading 1 of an item code.
constexpr uint64_t kItemCodeBase = uint64_t{1} << 40;

// Role classes.

constexpr char kTypePolicy[] = "Management Policy";
constexpr char kTypeUnknown[] = "Unknown Item";
constexpr char kTypeTokenGroup[] = "Token Group";
constexpr char kTypeGrandMaster[] = "GrandMaster";
constexpr char kTypeMaster[] = "Master";
constexpr char kTypeServerToken[] = "Server Token";
constexpr char kTypeCard[] = "Norvane Card";
constexpr char kTypeUserToken[] = "USB security token";
constexpr char kTypeEncryptedVault[] = "Encrypted Vault";
constexpr char kTypeShare[] = "Unencrypted Share";
constexpr char kTypeServerGroup[] = "Norvane Group";
constexpr char kTypeUnsupportedVault[] = "Unsupported Vault";

// A token answered (its identity was read), whatever else could be read.
bool TokenConnected(const TokenInfo& info) { return !IsNullTokenId(info.tokenId); }

// Drops the first byte of an item id, which tells the type, and keeps the token id behind it.
TokenId LastFive(const ItemId& id) {
  TokenId t{};
  std::copy(id.begin() + 1, id.end(), t.begin());
  return t;
}

// The listing's first call: send the request, and put the reader on the
// reply's first record. 0, 2 (no records), 87 or the request's code.
uint32_t StartListing(NrvConnection& c, uint8_t tag, TlvWriter& writer, TlvReader& reader) {
  // After SendRequest the writer's buffer holds the reply, and the reader is laid over it. The
  // writer must therefore live, unchanged, until the last record has been read.
  writer.Wrap(tag);
  const uint32_t status = c.SendRequest(writer, ReplyTimeoutFor(tag));
  if (status != ERROR_SUCCESS) return status;
  reader = TlvReader::Over(writer.buffer);
  if (!reader.FindFirst(tag) || !reader.Descend()) {
    // An emptied reader has no data, so it can't be taken for one that stands on a record.
    reader = TlvReader{};
    return ERROR_INVALID_PARAMETER;
  }
  return reader.FindFirst(kFieldRecord) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// Calls f for each field of the current record (the one the reader is on
// and those after it up to the next field 32); leaves the reader on that
// next field 32, or at the end (tag 0).
template <typename F>
void ReadRecord(TlvReader& reader, F f) {
  // The reader is already on field 32, so f has to run before the first step. With the tags 32,
  // 34, 36, 32 it sees the first three, and the second 32 is left for the next call.
  do {
    f(reader);
  } while (reader.Next() && reader.tag != kFieldRecord);
}

void ReadDuplicate(const TlvReader& r, std::vector<TokenDuplicate>& out) {
  // An entry of another size is skipped without failing the record. The byte after the id means
  // blocked only when it is exactly 1.
  if (r.valueLength != static_cast<int32_t>(kDuplicateEntrySize)) return;
  TokenDuplicate d;
  std::copy_n(r.value, kTokenIdBytes, d.id.begin());
  d.blocked = r.value[kTokenIdBytes] == 1;
  out.push_back(d);
}

// Makes the item for a group known from the token itself, which the server's listing did not name.
VaultItem GroupItem(const GroupEntry& g) {
  VaultItem item;
  item.kind = kItemTokenGroup;
  item.typeName = ApplyTokenWording(kTypeTokenGroup);
  item.name = g.name;
  item.id = FormatTokenId(g.id);
  return item;
}

}  // namespace

// A short code gives 0, which no real code can, since those start at 2^40. The value is 2^40 plus
// the last ten digits read as hex: with 0000000005 at the end it is 1099511627781.
uint64_t ParseItemCode(std::string_view code) {
  if (code.size() < kItemCodeLength) return 0;
  const TokenId id = ParseTokenId(code.substr(code.size() - 2 * kTokenIdBytes));
  uint64_t n = 0;
  for (uint8_t b : id) n = n << 8 | b;
  return kItemCodeBase + n;
}

void ParseItemIdText(ItemId& out, std::string_view text) {
  out.fill(0);
  std::string padded;
  // An item code has an odd number of digits. The 0 in front completes the first pair, so its
  // leading 1 becomes the type byte 01 and the rest fills the five bytes after it.
  if (text.size() == kItemCodeLength && text.front() == '1') {
    padded = "0" + std::string(text);
    text = padded;
  }
  // Pairs of digits as ParseTokenId reads them, up to six bytes.
  size_t count = 0, pos = 0;
  while (count < out.size()) {
    while (pos < text.size() && (text[pos] == '-' || text[pos] == ':' || text[pos] == ' ')) ++pos;
    // A single digit left at the end is ignored, and bytes not reached stay 0.
    if (pos + 2 > text.size()) break;
    // The low four bits plus 9 for letters: '7' (0x37) gives 7, and 'B' (0x42) or 'b' (0x62) gives
    // 2 + 9 = 11. Characters that are not hex digits are not refused; they just give some value.
    const auto digit = [](char ch) { return static_cast<uint8_t>((ch & 0x0F) + (ch >= 'A' ? 9 : 0)); };
    out[count++] = static_cast<uint8_t>(digit(text[pos]) << 4 | digit(text[pos + 1]));
    pos += 2;
  }
  // Five bytes are a plain token id: they move up by one and the type byte becomes 0, so
  // 01-02-03-04-05 is stored as 00 01 02 03 04 05. The copy runs backward because source and
  // target overlap.
  if (count == kTokenIdBytes) {
    std::copy_backward(out.begin(), out.begin() + kTokenIdBytes, out.end());
    out[0] = 0;
  }
}

std::string FormatItemId(const ItemId& id) {
  // Six pairs, five dashes and the closing zero take exactly 18 characters.
  char text[3 * 6];
  std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", id[0], id[1], id[2], id[3], id[4], id[5]);
  return text;
}

int ItemRoleClass(const TokenId& id, bool child) {
  // The order of the tests matters: the null id comes first, and the three named roles come before
  // the ranges, so their own class wins where a range would also match.
  if (IsNullTokenId(id)) return kRoleClassNull;
  const uint8_t role = id[0];
  if (role == kRoleGrandMaster) return kRoleClassGrandMaster;
  if (role == kRoleMaster) return kRoleClassMaster;
  if (role == kRoleServer) return kRoleClassServer;
  if (role >= 0xF0) return kRoleClassReserved;
  // Only a child of a listing can be a card: a first byte of 0x45 is a card there and a user token
  // anywhere else.
  if (child && role >= 0x40 && role <= 0x4F) return kRoleClassCard;
  return kRoleClassUser;
}

VaultItem ChildItem(const ChildRecord& record) {
  VaultItem item;
  const TokenId id = LastFive(record.id);
  item.id = FormatTokenId(id);
  item.name = record.name;
  item.blocked = record.blocked;
  item.duplicates = record.duplicates;
  item.changesPending = record.changesPending;
  item.email = record.email;
  item.telephone = record.telephone;
  item.kind = kItemToken;
  if (record.id[0] == kItemIdPolicy) {
    item.kind = kItemPolicy;
    item.typeName = kTypePolicy;
    // A policy needs all six bytes to be found again by RemoveItem, so the shorter token form set
    // above is replaced.
    item.id = FormatItemId(record.id);
  } else if (record.id[0] != kItemIdToken) {
    // An unknown type shares the kind of a token group and differs only in its type name. Code
    // that needs a real group must also check the record's first byte, as ListItems does.
    item.kind = kItemTokenGroup;
    item.typeName = kTypeUnknown;
  } else if (IsMasterGroup(id)) {
    item.kind = kItemTokenGroup;
    item.typeName = ApplyTokenWording(kTypeTokenGroup);
  } else {
    switch (ItemRoleClass(id, true)) {
      case kRoleClassGrandMaster: item.typeName = kTypeGrandMaster; break;
      case kRoleClassMaster: item.typeName = kTypeMaster; break;
      case kRoleClassServer: item.typeName = kTypeServerToken; break;
      case kRoleClassCard: item.typeName = ApplyTokenWording(kTypeCard); break;
      case kRoleClassUser: item.typeName = ApplyTokenWording(kTypeUserToken); break;
      // Null and reserved ids end up here.
      default: item.typeName = kTypeUnknown; break;
    }
  }
  return item;
}

VaultItem VaultRecordItem(const VaultRecord& record) {
  VaultItem item;
  item.kind = kItemVault;
  // Room for the 16 hex digits of a full 64-bit number and the closing zero. There are no leading
  // zeros: 255 becomes "FF".
  char number[17];
  std::snprintf(number, sizeof number, "%llX", static_cast<unsigned long long>(record.number));
  item.id = number;
  switch (record.kind) {
    case kVaultEncrypted:
      item.subKind = kVaultClassEncrypted;
      item.typeName = kTypeEncryptedVault;
      break;
    case kVaultShare:
      item.subKind = kVaultClassShare;
      item.typeName = kTypeShare;
      break;
    // This kind shows the same type name as an encrypted vault; only the sub kind tells the two
    // apart.
    case kVaultSecondShare:
      item.subKind = kVaultClassAccountKind2;
      item.typeName = kTypeEncryptedVault;
      break;
    // A server group's number is really a token id, split with the highest byte first:
    // 0x0102030405 gives 01 02 03 04 05. The hex text set above is replaced by the id form.
    case 3: {
      item.kind = kItemServerGroup;
      item.subKind = kServerGroupSubKind;
      item.typeName = kTypeServerGroup;
      TokenId id{};
      for (size_t i = 0; i < kTokenIdBytes; ++i)
        id[i] = static_cast<uint8_t>(record.number >> (8 * (kTokenIdBytes - 1 - i)));
      item.id = FormatTokenId(id);
      break;
    }
    default:
      item.subKind = kVaultClassUnsupported;
      item.typeName = kTypeUnsupportedVault;
      break;
  }
  item.name = record.name;
  item.detail = record.detail;
  item.value = record.value;
  item.shared = record.shared;
  return item;
}

// Start with an empty reader and an id; later calls with the same reader and writer step through
// that reply without sending anything. It returns 2 when the records run out, and also for an
// empty reader without an id.
uint32_t NrvConnection::NextVault(const TokenId* id, TlvReader& reader, TlvWriter& writer, VaultRecord& out) {
  out = VaultRecord{};
  if (reader.data == nullptr && id != nullptr) {
    writer.Reset(kListReserve);
    // A null id is left out of the request altogether instead of being sent as zeros.
    if (!std::all_of(id->begin(), id->end(), [](uint8_t b) { return b == 0; }))
      writer.AddBytes(kFieldRequestId, id->data(), kTokenIdBytes);
    writer.AddUint(kFieldRequestOption, kVaultListWhat);
    if (const uint32_t r = StartListing(*this, MSG_LIST_VAULTS, writer, reader); r != ERROR_SUCCESS) return r;
  }
  // After the last record the reader's tag is 0, which is how the end is noticed.
  if (reader.data == nullptr || reader.tag != kFieldRecord) return ERROR_FILE_NOT_FOUND;
  ReadRecord(reader, [&](const TlvReader& r) {
    switch (r.tag) {
      case kFieldRecord: out.number = r.ValueAsUint(); break;
      case kFieldVaultDetail: out.detail = r.ValueAsString(); break;
      case kFieldVaultName: out.name = r.ValueAsString(); break;
      case kFieldVaultText: out.text = r.ValueAsString(); break;
      case kFieldVaultValue: out.value = r.ValueAsUint(); break;
      case kFieldVaultKind: out.kind = static_cast<uint8_t>(r.ValueAsUint()); break;
      case kFieldVaultShared: out.shared = r.ValueAsUint() != 0; break;
      default: break;
    }
  });
  return ERROR_SUCCESS;
}

// Works in the same steps as NextVault, but always sends the parent's id, and sends the option
// only when it is not 0.
uint32_t NrvConnection::ListTokenChildren(const TokenId* parent, uint8_t option, TlvReader& reader, TlvWriter& writer,
                                          ChildRecord& out, bool* anyPending) {
  out = ChildRecord{};
  if (reader.data == nullptr && parent != nullptr) {
    writer.Reset(kListReserve);
    writer.AddBytes(kFieldRequestId, parent->data(), kTokenIdBytes);
    if (option != 0) writer.AddUint(kFieldRequestOption, option);
    if (const uint32_t r = StartListing(*this, MSG_GET_ITEM, writer, reader); r != ERROR_SUCCESS) return r;
  }
  if (reader.data == nullptr || reader.tag != kFieldRecord) return ERROR_FILE_NOT_FOUND;
  // The error is held back until the record has been read to its end, so the reader already stands
  // on the next record when 87 is returned.
  bool badId = false;
  ReadRecord(reader, [&](const TlvReader& r) {
    switch (r.tag) {
      case kFieldRecord:
        // A five-byte id goes behind the type byte, which keeps its initial value; a six-byte one
        // brings its own type byte.
        if (r.valueLength == static_cast<int32_t>(kTokenIdBytes))
          std::copy_n(r.value, kTokenIdBytes, out.id.begin() + 1);
        else if (r.valueLength == static_cast<int32_t>(out.id.size()))
          std::copy_n(r.value, out.id.size(), out.id.begin());
        else
          badId = true;
        break;
      case kFieldChildName: out.name = r.ValueAsString(); break;
      case kFieldChildBlocked: out.blocked = r.ValueAsUint() != 0; break;
      case kFieldChildDuplicate: ReadDuplicate(r, out.duplicates); break;
      case kFieldChildPending:
        // The field may come more than once in a record; a single nonzero value is enough.
        out.changesPending = out.changesPending || r.ValueAsUint() != 0;
        if (anyPending != nullptr) *anyPending = true;
        break;
      case kFieldChildEmail: out.email = r.ValueAsString(); break;
      case kFieldChildPhone: out.telephone = r.ValueAsString(); break;
      default: break;
    }
  });
  return badId ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

uint32_t NrvConnection::ListItems(NrUsbToken& token, std::vector<VaultItem>& items, std::string_view parentIdText,
                                  uint8_t option, bool* anyPending) {
  // ListTokenChildren and NextVault take no lock themselves, so it is held here across both
  // listings and the login between them.
  BusyLockGuard hold(*sessionLock);
  if (anyPending != nullptr) *anyPending = false;
  items.clear();
  TokenInfo info;
  // The token's groups are added to the result only in a listing without a parent, so only then
  // are they read.
  token.GetTokenInfo(info, parentIdText.empty() ? kInfoGroups : kInfoIdentity);
  const bool connected = TokenConnected(info);
  TokenId listed{};
  // A full-length parent text is listed as given. Any other text, the empty one included, lists
  // the token's master, and without a token the id stays null.
  if (parentIdText.size() == kIdTextLength)
    listed = ParseTokenId(parentIdText);
  else if (connected)
    listed = info.masterId;
  const bool listedReserved = ItemRoleClass(listed, false) == kRoleClassReserved;
  // Starting as tried rules out a login: that is the case without a token, without a full parent
  // id, or when that id has a reserved role.
  bool tried = !(connected && parentIdText.size() == kIdTextLength && !listedReserved);
  if (listed == kEveryoneGroupId) return ERROR_ACCESS_DENIED;

  // A refusal while no login was tried: log in as the listed id once and
  // ask again. false when the listing ends with `result`.
  uint32_t result = ERROR_SUCCESS;
  // The flag is shared by both loops below, so one call logs in at most once through here. If the
  // login fails, the refusal that led to it is what the caller gets.
  const auto retryAfterLogin = [&](uint32_t r) {
    result = r;
    if (r != ERROR_ACCESS_DENIED || tried) return false;
    tried = true;
    if (LoginToken(token, &listed, {}, false) != ERROR_SUCCESS) return false;
    result = ERROR_SUCCESS;
    return true;
  };

  std::vector<GroupEntry> ownGroups = info.groups;
  ownGroups.insert(ownGroups.end(), info.unnamedGroups.begin(), info.unnamedGroups.end());
  if (connected) {
    const int own = ItemRoleClass(info.tokenId, false);
    // A user token logs in before asking instead of waiting for a refusal. The outcome is ignored
    // because the vault request below brings its own error.
    if (own == kRoleClassUser && !tried) {
      (void)LoginToken(token, &listed, {}, false);
      tried = true;
    }
    // Only a GrandMaster or Master token asks for children; with other tokens the listing goes
    // straight to the vaults.
    if ((own == kRoleClassGrandMaster || own == kRoleClassMaster) && !listedReserved) {
      for (bool again = true; again;) {
        again = false;
        // Each round needs a new pair, since an empty reader is what makes ListTokenChildren send
        // the request again.
        TlvReader reader;
        TlvWriter writer;
        for (;;) {
          ChildRecord record;
          const uint32_t r = ListTokenChildren(&listed, option, reader, writer, record, anyPending);
          // This code covers both an empty listing and the end of a full one, so neither is an
          // error.
          if (r == ERROR_FILE_NOT_FOUND) break;
          if (r != ERROR_SUCCESS) {
            // A refusal can only come from the request itself, before the first record. No child
            // has been added by then, and asking again creates no duplicates.
            if (retryAfterLogin(r)) again = true;
            else return result;
            break;
          }
          VaultItem item = ChildItem(record);
          // A group the server has named is taken off the token's own list, or it would appear a
          // second time at the end.
          if (item.kind == kItemTokenGroup && record.id[0] == kItemIdToken) {
            const TokenId id = LastFive(record.id);
            std::erase_if(ownGroups, [&](const GroupEntry& g) { return g.id == id; });
          }
          items.push_back(std::move(item));
        }
      }
    }
  }

  // The vaults are asked for even without a token; the id is then null and is left out of the
  // request.
  for (bool again = true; again;) {
    again = false;
    TlvReader reader;
    TlvWriter writer;
    for (;;) {
      VaultRecord record;
      const uint32_t r = NextVault(&listed, reader, writer, record);
      if (r == ERROR_FILE_NOT_FOUND) break;
      if (r != ERROR_SUCCESS) {
        if (retryAfterLogin(r)) again = true;
        else return result;
        break;
      }
      items.push_back(VaultRecordItem(record));
    }
  }

  // What remains are groups the server did not name. They belong to the top level only, and the
  // everyone group is never shown.
  if (connected && parentIdText.empty())
    for (const GroupEntry& g : ownGroups)
      if (g.id != kEveryoneGroupId) items.push_back(GroupItem(g));
  return ERROR_SUCCESS;
}

uint32_t NrvConnection::QueryItemCode(std::string_view code, std::vector<TokenId>& ids, uint8_t queryByte,
                                      std::string* server, uint8_t* kind, uint8_t* flag) {
  ids.clear();
  if (kind != nullptr) *kind = 0;
  if (flag != nullptr) *flag = kNoVaultFlag;
  if (server != nullptr) server->clear();
  // Text that is not an item code is answered with 2 right away, and nothing is sent.
  if (code.size() != kItemCodeLength || code.front() != '1') return ERROR_FILE_NOT_FOUND;

  TlvWriter writer(kListReserve);
  writer.AddUint(kFieldRequestId, ParseItemCode(code));
  writer.AddUint(kFieldRequestOption, queryByte);
  writer.Wrap(MSG_QUERY_CODE);
  const uint32_t status = SendRequest(writer, ReplyTimeoutFor(MSG_QUERY_CODE));
  // The reply is read before the status is judged, so the outputs can be filled even when an error
  // is returned. If the reply can't be opened, they keep their reset values.
  TlvReader reader = TlvReader::Over(writer.buffer);
  if (!reader.FindFirst(MSG_QUERY_CODE) || !reader.Descend()) return status;
  // The ids are collected with a copy, which leaves the original reader in place for the single
  // fields below.
  TlvReader r = reader;
  r.cursor = nullptr;
  while (r.Next()) {
    // A longer record is accepted and only its first five bytes are used; a shorter one is
    // skipped.
    if (r.tag != kFieldRecord || r.valueLength < static_cast<int32_t>(kTokenIdBytes)) continue;
    TokenId id{};
    std::copy_n(r.value, kTokenIdBytes, id.begin());
    ids.push_back(id);
  }
  if (server != nullptr && reader.FindFirst(kFieldCodeServer)) *server = reader.ValueAsString();
  if (kind != nullptr && reader.FindFirst(kFieldCodeKind)) *kind = static_cast<uint8_t>(reader.ValueAsUint());
  if (flag != nullptr && reader.FindFirst(kFieldCodeFlag)) *flag = static_cast<uint8_t>(reader.ValueAsUint());
  return status;
}

uint32_t NrvConnection::ResolveItemCode(NrUsbToken& token, std::string_view code) {
  BusyLockGuard hold(*sessionLock);
  // The old vault is forgotten before anything can fail, so an error never leaves the session
  // pointing at it.
  session->login.currentVault.clear();
  session->login.vaultFlag = 0;
  session->openVaults.clear();

  TokenInfo info;
  token.GetTokenInfo(info, 0);
  std::string server;
  std::vector<TokenId> ids;
  // Without a token the login part is skipped and the code is still tried with the open query.
  if (!IsNullTokenId(info.tokenId)) {
    // A session logged in with a different token is dropped first, so that its login does not
    // answer for this one.
    if (!session->authenticatedTokens.empty() && info.tokenId != session->login.tokenId) (void)Disconnect();
    uint32_t r = QueryItemCode(code, ids, kQueryLogin, &server, nullptr, nullptr);
    // A server name in the reply means asking again over there. The second query does not request
    // a name, so only one such move is followed.
    if (r == ERROR_SUCCESS && !server.empty()) {
      r = ConnectAndLogin(token, server);
      if (r == ERROR_SUCCESS) r = QueryItemCode(code, ids, kQueryLogin, nullptr, nullptr, nullptr);
    }
    if (r != ERROR_SUCCESS) return r;
    if (!ids.empty()) {
      TokenInfo groups;
      token.GetTokenInfo(groups, kInfoGroups);
      std::vector<GroupEntry> own = groups.groups;
      own.insert(own.end(), groups.unnamedGroups.begin(), groups.unnamedGroups.end());
      bool done = false;
      // The ids are tried in the order of the reply, and the first one the token also holds as a
      // group is used. Only that one login is attempted, whatever its outcome; if it failed, the
      // open query below has to report it.
      for (const TokenId& id : ids) {
        for (const GroupEntry& g : own) {
          if (g.id != id) continue;
          (void)LoginToken(token, &g.id, {}, false);
          done = true;
          break;
        }
        if (done) break;
      }
    }
  }

  // The open query is a fresh question and may name a server of its own, so the move is handled
  // again here.
  uint8_t kind = 0, flag = 0;
  uint32_t r = QueryItemCode(code, ids, kQueryOpen, &server, &kind, &flag);
  if (r == ERROR_SUCCESS && !server.empty()) {
    r = ConnectAndLogin(token, server);
    if (r != ERROR_SUCCESS) return r;
    r = QueryItemCode(code, ids, kQueryOpen, nullptr, &kind, &flag);
  }
  if (r != ERROR_SUCCESS) return r;
  r = OpenVaultAccount(token, kind);
  // The code and its flag are recorded only once the vault is open.
  if (r == ERROR_SUCCESS) {
    session->login.currentVault = std::string(code);
    session->login.vaultFlag = flag;
  }
  return r;
}

uint32_t NrvConnection::UpdateTokenItem(const TokenId& id, std::string_view description, uint8_t option,
                                        std::string_view text, std::string_view name, bool firstFlag,
                                        bool secondFlag, std::vector<TextPairEntry>* entries) {
  if (entries != nullptr) entries->clear();
  TlvWriter writer(kUpdateReserve);
  // The id is sent as a plain number, highest byte first and without the 2^40 that ParseItemCode
  // adds: F0-00-00-00-02 becomes 0xF000000002.
  uint64_t number = 0;
  for (uint8_t b : id) number = number << 8 | b;
  writer.AddUint(kFieldRequestId, number);
  // The option is sent only along with a description; without one it has no effect.
  if (!description.empty()) {
    writer.AddText(kFieldUpdateDescription, description);
    writer.AddUint(kFieldUpdateOption, option);
  }
  if (!text.empty()) writer.AddText(kFieldUpdateText, text);
  if (!name.empty()) writer.AddText(kFieldUpdateName, name);
  // A flag that is false is left out, not sent as 0.
  if (firstFlag) writer.AddUint(kFieldUpdateFirst, 1);
  if (secondFlag) writer.AddUint(kFieldUpdateSecond, 1);
  writer.Wrap(MSG_UPDATE_TOKEN);
  const uint32_t status = SendRequest(writer, ReplyTimeoutFor(MSG_UPDATE_TOKEN));
  if (status != ERROR_SUCCESS) return status;
  TlvReader reader = TlvReader::Over(writer.buffer);
  if (!reader.FindFirst(MSG_UPDATE_TOKEN) || !reader.Descend()) return ERROR_INVALID_PARAMETER;
  // One entry is filled over and over, and the field for its second text completes it. A number or
  // first text that is not repeated therefore carries over: 32, 33, 34, 33, 34 gives two entries
  // with the same number.
  TextPairEntry current;
  while (reader.Next()) {
    if (reader.tag == kFieldEntryNumber) current.number = static_cast<uint32_t>(reader.ValueAsUint());
    if (reader.tag == kFieldEntryFirst) current.first = reader.ValueAsString();
    if (reader.tag == kFieldEntrySecond) {
      current.second = reader.ValueAsString();
      if (entries != nullptr) entries->push_back(current);
    }
  }
  return ERROR_SUCCESS;
}

uint32_t NrvConnection::RemoveItem(std::string_view idText, bool leave) {
  BusyLockGuard hold(*sessionLock);
  ItemId id{};
  ParseItemIdText(id, idText);
  // The key is the text exactly as passed in, so the login is forgotten only if it was stored in
  // that same form. This happens before the server has agreed to the removal.
  session->authenticatedTokens.erase(std::string(idText));
  if (id[0] == kItemIdCode) {
    // Exactly one of the two flags is true: either the vault is deleted or this account leaves it.
    const uint32_t r = SetVaultLabel(nullptr, nullptr, !leave, leave);
    if (r == ERROR_SUCCESS) session->login.currentVault.clear();
    return r;
  }
  // A first id byte from F0 to FF marks a group. It is removed or left through the update message,
  // with all texts empty so that only the id and one flag are sent.
  if (id[0] == kItemIdToken && (id[1] & 0xF0) == 0xF0) {
    TokenId group{};
    std::copy(id.begin() + 1, id.end(), group.begin());
    return UpdateTokenItem(group, {}, 0, {}, {}, !leave, leave, nullptr);
  }
  // Only vaults and groups can be left; everything after this line is removal through SavePolicy.
  if (leave) return ERROR_NOT_SUPPORTED;
  PolicySaveFields fields;
  fields.name = std::string();
  return SavePolicy(id, fields, nullptr);
}

}  // namespace Norvane
