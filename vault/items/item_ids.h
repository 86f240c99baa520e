// The item IDs of the vault namespace: one format for the server-level
// items (vaults and shares, tokens, groups, token groups, policies) and one
// for files and folders inside a vault, each carrying its item's full
// nrv:// URL; the serialised item list that is the content of a
// server-level folder; and the type texts of items and files. Item IDs are
// kept by file managers (shortcuts, history), so the layouts are a
// persisted format: little-endian numbers, texts in UTF-8 each ended by a
// zero, every item a multiple of 4 bytes, a list ended by a 16-bit zero.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/vault_items.h"
#include "core/vault/vault_file_info.h"

namespace Norvane {

inline constexpr uint16_t kVaultItemPidlMagic = 0xAA75;
inline constexpr uint16_t kVaultFilePidlMagic = 0xA475;
// Header and closing zeros of either format.
inline constexpr size_t kPidlFixedBytes = 40;

// A one-item ID list (the item and the 16-bit zero); empty when a text is
// too long for the format's 16-bit counts.
std::vector<uint8_t> MakeItemPidl(const VaultItem& item, std::string_view url);
std::vector<uint8_t> MakeFilePidl(const VaultFileInfo& info, std::string_view url);

// Reads the first item of `id`. Only the fields the format carries are set
// (out is reset first); the URL is read only when asked for. False for an
// item that is too short, of the other format, whose counts do not add up
// to its size or reach past `id`, or whose areas do not end in a zero.
[[nodiscard]] bool ReadItemPidl(std::span<const uint8_t> id, VaultItem& out, std::string* url = nullptr);
[[nodiscard]] bool ReadFilePidl(std::span<const uint8_t> id, VaultFileInfo& out, std::string* url = nullptr);

// The content of a server-level folder: the items in order, each with an
// empty URL, then two zero bytes; read back up to the first record that is
// not an item.
std::vector<uint8_t> SerialiseItemList(const std::vector<VaultItem>& items);
std::vector<VaultItem> ReadItemList(std::span<const uint8_t> bytes);

// "Encrypted Vault", "USB Token", "Norvane Group" and the like; empty for
// an unknown kind.
std::string ItemTypeText(const VaultItem& item);

// The text after the name's last dot (from the dot with `withDot`); empty
// without a dot.
std::string FileExtension(std::string_view name, bool withDot);

}  // namespace Norvane
