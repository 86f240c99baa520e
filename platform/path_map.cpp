/*
 * Translates between Windows-shaped paths and native ones through two tables, drive letters and
 * shares, each entry naming a root folder. SetDrive and SetShare check entries and fold their keys
 * to upper case; Load fills a map through them and AddFile merges a loaded one. Lookups fold in
 * the same way, so an unfolded key would not be found. ToNative swaps the root for its folder and
 * appends checked components; ToWin32Drive and ToWin32Share pick the longest folder that holds a
 * path and build the Windows name below it.
 */
#include "platform/path_map.h"

#include <cstdlib>
#include <fstream>
#include <vector>

#include "platform/utf8.h"

namespace Norvane {
namespace {

char16_t FoldAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? c - u'a' + u'A' : c; }

std::u16string Fold(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = FoldAscii(c);
  return out;
}

bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

std::u16string Widen(std::string_view s) {  // map file names are ASCII
  return std::u16string(s.begin(), s.end());
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::vector<std::u16string_view> SplitBackslash(std::u16string_view s) {
  std::vector<std::u16string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == u'\\') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Appends the components of a rest path ("a\b"); false for a bad component.
bool AppendComponents(std::string& out, std::u16string_view rest) {
  if (rest.empty()) return true;
  auto parts = SplitBackslash(rest);
  // One trailing backslash is harmless ("X:\" and "X:\dir\").
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  for (auto part : parts) {
    // Without this, C:\..\etc would climb out of C's folder; a doubled backslash shows up as an
    // empty part.
    if (part.empty() || part == u"." || part == u"..") return false;
    for (char16_t c : part)
      if (c == 0 || c == u'/') return false;
    // A folder that ends in '/', such as the root, gets no second one.
    if (out.empty() || out.back() != '/') out += '/';
    out += Utf16ToUtf8(part, true);
  }
  return true;
}


}  // namespace

std::string PathMap::DefaultFile() {
  const char* env = std::getenv("NORVANE_PATH_MAP");
  // An empty variable counts as unset.
  return env && *env ? env : "/etc/norvane/path-map.conf";
}

bool PathMap::Load(const std::string& file, PathMap& out, std::string* error) {
  // Entries already in out are dropped, even when the file does not open.
  out = PathMap();
  std::ifstream in(file);
  if (!in) return true;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string_view text = line;
    // A '#' cuts the line wherever it stands, so a folder name in the file cannot hold one.
    if (auto hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
    text = Trim(text);
    if (text.empty()) continue;
    auto eq = text.find('=');
    bool ok = eq != std::string_view::npos;
    if (ok) {
      auto name = Trim(text.substr(0, eq));
      std::string folder(Trim(text.substr(eq + 1)));
      if (name.size() == 2 && name[1] == ':') {
        ok = out.SetDrive(static_cast<char16_t>(name[0]), folder);
      } else if (name.size() > 2 && name.substr(0, 2) == "\\\\") {
        // The search starts behind the two leading backslashes: in \\host\docs it finds index 6,
        // which gives host and docs.
        auto slash = name.find('\\', 2);
        ok = slash != std::string_view::npos &&
             out.SetShare(Widen(name.substr(2, slash - 2)), Widen(name.substr(slash + 1)), folder);
      } else {
        ok = false;
      }
    }
    if (!ok) {
      if (error) *error = file + ": line " + std::to_string(number) + " is not a path-map entry";
      // The entries read before the bad line go as well, so a caller gets the whole file or
      // nothing.
      out = PathMap();
      return false;
    }
  }
  return true;
}

bool PathMap::AddFile(const std::string& file, std::string* error) {
  // Loaded aside first, so a malformed file leaves this map untouched. The keys come out folded
  // and need no second check.
  PathMap more;
  if (!Load(file, more, error)) return false;
  for (auto& [letter, folder] : more.drives_) drives_[letter] = std::move(folder);
  for (auto& [share, folder] : more.shares_) shares_[share] = std::move(folder);
  return true;
}

bool PathMap::SetDrive(char16_t letter, std::string folder) {
  if (!IsLetter(letter) || folder.empty() || folder[0] != '/') return false;
  drives_[FoldAscii(letter)] = std::move(folder);
  return true;
}

bool PathMap::SetShare(std::u16string_view server, std::u16string_view share, std::string folder) {
  // A backslash inside either name would make keys ambiguous: a\b with c and a with b\c would both
  // become A\B\C.
  if (server.empty() || share.empty() || server.find(u'\\') != std::u16string_view::npos ||
      share.find(u'\\') != std::u16string_view::npos || folder.empty() || folder[0] != '/')
    return false;
  shares_[Fold(server) + u"\\" + Fold(share)] = std::move(folder);
  return true;
}

void PathMap::RemoveDrive(char16_t letter) { drives_.erase(FoldAscii(letter)); }

std::optional<std::string> PathMap::DriveFolder(char16_t letter) const {
  auto it = drives_.find(FoldAscii(letter));
  if (it == drives_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> PathMap::ToNative(std::u16string_view path) const {
  std::string out;
  if (path.size() >= 2 && IsLetter(path[0]) && path[1] == u':') {
    auto folder = DriveFolder(path[0]);
    if (!folder) return std::nullopt;
    auto rest = path.substr(2);
    if (!rest.empty() && rest[0] != u'\\') return std::nullopt;  // "X:dir" is relative
    out = *folder;
    if (!rest.empty()) rest.remove_prefix(1);
    if (!AppendComponents(out, rest)) return std::nullopt;
    return out;
  }
  if (path.size() > 2 && path[0] == u'\\' && path[1] == u'\\') {
    auto body = path.substr(2);
    auto first = body.find(u'\\');
    if (first == std::u16string_view::npos || first == 0) return std::nullopt;
    // For \\server\share\a the body is server\share\a, first is 6 and second 12, so share takes 5
    // characters from 7. Without a second backslash it runs to the end.
    auto second = body.find(u'\\', first + 1);
    auto server = body.substr(0, first);
    auto share = body.substr(first + 1, second == std::u16string_view::npos
                                            ? std::u16string_view::npos
                                            : second - first - 1);
    auto it = shares_.find(Fold(server) + u"\\" + Fold(share));
    if (share.empty() || it == shares_.end()) return std::nullopt;
    out = it->second;
    if (second != std::u16string_view::npos && !AppendComponents(out, body.substr(second + 1)))
      return std::nullopt;
    return out;
  }
  return std::nullopt;
}

namespace {

// The folder without trailing slashes (but "/").
std::string_view Trimmed(std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  return folder;
}

bool Inside(std::string_view native, std::string_view folder) {
  folder = Trimmed(folder);
  // The character after the prefix decides: /srv/shared begins with /srv/share, but its index 10
  // is 'd', not '/'. The root folder needs its own test because its slash is already part of the
  // prefix.
  return native == folder || (native.size() > folder.size() && native.substr(0, folder.size()) == folder &&
                              (folder == "/" || native[folder.size()] == '/'));
}

// The root name, then each component of the path below the folder after a
// backslash.
std::u16string Win32Below(std::u16string root, std::string_view native, std::string_view folder) {
  folder = Trimmed(folder);
  std::string_view rest = native.substr(folder == "/" ? 0 : folder.size());
  size_t start = 0;
  bool first = true;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i < rest.size() && rest[i] != '/') continue;
    std::string_view part = rest.substr(start, i - start);
    start = i + 1;
    if (part.empty()) continue;
    if (!first || root.back() != u'\\') root += u'\\';
    root += Utf8ToUtf16(part);
    first = false;
  }
  return root;
}

}  // namespace

std::optional<std::u16string> PathMap::ToWin32Drive(std::string_view native) const {
  if (native.empty() || native[0] != '/') return std::nullopt;
  const std::pair<const char16_t, std::string>* best = nullptr;
  // The comparison is strict, so of two folders of equal length the first in key order stays: C
  // before D.
  for (const auto& entry : drives_)
    if (Inside(native, entry.second) && (!best || entry.second.size() > best->second.size())) best = &entry;
  if (!best) return std::nullopt;
  return Win32Below(std::u16string(1, best->first) + u":\\", native, best->second);
}

std::optional<std::u16string> PathMap::ToWin32Share(std::string_view native) const {
  if (native.empty() || native[0] != '/') return std::nullopt;
  const std::pair<const std::u16string, std::string>* best = nullptr;
  for (const auto& entry : shares_)
    if (Inside(native, entry.second) && (!best || entry.second.size() > best->second.size())) best = &entry;
  if (!best) return std::nullopt;
  return Win32Below(u"\\\\" + best->first, native, best->second);
}

}  // namespace Norvane
