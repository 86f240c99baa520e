// File arguments of the client's command line, and every container path the
// drive engine stores or compares, in one form: the full native path, with
// a file on a mapped network drive given under the share's own root.
//
// A file argument is outside input: it is only resolved to a path here,
// never handed to a shell.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "platform/path_map.h"

namespace Norvane {

// The remote name ("\\server\share") of a network drive letter; empty when
// the letter is no connected network drive.
using RemoteNameLookup = std::function<std::u16string(char16_t letter)>;

// 1. The full path: a native path is made absolute against `currentFolder`
//    and "." and ".." are folded away (links are not followed); a Windows
//    path ("X:\a", "\\server\share\a") goes through the path map.
// 2. When the path lies on a drive letter that is a network drive whose
//    share the map knows, the result is that path under the share's root.
// Otherwise the full path itself. Empty when no full path can be formed
// (an empty argument, an unmapped letter or share).
std::string ResolveFileArgument(std::string_view text, const PathMap& map, const RemoteNameLookup& remoteName,
                                const std::string& currentFolder);

// The same with the system's path map, the user's network drives and the
// process's current folder.
std::string ResolveFileArgument(std::string_view text);

}  // namespace Norvane
