/*
 * Finds the type of the file system that holds a path by matching the path and its device number
 * against the kernel's mount list. HostFileSystemType gathers the device, the resolved path and
 * the list, ParseMountInfo turns the text into entries, and FileSystemTypeFor picks one. The
 * entries must stay in the kernel's order, because ties between mounts go to the later one. A
 * failure at any step gives an empty string.
 */
#include "client/secure_drive/host_file_system.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

namespace Norvane {
namespace {

// Runs of spaces count as one separator, so no field is empty. The fields are views into `line`
// and live no longer than its text.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes space, tab, newline and backslash as \ooo.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs three octal digits after the backslash; otherwise the backslash is kept as it stands.
    // For \040 the digits give 0 * 64 + 4 * 8 + 0 = 32, a space.
    if (s[i] == '\\' && i + 3 < s.size() && IsOctal(s[i + 1]) && IsOctal(s[i + 2]) &&
        IsOctal(s[i + 3])) {
      out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool ParseNumber(std::string_view s, uint32_t& out) {
  // Ten digits hold the largest uint32_t and cannot overflow the 64-bit sum; 4294967296 passes
  // here and is refused by the range check.
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// `path` lies at or below the folder `mountPoint`.
bool Below(std::string_view path, std::string_view mountPoint) {
  // The root needs its own case, as the check below would look for a slash at index 1 and refuse
  // "/media".
  if (mountPoint == "/") return !path.empty() && path[0] == '/';
  if (path.substr(0, mountPoint.size()) != mountPoint) return false;
  // The next character must be a slash, or "/media/usb2" would count as below "/media/usb".
  return path.size() == mountPoint.size() || path[mountPoint.size()] == '/';
}

}  // namespace

std::vector<MountInfoEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountInfoEntry> mounts;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

    // id parent major:minor root mount-point options [optional...] - type source super-options
    const std::vector<std::string_view> f = Fields(line);
    if (f.size() < 7) continue;
    // Six fixed fields come first, so the search for the separator starts behind them and steps
    // over however many optional fields follow.
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 1 >= f.size()) continue;
    const size_t colon = f[2].find(':');
    MountInfoEntry e;
    if (colon == std::string_view::npos || !ParseNumber(f[2].substr(0, colon), e.major) ||
        !ParseNumber(f[2].substr(colon + 1), e.minor))
      continue;
    e.root = Unescape(f[3]);
    e.mountPoint = Unescape(f[4]);
    e.type = std::string(f[dash + 1]);
    mounts.push_back(std::move(e));
  }
  return mounts;
}

std::string FileSystemTypeFor(const std::vector<MountInfoEntry>& mounts, uint32_t major,
                              uint32_t minor, std::string_view realPath) {
  const MountInfoEntry* sameDevice = nullptr;
  const MountInfoEntry* anyDevice = nullptr;
  for (const MountInfoEntry& m : mounts) {
    if (!Below(realPath, m.mountPoint)) continue;
    // Later lines mount over earlier ones at the same point.
    if (anyDevice == nullptr || m.mountPoint.size() >= anyDevice->mountPoint.size()) anyDevice = &m;
    if (m.major == major && m.minor == minor &&
        (sameDevice == nullptr || m.mountPoint.size() >= sameDevice->mountPoint.size()))
      sameDevice = &m;
  }
  // The fallback serves file systems such as btrfs, where stat can report a device number that
  // mountinfo does not list.
  if (sameDevice != nullptr) return sameDevice->type;
  return anyDevice != nullptr ? anyDevice->type : std::string();
}

bool IsFatFileSystemType(std::string_view type) {
  std::string lower;
  for (char c : type) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("fat") != std::string::npos || lower == "msdos" || lower == "umsdos";
}

std::string HostFileSystemType(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return {};
  // Mount points are listed without symbolic links, so the path must be resolved before it is
  // compared. realpath allocates the result, which free must release.
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  if (!real) return {};
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return {};
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return FileSystemTypeFor(ParseMountInfo(text), major(st.st_dev), minor(st.st_dev), real.get());
}

}  // namespace Norvane
