// File URIs as the desktop's clipboard and drag texts carry them
// ("text/uri-list", "x-special/gnome-copied-files").
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace Norvane {

// "file://" + the absolute path, every byte but letters, digits, "-._~/"
// written %XX.
std::string FileUriOfPath(std::string_view path);
// The local path of "file:///..." or "file://localhost/..."; empty for any
// other URI, another host, a bad escape or a NUL.
std::string PathOfFileUri(std::string_view uri);

struct CopiedFiles {
  bool cut = false;
  std::vector<std::string> paths;  // local paths, in order
};
// "copy" or "cut" on the first line, then one URI a line; a first line of
// neither kind or a URI that is no local file leaves it out.
CopiedFiles ParseGnomeCopiedFiles(std::string_view text);
// The local paths of a "text/uri-list" text (comment lines skipped).
std::vector<std::string> ParseUriList(std::string_view text);

}  // namespace Norvane
