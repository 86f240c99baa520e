// Creating a secure drive: the token makes the drive's key set and
// releases its secret, the header area and the FAT go into a new sparse
// container file, and the drive is mounted for the first time (its label
// set, its record written; a primary drive mounted again as fixed).
#pragma once
#include <cstdint>
#include <span>

#include "client/secure_drive/drive_records.h"
#include "client/secure_drive/header_writer.h"

class wxWindow;

namespace Norvane {

// The salt and key area of a new header from the token: one fresh session
// object per request, bound to any connected token.
class TokenRandomSource final : public RandomSource {
 public:
  [[nodiscard]] bool Fill(std::span<uint8_t> out) override;
};

// A CreateDriveResult; failures are told in boxes owned by `owner`. A
// failure once the file exists leaves it empty (0 bytes).
[[nodiscard]] int CreateSecureDrive(wxWindow* owner, SecureDriveRecord& record, uint64_t size);

}  // namespace Norvane
