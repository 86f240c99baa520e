// Per-file encryption: files, groups of files or one folder put into a
// small secure drive of their own (a ".nrv" container beside the first
// file), and such a container copied back out; with the drive deletion
// and the group look-up the pages share.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/secure_drive/drive_records.h"
#include "core/token/card/group_entry.h"

class wxWindow;

namespace Norvane {

// The first group whose name equals `name` byte for byte; its TokenId goes
// to `out`. False when none does.
bool FindGroupByName(std::string_view name, const std::vector<GroupEntry>& groups, GroupEntry& out);

// What right-click encryption does with its source: digit 6 of the user's
// security options.
enum class RightClickMode { kKeep, kReplace, kAsk };
RightClickMode ReadRightClickMode();

// The container for `firstPath`: its name with a three-letter extension
// dropped, then ".nrv", or the name with 1 to 997 before ".nrv" when that
// is taken; none when all 998 are.
std::optional<std::string> PerFileContainerName(const std::string& firstPath);

// The group choice of a new per-file drive (the dialog CRightClickEncDlg,
// given by the program): true on OK with the record's groups filled.
using GroupChoice = std::function<bool(wxWindow* owner, SecureDriveRecord& record)>;

// Encrypts the paths into one new per-file drive beside the first. 0 when
// the container was made and filled; non-zero when the operation ended
// (its messages shown) with nothing left behind.
int EncryptFiles(wxWindow* owner, const std::vector<std::string>& paths, const GroupChoice& chooseGroups);

// Copies a container's contents into the folder that holds it. 0 when
// copied; non-zero when the operation ended (its messages shown).
int DecryptFile(wxWindow* owner, const std::string& container);

// The creation dialog of a new drive (CCreateDriveDlg, given by the
// program): true on OK with the record filled and the size in bytes.
using DriveChoice = std::function<bool(wxWindow* owner, SecureDriveRecord& record, uint64_t& size)>;

// Makes a new drive in an existing empty container file and opens it in
// the file manager. 0 when made; non-zero when the operation ended (its
// messages shown, or the user left the token prompt or the dialog).
int CreateDriveInEmptyFile(wxWindow* owner, const std::string& container, const DriveChoice& choose);

// Locks the drive and deletes its container and record. 0 deleted; -1 the
// drive would not lock; -2 the file could not be deleted (its record is
// gone all the same). Without an owner nothing is shown.
int DeleteSecureDrive(wxWindow* owner, const std::string& container, bool primary);

}  // namespace Norvane
