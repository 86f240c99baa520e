/*
 * Builds and reads the byte blocks that carry file lists through copy, paste and drag, and turns a
 * vault URL from such a block into a path below the mount folder. The builders work out the full
 * size first, fill the block with zeros and write little-endian fields at fixed offsets, so text
 * ends and unset fields are already zero. The readers check lengths before they touch a field and
 * answer with an empty result for a block they cannot use.
 */
#include "vault/formats/transfer_formats.h"

#include <filesystem>

#include "core/token/codec/text.h"
#include "core/vault/vault_url.h"

namespace Norvane {
namespace {

// Zero bytes after the last text; the first two form the empty text at which ReadWideTexts stops.
constexpr size_t kVaultFilesTrailer = 12;
constexpr size_t kDropFilesSlack = 12;
// One less than the 260 UTF-16 units of FILEDESCRIPTORW's name, so the last unit stays zero.
constexpr size_t kDescriptorNameChars = 259;
// The seconds from 1601, where FILETIME starts, to 1970.
constexpr uint64_t kUnixToFileTimeSeconds = 11644473600ull;
constexpr uint64_t kFileTimeUnitsPerSecond = 10000000ull;

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
// Does no range check: callers make sure that at + 4 lies within the block.
uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
// Writes no closing zero; callers leave room for it in the zero-filled block.
void PutWide(std::vector<uint8_t>& b, size_t at, std::u16string_view text) {
  for (char16_t c : text) {
    b[at++] = uint8_t(c);
    b[at++] = uint8_t(c >> 8);
  }
}

// Zero-ended UTF-16 texts from `at`, up to the first empty one or the end.
std::vector<std::string> ReadWideTexts(std::span<const uint8_t> block, size_t at) {
  std::vector<std::string> texts;
  std::u16string text;
  // An odd last byte is ignored, and a text that the block cuts off before its zero is dropped.
  for (; at + 1 < block.size(); at += 2) {
    const char16_t c = char16_t(block[at] | block[at + 1] << 8);
    if (c != 0) {
      text += c;
      continue;
    }
    if (text.empty()) break;
    texts.push_back(WideToUtf8(text));
    text.clear();
  }
  return texts;
}

}  // namespace

std::vector<uint8_t> BuildVaultFilesBlock(const std::vector<std::string>& urls) {
  std::vector<std::u16string> wide;
  size_t size = kVaultFilesTrailer;
  for (const std::string& url : urls) {
    wide.push_back(Utf8ToWide(url));
    // Two bytes for each UTF-16 unit and two for the closing zero: a text of 3 units takes 8
    // bytes, and the whole block 20.
    size += 2 * wide.back().size() + 2;
  }
  std::vector<uint8_t> block(size, 0);
  size_t at = 0;
  for (const std::u16string& text : wide) {
    PutWide(block, at, text);
    at += 2 * text.size() + 2;
  }
  return block;
}

std::vector<std::string> ReadVaultFilesBlock(std::span<const uint8_t> block) { return ReadWideTexts(block, 0); }

std::vector<uint8_t> BuildDropFilesBlock(const std::vector<std::string>& paths, int32_t x, int32_t y) {
  std::vector<std::u16string> wide;
  size_t size = kDropFilesHeaderBytes + kDropFilesSlack;
  for (const std::string& path : paths) {
    // An empty path would be a lone zero, which readers take for the end of the list.
    if (path.empty()) continue;
    wide.push_back(Utf8ToWide(path));
    size += 2 * wide.back().size() + 2;
  }
  std::vector<uint8_t> block(size, 0);
  Put32(block, 0, uint32_t(kDropFilesHeaderBytes));
  Put32(block, 4, uint32_t(x));
  Put32(block, 8, uint32_t(y));
  // The fNC and fWide fields of DROPFILES: the point is in screen coordinates and the texts are
  // UTF-16.
  Put32(block, 12, 1);
  Put32(block, 16, 1);
  size_t at = kDropFilesHeaderBytes;
  for (const std::u16string& text : wide) {
    PutWide(block, at, text);
    at += 2 * text.size() + 2;
  }
  return block;
}

std::vector<std::string> ReadDropFilesBlock(std::span<const uint8_t> block) {
  if (block.size() < kDropFilesHeaderBytes) return {};
  const uint32_t list = Get32(block, 0);
  // Lists in narrow characters are refused, as is an offset into the header or past the end. An
  // offset equal to the size passes and gives an empty list.
  if (Get32(block, 16) == 0 || list < kDropFilesHeaderBytes || list > block.size()) return {};
  return ReadWideTexts(block, list);
}

bool DescriptorNamesFit(const std::vector<DescriptorEntry>& entries) {
  for (const DescriptorEntry& e : entries)
    if (e.relativeName.size() >= kMaxDescriptorNameBytes) return false;
  return true;
}

std::vector<uint8_t> BuildFileGroupDescriptor(const std::vector<DescriptorEntry>& entries) {
  // With no entries there is still room for one descriptor, all zero, under a count of 0.
  std::vector<uint8_t> block(4 + kFileDescriptorBytes * std::max<size_t>(entries.size(), 1), 0);
  Put32(block, 0, uint32_t(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    const DescriptorEntry& e = entries[i];
    const size_t at = 4 + kFileDescriptorBytes * i;
    Put32(block, at, kDescriptorFlags);
    uint32_t attributes = e.info.attributes | FILE_ATTRIBUTE_NORMAL_BIT;
    if (e.info.isFolder) attributes |= FILE_ATTRIBUTE_DIRECTORY_BIT;
    Put32(block, at + 36, attributes);
    // FILETIME counts units of 100 nanoseconds, so a modified time of 0 becomes
    // 116444736000000000.
    Put64(block, at + 56, (uint64_t(e.info.modified) + kUnixToFileTimeSeconds) * kFileTimeUnitsPerSecond);
    const uint64_t size = uint64_t(e.info.size);
    // The high half comes first: 5 GiB is stored as 1 and then 1073741824.
    Put32(block, at + 64, uint32_t(size >> 32));
    Put32(block, at + 68, uint32_t(size));
    std::u16string name = Utf8ToWide(e.relativeName);
    if (name.size() > kDescriptorNameChars) name.resize(kDescriptorNameChars);
    PutWide(block, at + 72, name);
  }
  return block;
}

std::vector<uint8_t> BuildShellIdListArray(std::span<const uint8_t> parent,
                                           const std::vector<std::vector<uint8_t>>& children) {
  const size_t count = children.size();
  size_t size = 12 + parent.size();
  // Each child needs 4 bytes for its offset and 4 zero bytes after its list. With a parent of 10
  // bytes and one child of 6 the block is 36 bytes, and the lists start at 12 and 26.
  for (const auto& child : children) size += child.size() + 8;
  std::vector<uint8_t> block(size, 0);
  Put32(block, 0, uint32_t(count));
  size_t offset = 8 + 4 * count;
  auto place = [&](size_t slot, std::span<const uint8_t> list) {
    Put32(block, 4 + 4 * slot, uint32_t(offset));
    std::copy(list.begin(), list.end(), block.begin() + std::ptrdiff_t(offset));
    offset += list.size() + 4;
  };
  // The parent takes the first offset slot but is not part of the count.
  place(0, parent);
  for (size_t i = 0; i < count; ++i) place(i + 1, children[i]);
  return block;
}

std::vector<uint8_t> BuildPreferredDropEffect(bool cut) {
  std::vector<uint8_t> block(4, 0);
  Put32(block, 0, cut ? DROPEFFECT_MOVE : DROPEFFECT_COPY);
  return block;
}

std::optional<uint32_t> ReadPreferredDropEffect(std::span<const uint8_t> block) {
  // Bytes after the first four are ignored, and the value is handed on as it stands, not limited
  // to copy or move.
  if (block.size() < 4) return std::nullopt;
  return Get32(block, 0);
}

// Works on the text alone and touches no file; an empty answer means refused. The mount folder has
// to come without a trailing slash, because "/m/" keeps it when normalised and then fails the last
// comparison.
std::string CheckedDropPath(std::string_view url, std::string_view mountFolder,
                            const std::function<bool(std::string_view host)>& hostAllowed) {
  if (url.find('\0') != std::string_view::npos || mountFolder.empty()) return {};
  const VaultUrl parsed = ParseVaultUrl(url);
  if (parsed.type != VAULT_URL_PATH || parsed.host.empty() || parsed.vault.empty()) return {};
  if (!hostAllowed || !hostAllowed(parsed.host)) return {};
  std::string inside = parsed.host + "/" + parsed.vault + "/" + parsed.path;
  // Backslashes become slashes before normalising, so that "..\" counts as a step up and is
  // resolved with the rest.
  for (char& c : inside)
    if (c == '\\') c = '/';
  namespace fs = std::filesystem;
  const fs::path base = fs::path(std::string(mountFolder)).lexically_normal();
  // relative_path drops leading slashes; joining an absolute path would throw the base away.
  const fs::path joined = (base / fs::path(inside).relative_path()).lexically_normal();
  const fs::path vaultFolder = (base / parsed.host / parsed.vault).lexically_normal();
  // The joined path must stay inside the vault's own folder.
  const std::string vaultText = vaultFolder.string();
  std::string text = joined.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // The added slash keeps vault "docs" from matching "docs2". With mount "/m", host "h" and vault
  // "v", the path "../w" gives "/m/h/w" and is refused.
  if (text != vaultText && text.rfind(vaultText + "/", 0) != 0) return {};
  // The host and the vault must each be exactly one folder level. A vault named ".." would turn
  // the vault's folder into the mount itself, and the check above would then accept other vaults.
  if (vaultFolder.parent_path() != (base / parsed.host).lexically_normal() ||
      (base / parsed.host).lexically_normal().parent_path() != base)
    return {};
  return text;
}

}  // namespace Norvane
