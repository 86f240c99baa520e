// The drive engine: its requests to the volume driver over the control
// device (platform/device_io), unlocking a container (the token releases
// its drive secret, which becomes the header password of the mount
// request) and locking one drive or all of them. Every operation runs on
// the calling thread and reports its own failures in boxes owned by
// `owner` (which may be null); callers add nothing.
//
// The control device's handle is the process-wide one
// (client/program/process_objects.h), opened on first use. When it cannot
// be opened, DriverControl shows the "Driver is Missing" box (with an owner
// window only, and once until the device opens again) and fails; it never
// ends the process, so that a resident client outlives a stopped daemon.
// A request that breaks the connection closes the handle; the next request
// opens it again.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/secure_drive/drive_records.h"
#include "client/secure_drive/header_writer.h"
#include "core/token/card/key_records.h"
#include "core/token/card/token_settings.h"
#include "platform/path_map.h"
#include "platform/secret_buffer.h"

class wxWindow;

namespace Norvane {

class NrUsbToken;

inline constexpr int kDriveLetterCount = 26;

// What the user is told when the driver's control device cannot be opened:
// the volume daemon is not running, its socket, and how to start it.
std::string DaemonNotRunningText();

// Sends `code` with `buffer` as input and output, both `size` bytes. True
// when the request succeeded and the driver returned exactly `size` bytes;
// the caller then reads the record's result field.
[[nodiscard]] bool DriverControl(wxWindow* owner, uint32_t code, uint8_t* buffer, uint32_t size);

// Native paths of the mounted containers by drive number; empty for a free
// drive or a host that is no file of the path map.
using MountedPaths = std::array<std::string, kDriveLetterCount>;

// The driver's mounted-volume list: the drive mask and, when asked, each
// drive's container path. kQueryMountedOk or kQueryMountedFailed (mask 0).
[[nodiscard]] int QueryMountedVolumes(wxWindow* owner, uint32_t& mask, MountedPaths* paths);

// True when the container (its ResolveFileArgument form) is mounted; its
// drive number then goes to `drive`. Paths compare exactly. False too when
// the list cannot be read.
bool IsContainerMounted(wxWindow* owner, const std::string& path, int* drive = nullptr);

// The system's path map, with the letters of the mounted volumes that the
// daemon publishes.
PathMap LoadPathMap();

// The path field of the mount request for a native container path: a
// share's path as "UNC\server\share\...", else a drive letter's
// "X:\..."; none when the path map holds neither or it does not fit the
// field (259 characters).
std::optional<std::u16string> MountRequestPath(const std::string& path, const PathMap& map);

// A stored path of the driver ("\??\" and a Win32 path: "X:\..." or
// "\\server\share\...") as native path: empty for anything the path map
// does not hold (a partition, an unmapped letter).
std::string NativePathOfStoredPath(std::u16string_view stored, const PathMap& map);

// --- Unlocking ---------------------------------------------------------------

// Picks the drive letter: the requested one when it is free, else the
// highest free one (asking, for the primary drive; telling, for another,
// unless quiet). Letters in use: A, B and C, the path map's letters, the
// mounted volumes' and the user's persistent network drives.
bool ChooseDriveLetter(wxWindow* owner, int32_t& drive, bool quiet, bool primary);

inline constexpr size_t kDriveSecretSize = 32;
// The deployment's pair that goes with every token cipher on a drive
// secret (shared with the sign-in provider's account secrets).
inline constexpr std::string_view kDriveSecretIvSetting = kKeySetSecretIvSetting;              // 16 bytes
inline constexpr std::string_view kDriveSecretKeyInputSetting = kKeySetSecretKeyInputSetting;  // 32 bytes
// An old-version key blob, which the token cannot open.
bool IsLegacyKeySet(const KeySet& keySet);

// The token releases the key set's drive secret into `out` (32 bytes):
// the token layer's result; 100 for an old-version key blob (no token
// call); 2 when the deployment's pair cannot be read.
[[nodiscard]] int UnwrapDriveSecret(NrUsbToken& token, const KeySet& keySet, SecretBuffer& out);
// The other way: the secret into the key set's bytes 4 to 35.
[[nodiscard]] int WrapDriveSecret(NrUsbToken& token, KeySet& keySet, const SecretBuffer& secret);

// The header password of a drive secret: byte i is "0" + secret[i] mod 60.
void FillHeaderPassword(const SecretBuffer& secret, HeaderPassword& password);

// Reads the container's key set, asks for the token and its PIN, and
// fills the header password. False after telling the user (or silently
// when the user left the prompt).
bool GetDrivePassword(wxWindow* owner, SecureDriveRecord& record, HeaderPasswordBlock& password);

// Re-keys an old-version container for the current token.
[[nodiscard]] int UpgradeLegacyDrive(wxWindow* owner, const SecureDriveRecord& record, const SecretBuffer& secret);

// UnlockDriveResult. firstMount only for a drive just created.
[[nodiscard]] int UnlockDrive(wxWindow* owner, SecureDriveRecord& record, bool firstMount);
// The registered record of the path, else a new one (Z:, quiet letter).
[[nodiscard]] int UnlockContainerFile(wxWindow* owner, const std::string& path);
// The primary drive's record, unlocked unless noUnlock; an empty record
// when there is none.
void GetPrimaryDrive(wxWindow* owner, SecureDriveRecord& out, bool noUnlock);
// Opens the drive of the container in the file manager, unlocking it
// first when needed. 0, -1 still not mounted, else UnlockDrive's result.
[[nodiscard]] int OpenDriveInExplorer(wxWindow* owner, const std::string& path);

// --- Locking ------------------------------------------------------------------

// LockResult. Unattended locks force without asking.
[[nodiscard]] int LockDrive(wxWindow* owner, bool unattended, const std::string& path);
// lockStatus (with unattended): open files hand over to the owner's
// lock-status dialog (WMU_SHOW_LOCK_STATUS), whose answer is returned.
[[nodiscard]] int LockAllDrives(wxWindow* owner, bool unattended, bool lockStatus);
// One attempt without force (the lock-status dialog's timer).
[[nodiscard]] int LockAllDrivesQuiet(wxWindow* owner);

// --- Announcements --------------------------------------------------------

struct VolumeBroadcast {
  uint32_t event = 0;      // DBT_DEVICEARRIVAL, DBT_DEVICEREMOVEPENDING, DBT_DEVICEREMOVECOMPLETE
  int32_t driveNumber = 0;
  uint32_t unitMask = 0;   // 0: the drive number's bit
};
// The worker's entry: announces to every program of the user (1000 ms
// each) and frees the record.
void BroadcastVolumeChange(std::unique_ptr<VolumeBroadcast> record);
// Starts the worker; the caller does not wait for it.
void StartVolumeBroadcast(uint32_t event, int32_t driveNumber, uint32_t unitMask = 0);
// Waits until the workers started so far are done (tests, and the end of
// the process).
void WaitForVolumeBroadcasts();

// Closes the file-manager windows that show the drive. There is no such
// shell here: the request is recorded for whoever watches (tests).
void CloseExplorerWindowsOnDrive(int32_t driveNumber);
std::vector<int32_t> TakeClosedExplorerDrives();

}  // namespace Norvane
