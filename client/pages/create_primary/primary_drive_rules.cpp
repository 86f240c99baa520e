/*
 * Holds the calculations and system lookups behind the primary drive dialog, free of any window
 * code. One part reads the desktop's user-dirs file into folder paths and works out which of them
 * lie inside others. Another proposes a drive size, totals the space needed and decides when a
 * size deserves a warning. The last decides whether a location is on a network or removable
 * volume. Folder arrays share one index order: documents, pictures, videos, music.
 */
#include "client/pages/create_primary/primary_drive_rules.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/secure_drive/file_transfer.h"
#include "client/secure_drive/host_file_system.h"

namespace Norvane {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kGiB = uint64_t(1) << 30;
constexpr std::string_view kFolderKeys[kPrimaryFolderCount] = {"XDG_DOCUMENTS_DIR", "XDG_PICTURES_DIR",
                                                                "XDG_VIDEOS_DIR", "XDG_MUSIC_DIR"};
constexpr std::string_view kDesktopKey = "XDG_DESKTOP_DIR";

// The carriage return is stripped only at the end, which lets files with Windows line endings
// parse.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Accepts a quoted value that is absolute or starts with $HOME. With home "/home/u",
// "$HOME/Music/" gives "/home/u/Music". "$HOMEX/a" and "Music" are rejected.
std::optional<std::string> FolderValue(std::string_view value, const std::string& home) {
  value = Trim(value);
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  value = value.substr(1, value.size() - 2);
  std::string path;
  constexpr std::string_view kHome = "$HOME";
  if (value.substr(0, kHome.size()) == kHome && (value.size() == kHome.size() || value[kHome.size()] == '/')) {
    path = home;
    value.remove_prefix(kHome.size());
  } else if (value.empty() || value.front() != '/') {
    return std::nullopt;
  }
  for (size_t i = 0; i < value.size(); ++i) {
    // A backslash makes the next character literal, so \" yields a quote. A lone backslash at the
    // very end is kept.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    path.push_back(value[i]);
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string cleanHome = home;
  while (cleanHome.size() > 1 && cleanHome.back() == '/') cleanHome.pop_back();
  // In user-dirs files, pointing an entry at the home directory means the folder is not in use.
  // Accepting it would offer the whole home directory for moving.
  if (path.empty() || path == cleanHome) return std::nullopt;
  return path;
}

// Follows symbolic links in the part of the path that exists, so two spellings of one place
// compare equal. On an error it only tidies the text of the path.
fs::path Resolved(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(path, ec);
  return ec ? fs::path(path).lexically_normal() : p;
}

// Compares whole path components, so "/u/Documents2" is not inside "/u/Documents". Equal paths are
// not nested either, which keeps two entries for the same folder from disabling each other.
bool Within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

bool Removable(dev_t device) {
  const std::string base =
      "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  // For a partition such as 8:1 the flag belongs to the parent disk, hence the second path. A
  // device with neither file counts as not removable.
  for (const std::string& file : {base + "/removable", base + "/../removable"}) {
    std::ifstream in(file);
    int flag = 0;
    if (in >> flag) return flag == 1;
  }
  return false;
}

}  // namespace

UserFolders ParseUserDirs(std::string_view text, const std::string& home) {
  UserFolders out;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    std::string_view l = Trim(line);
    if (l.empty() || l.front() == '#') continue;
    const size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = Trim(l.substr(0, eq));
    const std::optional<std::string> value = FolderValue(l.substr(eq + 1), home);
    // When a key occurs twice the last line wins, even if its value is unusable and clears the
    // earlier one.
    for (size_t n = 0; n < kPrimaryFolderCount; ++n)
      if (key == kFolderKeys[n]) out.folders[n] = value;
    if (key == kDesktopKey) out.desktop = value;
  }
  return out;
}

UserFolders ReadUserFolders() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules require, and ~/.config is used.
  const std::string file =
      (config != nullptr && *config == '/' ? std::string(config) : std::string(home) + "/.config") + "/user-dirs.dirs";
  std::ifstream in(file);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return ParseUserDirs(text.str(), home);
}

// With Pictures inside Documents and the others separate, the result is {0, 1, 0, 0}: Pictures
// points to index 0, plus one.
std::array<int, kPrimaryFolderCount> FolderNesting(const PrimaryFolderPaths& paths) {
  std::array<int, kPrimaryFolderCount> nesting{};
  std::array<std::optional<fs::path>, kPrimaryFolderCount> resolved;
  for (size_t n = 0; n < kPrimaryFolderCount; ++n)
    if (paths[n]) resolved[n] = Resolved(*paths[n]);
  for (size_t n = 0; n < kPrimaryFolderCount; ++n)
    for (size_t other = 0; other < kPrimaryFolderCount && resolved[n]; ++other)
      if (other != n && resolved[other] && Within(*resolved[n], *resolved[other])) nesting[n] = int(other + 1);
  return nesting;
}

// Proposes half the free space, rounded up to a whole GiB if that still leaves some free. 5 GiB
// gives 3 GiB; 1 GiB gives 512 MiB, because rounding up would take everything.
uint64_t InitialPrimarySize(uint64_t available) {
  const uint64_t half = available / 2;
  if (half % kGiB == 0) return half;
  const uint64_t up = (half / kGiB + 1) * kGiB;
  return up < available ? up : half;
}

uint64_t PrimarySpaceRequired(const std::array<uint64_t, kPrimaryFolderCount>& sizes,
                              const std::array<bool, kPrimaryFolderCount>& chosen) {
  uint64_t sum = 0;
  // The two excluded values are markers, not byte counts, and adding them would ruin the sum.
  for (size_t n = 0; n < kPrimaryFolderCount; ++n)
    if (chosen[n] && sizes[n] != kSizeNotMeasured && sizes[n] != kSizeFileInUse) sum += sizes[n];
  return SpaceRule(sum);
}

bool IsSmallPrimarySize(uint64_t size, uint64_t required, uint64_t available) {
  constexpr uint64_t kFourGiB = 4 * kGiB, kFiveGiB = 5 * kGiB;
  // Needing 3 GiB and choosing 5 GiB of 10 GiB free warns, since double the need would fit.
  // Choosing 2 GiB with 6 GiB free warns through the second test. If there is no room for more,
  // neither test applies.
  return (size < 2 * required && 2 * required <= available) || (size < kFourGiB && available > kFiveGiB);
}

// The drive file usually doesn't exist yet, so the nearest existing parent is examined: for
// "/mnt/share/new/a.nrv" that may be "/mnt/share". A path that cannot be examined is not reported
// as unsupported.
bool IsUnsupportedPrimaryLocation(const std::string& path) {
  fs::path p(path);
  std::error_code ec;
  while (!fs::exists(p, ec) && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  const std::string type = HostFileSystemType(p.string());
  static constexpr std::string_view kNetwork[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "9p",
                                                  "ceph", "glusterfs", "afs", "fuse.sshfs", "davfs", "fuse.davfs2"};
  for (std::string_view n : kNetwork)
    if (type == n) return true;
  return Removable(st.st_dev);
}

}  // namespace Norvane
