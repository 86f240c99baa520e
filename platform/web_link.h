// Opening a web address in the user's browser. Texts from servers and the
// portal carry links, so this door to the desktop is narrow: only absolute
// http and https addresses pass, and they go to `xdg-open` as one argument,
// started directly (no shell; platform/program_start.h); so do "mailto:"
// drafts, through their own door. Anything else is refused and logged. Opening a drive is its own door (drive_opener.h).
#pragma once
#include <cstdint>
#include <string_view>

#include "platform/program_start.h"

namespace Norvane {

// An absolute http or https address with a host, and no blank or control
// character anywhere.
bool IsWebAddress(std::string_view address);

// ERROR_SUCCESS once the opener runs; ERROR_ACCESS_DENIED for an address
// that is not a web address (nothing starts); else the errno-based code of
// the failed start. Does not wait for the browser.
[[nodiscard]] uint32_t OpenWebAddress(std::string_view address);

// "mailto:" (any letter case) and then no blank or control character.
bool IsMailDraftAddress(std::string_view address);
// The same as OpenWebAddress, for mail drafts to the default mail program.
[[nodiscard]] uint32_t OpenMailDraft(std::string_view address);

}  // namespace Norvane
