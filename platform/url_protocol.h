// Whether the desktop hands links of a URL scheme to our program: the
// default handler of x-scheme-handler/<scheme>, asked of `xdg-mime`
// (started directly, no shell), is our desktop entry. This is how an
// installed `nrv` protocol is told here.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace Norvane {

// The desktop entry that handles nrv links: the vault explorer's, which
// the install puts in the applications folder under this name.
inline constexpr std::string_view kNrvDesktopEntry = "norvane-vault-explorer.desktop";
inline constexpr std::string_view kNrvScheme = "nrv";

// False as well when xdg-mime cannot be run or the scheme is not a plain
// scheme name (letters, digits, '+', '-', '.').
bool UrlSchemeHandledBy(std::string_view scheme, std::string_view desktopEntry);

inline bool NrvProtocolInstalled() { return UrlSchemeHandledBy(kNrvScheme, kNrvDesktopEntry); }

// The first line `xdg-mime <queryArgs...>` writes, without trailing
// blanks; empty when it cannot run or fails.
std::string XdgMimeAnswer(const std::vector<std::string>& queryArgs);

}  // namespace Norvane
