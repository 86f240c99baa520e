// The path map: where Windows-style drive letters and network shares live on
// this system.
//
// Path model. Container paths are native POSIX paths, stored, shown and
// compared exactly (two names that differ in case are two files). A drive
// letter is a name in this map: "E:" stands for the folder the map gives it.
// A share "\\server\share" likewise stands for a root folder. Only names that
// come in the Windows shape (control requests, links, the client's command
// line) pass through here; nothing else in the system invents drive letters.
//
// Map file: one entry a line, "E: = /folder" or "\\server\share = /folder";
// '#' starts a comment. Letters are taken in either case; server and share
// names compare without regard to ASCII case, as Windows hosts do. The file
// is NORVANE_PATH_MAP, else /etc/norvane/path-map.conf.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace Norvane {

class PathMap {
 public:
  // Empty map: no letter and no share is known.
  PathMap() = default;

  // Reads the map file; a missing file gives an empty map. False (with a
  // message naming the line) for a malformed file.
  static bool Load(const std::string& file, PathMap& out, std::string* error = nullptr);
  static std::string DefaultFile();
  // Adds the entries of another map file (the volume daemon publishes the
  // letters of mounted volumes in <run dir>/drive-maps/<uid>.conf); they take the
  // place of entries of the same name. False, with nothing added, for a
  // malformed file; a missing file adds nothing.
  bool AddFile(const std::string& file, std::string* error = nullptr);

  // letter: 'A'..'Z' or 'a'..'z'; folder: an absolute native path.
  bool SetDrive(char16_t letter, std::string folder);
  bool SetShare(std::u16string_view server, std::u16string_view share, std::string folder);
  void RemoveDrive(char16_t letter);

  std::optional<std::string> DriveFolder(char16_t letter) const;

  // A Win32 path as native path: "X:\a\b" and "X:" through the letter,
  // "\\server\share\a" through the share. Empty for anything unmapped, a
  // relative path, a component "." or "..", an empty component inside the
  // path, or a character that no native name may hold (NUL, '/').
  std::optional<std::string> ToNative(std::u16string_view win32Path) const;

  // The other way: a native absolute path that lies in a drive's folder as
  // "X:\a\b" ("X:\" for the folder itself); the drive with the longest
  // folder wins. Empty when no drive holds it. Compared exactly.
  std::optional<std::u16string> ToWin32Drive(std::string_view nativePath) const;
  // The same through the shares: "\\server\share\a\b" (server and share
  // in upper case, as the map folds them); the share with the longest folder wins.
  std::optional<std::u16string> ToWin32Share(std::string_view nativePath) const;

 private:
  std::map<char16_t, std::string> drives_;
  std::map<std::u16string, std::string> shares_;  // folded "server\share"
};

}  // namespace Norvane
