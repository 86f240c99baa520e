// Whether the desktop hands links of a URL scheme to our program: the
// default handler of x-scheme-handler/<scheme>, asked of `xdg-mime`
// (started directly, no shell), is our desktop entry. This is how an
// installed `nrv` protocol is told here.
#pragma once
#include <string_view>

namespace Norvane {

// The desktop entry of the client program, which handles nrv links.
inline constexpr std::string_view kClientDesktopEntry = "norvane.desktop";
inline constexpr std::string_view kNrvScheme = "nrv";

// False as well when xdg-mime cannot be run or the scheme is not a plain
// scheme name (letters, digits, '+', '-', '.').
bool UrlSchemeHandledBy(std::string_view scheme, std::string_view desktopEntry);

inline bool NrvProtocolInstalled() { return UrlSchemeHandledBy(kNrvScheme, kClientDesktopEntry); }

}  // namespace Norvane
