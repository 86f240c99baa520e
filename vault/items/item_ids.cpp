/*
 * Packs vault items and file records into flat byte records and reads them back. Both formats
 * start with a 16-bit size and a 16-bit format mark, then text lengths, numbers and flags at fixed
 * offsets, then the texts one after another. The Make functions compute all lengths before they
 * fill a zeroed buffer; the Read functions prove the size and the lengths consistent before they
 * touch a text. A list is such records joined without their single terminators, and it is read by
 * stepping from record to record by size. The last two functions turn items and names into display
 * texts.
 */
#include "vault/items/item_ids.h"

#include <algorithm>
#include <cstring>

#include "core/token/codec/token_id.h"
#include "platform/byte_order.h"

namespace Norvane {
namespace {

// Of the 40 fixed bytes, 35 come before the texts here and 5 zeros stay after them; a file item
// splits them 37 and 3. These offsets are part of stored data, so moving one makes existing items
// unreadable.
constexpr size_t kItemHeader = 35;  // texts start here in a server-level item
constexpr size_t kFileHeader = 37;  // and here in a file item
// The largest multiple of 4 that a 16-bit size can hold. Every text length is smaller than the
// item's size, so this one limit keeps all the counts in range.
constexpr size_t kMaxItemBytes = 0xFFFC;

constexpr int32_t kKindVault = 1;
constexpr int32_t kKindToken = 2;
constexpr int32_t kKindGroup = 3;
constexpr int32_t kKindTokenGroup = 4;
constexpr int32_t kKindPolicy = 5;
constexpr std::string_view kSharedVaultsGroupId = "00-00-00-00-00";

// Keeps just the low 16 bits, so callers check the total size against kMaxItemBytes first.
void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) { StoreLe16(b.data() + at, uint16_t(v)); }

// A text area of `length` bytes: the text (cut to leave room for its zero)
// and zeros after it.
void PutText(std::vector<uint8_t>& b, size_t at, std::string_view text, size_t length) {
  // The length must be at least 1, or the subtraction wraps. The closing zero is not written here:
  // it is already in the buffer, which callers create filled with zeros.
  const size_t n = std::min(text.size(), length - 1);
  std::copy(text.begin(), text.begin() + ptrdiff_t(n), b.begin() + ptrdiff_t(at));
}

// The text of an area up to its first zero; false when the area does not
// end in one.
bool TakeText(std::span<const uint8_t> item, size_t at, size_t length, std::string* out) {
  // The caller must have shown that the area lies inside the item. A zero length is refused first,
  // since the index would otherwise point at the byte before the area.
  if (length == 0 || item[at + length - 1] != 0) return false;
  if (out) {
    const auto* p = reinterpret_cast<const char*>(item.data() + at);
    *out = std::string(p, strnlen(p, length));
  }
  return true;
}

// The URL area grows until the item is a multiple of 4 bytes.
size_t PaddedUrlLength(size_t fixedAndTexts, size_t urlText) {
  // Starts with room for the text's zero. For id "V1", name "A" and an empty URL, the rest is 40 +
  // 3 + 2 = 45 bytes, so the URL area grows from 1 to 3 and the item becomes 48.
  size_t url = urlText + 1;
  while ((fixedAndTexts + url) % 4 != 0) ++url;
  return url;
}

// The item's byte count from its head, when it is whole inside `id`.
bool ItemBytes(std::span<const uint8_t> id, uint16_t magic, size_t& cb) {
  // Four bytes cover the size and the format mark, the two values read here.
  if (id.size() < 4) return false;
  cb = LoadLe16(id.data());
  // The minimum of 40 lets the readers load every fixed field, the last at byte 36, without
  // checking again.
  return cb >= kPidlFixedBytes && cb <= id.size() && LoadLe16(id.data() + 2) == magic;
}

}  // namespace

std::vector<uint8_t> MakeItemPidl(const VaultItem& item, std::string_view url) {
  const size_t idLength = item.id.size() + 1, nameLength = item.name.size() + 1;
  const size_t urlLength = PaddedUrlLength(kPidlFixedBytes + idLength + nameLength, url.size());
  const size_t cb = kPidlFixedBytes + idLength + nameLength + urlLength;
  if (cb > kMaxItemBytes) return {};
  // The two extra bytes are the 16-bit zero that ends a one-item list; they are not counted in the
  // stored size. Zero filling also supplies the text terminators, the padding and the bytes no
  // field uses.
  std::vector<uint8_t> b(cb + 2, 0);
  Put16(b, 0, uint32_t(cb));
  Put16(b, 2, kVaultItemPidlMagic);
  Put16(b, 4, uint32_t(idLength));
  Put16(b, 6, uint32_t(nameLength));
  Put16(b, 8, uint32_t(urlLength));
  StoreLe32(b.data() + 12, item.kind);
  StoreLe32(b.data() + 16, item.subKind);
  StoreLe64(b.data() + 24, item.value);
  b[32] = item.blocked ? 1 : 0;
  b[33] = item.changesPending ? 1 : 0;
  b[34] = item.shared ? 1 : 0;
  PutText(b, kItemHeader, item.id, idLength);
  PutText(b, kItemHeader + idLength, item.name, nameLength);
  PutText(b, kItemHeader + idLength + nameLength, url, urlLength);
  return b;
}

