/*
 * Brings a command-line path to one native form, so that a file named by drive letter, share or
 * mount folder gives the same string. Windows text is folded here and sent through the path map;
 * native text is folded by std::filesystem, then mapped back to a drive letter if it has one.
 * Either way a drive-letter path is first tried under the share behind its letter, and the local
 * path is used when that gives nothing.
 */
#include "client/program/file_argument.h"

#include <filesystem>
#include <system_error>

#include "core/token/codec/text.h"
#include "platform/network_drives.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// "C:" and "C:\a" pass; "C:a" does not, so it is resolved as a native relative name.
bool IsDriveForm(std::u16string_view p) {
  return p.size() >= 2 && IsLetter(p[0]) && p[1] == u':' && (p.size() == 2 || p[2] == u'\\');
}

// "\a\.\b\..\c" -> "\a\c"; false when ".." would climb above the root.
bool FoldWin32Rest(std::u16string_view rest, std::u16string& out) {
  std::vector<std::u16string> parts;
  size_t start = 0;
  // Runs one step past the end, so the last part, which no backslash closes, is taken too.
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i < rest.size() && rest[i] != u'\\') continue;
    std::u16string part(rest.substr(start, i - start));
    start = i + 1;
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      if (parts.empty()) return false;
      parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  out.clear();
  for (const auto& part : parts) out += u"\\" + part;
  return true;
}

std::string NativeFullPath(std::string_view text, const std::string& currentFolder) {
  std::filesystem::path path(text);
  if (path.is_relative()) path = std::filesystem::path(currentFolder) / path;
  std::string full = path.lexically_normal().string();
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  return full;
}

// A drive-letter path under the share that the letter is connected to.
std::string ThroughShare(std::u16string_view drivePath, const PathMap& map, const RemoteNameLookup& remoteName) {
  // Calling an empty std::function would throw.
  if (!remoteName) return {};
  char16_t letter = drivePath[0];
  if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
  std::u16string remote = remoteName(letter);
  if (remote.empty()) return {};
  while (!remote.empty() && remote.back() == u'\\') remote.pop_back();
  // The remote name has lost its trailing backslashes because the rest brings its own: "\\srv\pub"
  // and "Z:\a" give "\\srv\pub\a".
  auto native = map.ToNative(remote + std::u16string(drivePath.substr(2)));
  return native ? *native : std::string();
}

}  // namespace

std::string ResolveFileArgument(std::string_view text, const PathMap& map, const RemoteNameLookup& remoteName,
                                const std::string& currentFolder) {
  if (text.empty()) return {};
  std::u16string wide = Utf8ToWide(text);
  bool win32 = IsDriveForm(wide) || (wide.size() > 2 && wide[0] == u'\\' && wide[1] == u'\\');
  if (!win32) {
    std::string full = NativeFullPath(text, currentFolder);
    // A path under a network drive's mount folder must also end up under the share, hence the way
    // back through the letter.
    auto drivePath = map.ToWin32Drive(full);
    if (!drivePath) return full;
    std::string shared = ThroughShare(*drivePath, map, remoteName);
    return shared.empty() ? full : shared;
  }
  if (wide[0] == u'\\') {
    std::u16string rest;
    if (!FoldWin32Rest(std::u16string_view(wide).substr(2), rest) || rest.empty()) return {};
    // The folded rest starts with one backslash; the second one of the share form is put back
    // here.
    auto native = map.ToNative(u"\\" + rest);
    return native ? *native : std::string();
  }
  std::u16string rest;
  if (!FoldWin32Rest(std::u16string_view(wide).substr(2), rest)) return {};
  // "X:" and "X:\" both fold to an empty rest, and both mean the drive's root.
  std::u16string drivePath = std::u16string(wide.substr(0, 2)) + (rest.empty() ? u"\\" : rest);
  std::string shared = ThroughShare(drivePath, map, remoteName);
  if (!shared.empty()) return shared;
  auto native = map.ToNative(drivePath);
  return native ? *native : std::string();
}

std::string ResolveFileArgument(std::string_view text) {
  PathMap map;
  (void)PathMap::Load(PathMap::DefaultFile(), map);
  std::error_code ec;
  std::string current = std::filesystem::current_path(ec).string();
  // With no readable current folder, relative names are still made absolute, from the root.
  if (ec) current = "/";
  return ResolveFileArgument(
      text, map,
      [](char16_t letter) {
        std::u16string remote;
        return GetNetworkDriveRemoteName(letter, remote) == ERROR_SUCCESS ? remote : std::u16string();
      },
      current);
}

}  // namespace Norvane
