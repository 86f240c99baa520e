// The system's message texts for the Win32 result codes that pass between
// the subsystems (the texts Windows gives for them in English), as the
// error reports of the dialogs show them.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace Norvane {

// The text for `code`, ending with its line break as the system gives it;
// nothing for a code the table does not hold.
std::optional<std::string_view> SystemMessageText(uint32_t code);

}  // namespace Norvane