bool ReadItemPidl(std::span<const uint8_t> id, VaultItem& out, std::string* url) {
  out = VaultItem{};
  size_t cb = 0;
  if (!ItemBytes(id, kVaultItemPidlMagic, cb)) return false;
  const size_t idLength = LoadLe16(id.data() + 4), nameLength = LoadLe16(id.data() + 6),
               urlLength = LoadLe16(id.data() + 8);
  // Equality, not just a limit, places all three text areas inside the item. The sum cannot wrap,
  // as each length is at most 65535.
  if (cb != kPidlFixedBytes + idLength + nameLength + urlLength) return false;
  const auto item = id.first(cb);
  VaultItem read;
  // Texts go into a local item, so a failure leaves `out` in its reset state. The URL is taken
  // last, so the caller's string changes only when everything before it was accepted.
  if (!TakeText(item, kItemHeader, idLength, &read.id) ||
      !TakeText(item, kItemHeader + idLength, nameLength, &read.name) ||
      (url && !TakeText(item, kItemHeader + idLength + nameLength, urlLength, url)))
    return false;
  read.kind = LoadLe32(item.data() + 12);
  read.subKind = LoadLe32(item.data() + 16);
  read.value = LoadLe64(item.data() + 24);
  read.blocked = item[32] != 0;
  read.changesPending = item[33] != 0;
  read.shared = item[34] != 0;
  out = std::move(read);
  return true;
}

std::vector<uint8_t> MakeFilePidl(const VaultFileInfo& info, std::string_view url) {
  const size_t nameLength = info.name.size() + 1;
  const size_t urlLength = PaddedUrlLength(kPidlFixedBytes + nameLength, url.size());
  const size_t cb = kPidlFixedBytes + nameLength + urlLength;
  if (cb > kMaxItemBytes) return {};
  std::vector<uint8_t> b(cb + 2, 0);
  Put16(b, 0, uint32_t(cb));
  Put16(b, 2, kVaultFilePidlMagic);
  Put16(b, 4, uint32_t(nameLength));
  Put16(b, 6, uint32_t(urlLength));
  b[8] = info.isFolder ? 1 : 0;
  // The signed size and time are stored as their 64-bit patterns, so negative values also come
  // back unchanged.
  StoreLe64(b.data() + 16, uint64_t(info.size));
  StoreLe64(b.data() + 24, uint64_t(info.modified));
  StoreLe32(b.data() + 32, info.attributes);
  // fromVault is always written as 0.
  PutText(b, kFileHeader, info.name, nameLength);
  PutText(b, kFileHeader + nameLength, url, urlLength);
  return b;
}

bool ReadFilePidl(std::span<const uint8_t> id, VaultFileInfo& out, std::string* url) {
  out = VaultFileInfo{};
  size_t cb = 0;
  if (!ItemBytes(id, kVaultFilePidlMagic, cb)) return false;
  const size_t nameLength = LoadLe16(id.data() + 4), urlLength = LoadLe16(id.data() + 6);
  if (cb != kPidlFixedBytes + nameLength + urlLength) return false;
  const auto item = id.first(cb);
  VaultFileInfo read;
  if (!TakeText(item, kFileHeader, nameLength, &read.name) ||
      (url && !TakeText(item, kFileHeader + nameLength, urlLength, url)))
    return false;
  // The stored byte is kept as it is, while MakeFilePidl writes 0 or 1. A record holding another
  // non-zero value therefore reads differently after it is written again.
  read.isFolder = item[8];
  read.size = int64_t(LoadLe64(item.data() + 16));
  read.modified = int64_t(LoadLe64(item.data() + 24));
  read.attributes = LoadLe32(item.data() + 32);
  read.fromVault = item[36];
  out = std::move(read);
  return true;
}

std::vector<uint8_t> SerialiseItemList(const std::vector<VaultItem>& items) {
  std::vector<uint8_t> list;
  for (const VaultItem& item : items) {
    std::vector<uint8_t> one = MakeItemPidl(item, "");
    if (one.empty()) continue;  // an item too long for the format
    // Leaves out each record's own two-byte terminator; otherwise the reader would stop after the
    // first item.
    list.insert(list.end(), one.begin(), one.end() - 2);
  }
  // Read as a size, this zero is below the 40-byte minimum, so it ends ReadItemList. An empty list
  // is just these two bytes.
  list.push_back(0);
  list.push_back(0);
  return list;
}

std::vector<VaultItem> ReadItemList(std::span<const uint8_t> bytes) {
  std::vector<VaultItem> items;
  VaultItem item;
  while (ReadItemPidl(bytes, item)) {
    // The successful read has shown that this size is at least 40 and no more than the bytes left,
    // so the loop moves on each time and stays inside the span.
    const size_t cb = LoadLe16(bytes.data());
    items.push_back(std::move(item));
    bytes = bytes.subspan(cb);
  }
  return items;
}

std::string ItemTypeText(const VaultItem& item) {
  switch (int32_t(item.kind)) {
    case kKindVault: return item.subKind == 0 ? "Unencrypted Share" : "Encrypted Vault";
    case kKindToken: {
      const TokenId id = ParseTokenId(item.id);
      const uint8_t role = id[0];
      if (role == kRoleGrandMaster) return "GrandMaster USB Token";
      if (role == kRoleMaster) return "Master USB Token";
      if (role == kRoleServer || IsNullTokenId(id)) return "USB Token";
      // Both ends belong to the range: an id starting with 4F is a user card, one starting with 50
      // falls through to the general token text.
      if (role >= 0x40 && role <= 0x4F) return "User ID Card";
      return "USB Token";
    }
    case kKindGroup: return item.id == kSharedVaultsGroupId ? "Encrypted vaults you share" : "Norvane Group";
    case kKindTokenGroup: return "Token Group";
    case kKindPolicy: return "Management Policy";
    default: return {};
  }
}

std::string FileExtension(std::string_view name, bool withDot) {
  // For "a.tar.gz" the last dot is at 5, giving "gz" or ".gz". A leading dot counts too, so
  // ".bashrc" gives "bashrc", and a trailing dot gives an empty text or "." alone.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return std::string(name.substr(withDot ? dot : dot + 1));
}

}  // namespace Norvane
