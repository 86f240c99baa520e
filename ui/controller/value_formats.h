// Values as the console dialogs show them.
#pragma once
#include <cstdint>
#include <string>

namespace Norvane {

// In units of 1024: whole units from 99 of a unit on, one decimal above one
// unit, "1 KB" for 1 to 1023 bytes ("0 KB" for none).
std::u16string FormatByteSize(uint64_t bytes);
// A vault privilege of a group: 0 "None", 1 "Read-Only", 2 "Read/Write",
// any other "Manager".
std::u16string VaultPrivilegeName(uint8_t privilege);
// Decimal digits grouped by three with ",".
std::u16string FormatThousands(uint64_t number);

}  // namespace Norvane
