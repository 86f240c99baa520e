// Unlocking: the drive letter, the drive secret from the token, the header
// password, the mount request and what follows a mount.
#include <sys/stat.h>
#include <wx/window.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "client/program/file_argument.h"
#include "client/program/process_objects.h"
#include "client/secure_drive/container_layout.h"
#include "client/secure_drive/drive_engine.h"
#include "client/secure_drive/drive_records.h"
#include "client/secure_drive/drive_texts.h"
#include "client/secure_drive/engine_services.h"
#include "client/secure_drive/legacy_token.h"
#include "client/secure_drive/secure_drive_results.h"
#include "client/secure_drive/secured_folders.h"
#include "client/secure_drive/volume_label.h"
#include "core/token/card/token_result.h"
#include "core/token/codec/token_id.h"
#include "driver/interface/control_interface.h"
#include "platform/byte_order.h"
#include "platform/drive_opener.h"
#include "platform/host_volume.h"
#include "platform/network_drives.h"
#include "platform/registry.h"
#include "platform/settings.h"
#include "platform/shared_file.h"
#include "platform/volume_broadcast.h"
#include "platform/win32_errors.h"
#include "ui/controller/norvane_gui.h"

namespace Norvane {
namespace {

namespace m = driver::mount_request;
namespace hp = driver::header_password;

// IsLegacyKeySet counts both ends as inside, so exactly two values mark an old key set.
constexpr uint32_t kLegacyMagicFirst = 0x0088A000;
constexpr uint32_t kLegacyMagicLast = 0x0088A001;
constexpr TokenResult kTokenCancelled = 16;
// Secret bytes become characters from '0' (48) to 'k' (107), so the header password is printable
// text.
constexpr uint32_t kSecretModulus = 60;
constexpr int kPrimarySettleMs = 1500;

// The drive must lie from 0 to 31, since a wider or negative shift is undefined; callers check or
// derive the number first.
uint32_t Bit(int32_t drive) { return uint32_t{1} << drive; }

// The first %c takes the first letter and any later one the second. Everything else, a lone
// percent sign included, is copied as it stands.
std::string Format2(const char* pattern, char first, char second) {
  std::string out;
  int n = 0;
  for (const char* p = pattern; *p; ++p) {
    if (p[0] == '%' && p[1] == 'c') {
      out += n++ == 0 ? first : second;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

// Joins four sources into one mask with bit 0 for A: the letters A to C, which are never offered,
// the path map's folders, the volumes the driver has mounted, and the user's network drives. A
// source that cannot be read adds nothing, so a failed query does not stop the choice of a letter.
uint32_t LettersInUse() {
  uint32_t used = Bit(0) | Bit(1) | Bit(2);
  PathMap map = LoadPathMap();
  for (int d = 0; d < kDriveLetterCount; ++d)
    if (map.DriveFolder(char16_t(u'A' + d))) used |= Bit(d);
  uint32_t mounted = 0;
  if (QueryMountedVolumes(nullptr, mounted, nullptr) == kQueryMountedOk) used |= mounted;
  registry::RegKey network;
  if (registry::RegKey::Open(registry::Hive::CurrentUser, kNetworkDrivesKey, registry::Access::Read, network) ==
      ERROR_SUCCESS) {
    std::u16string name;
    for (uint32_t i = 0; network.EnumKey(i, name) == ERROR_SUCCESS; ++i) {
      // Only a key named by a single letter stands for a network drive. Either case counts: "e"
      // and "E" both set bit 4.
      if (name.size() != 1) continue;
      char16_t c = name[0] >= u'a' && name[0] <= u'z' ? char16_t(name[0] - u'a' + u'A') : name[0];
      if (c >= u'A' && c <= u'Z') used |= Bit(c - u'A');
    }
  }
  return used;
}

// The container's key set (bytes 512 to 2791; a short file leaves the rest
// 0), or the open's Win32 error.
uint32_t ReadKeySet(const std::string& path, KeySet& keySet) {
  SharedFile file;
  uint32_t error = SharedFile::Open(path, FileAccess::Read, kShareRead, file);
  if (error != ERROR_SUCCESS) return error;
  keySet.fill(0);
  (void)file.ReadAt(kKeySetOffset, keySet.data(), keySet.size());
  return ERROR_SUCCESS;
}

void ShowOpenFailure(wxWindow* owner, const SecureDriveRecord& record, uint32_t error) {
  using namespace drive_text;
  switch (error) {
    // A container that is gone also loses its saved record, before the box appears. The other
    // errors leave the record in place.
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      (void)DeleteDriveRecord(record.path);
      DriveBox(owner, kFileMissing + record.path, kFileNotFoundCaption, BoxButtons::Ok, BoxIcon::Error);
      break;
    case ERROR_ACCESS_DENIED:
      DriveBox(owner, kAccessDenied + record.path + "\n\n", kDriveUnlockFailedCaption, BoxButtons::Ok, BoxIcon::Error);
      break;
    case ERROR_NOT_READY:
      DriveBox(owner, kMediaGone + record.path + "\n\n", kDriveUnlockFailedCaption, BoxButtons::Ok, BoxIcon::Error);
      break;
    case ERROR_SHARING_VIOLATION:
      DriveBox(owner, kSharingViolation, kSharingViolationCaption, BoxButtons::Ok, BoxIcon::Error);
      break;
    default:
      DriveBox(owner, kOpenFailed + record.path, kDriveUnlockFailedCaption, BoxButtons::Ok, BoxIcon::Error);
  }
}

// The old-version road: the old token's library releases the secret, then
// the container is offered an upgrade. 0, 16 (left), or another failure.
int OldVersionRoad(wxWindow* owner, const SecureDriveRecord& record, const KeySet& keySet, SecretBuffer& secret) {
  if (DriveBox(owner, drive_text::kOldVersion, drive_text::kOldVersionCaption, BoxButtons::YesNo, BoxIcon::Warning) !=
      BoxAnswer::Yes)
    return kTokenCancelled;
  int result = ReadLegacyDriveSecret(owner, keySet, secret);
  // The upgrade's outcome is dropped on purpose of the flow: the secret is already released, so
  // the unlock goes on even when the user declines the upgrade or it fails.
  if (result == kLegacyOk) (void)UpgradeLegacyDrive(owner, record, secret);
  return result;
}

// Copies the whole text array and not just the used length, so the zeros FillHeaderPassword left
// behind the password go into the request too.
void WritePassword(uint8_t* field, const HeaderPassword& password) {
  StoreLe32(field + hp::kLength, uint32_t(password.length));
  std::memcpy(field + hp::kText, password.text, sizeof password.text);
}

void FailureBox(wxWindow* owner, const char* text) {
  DriveBox(owner, text, drive_text::kUnlockFailedCaption, BoxButtons::Ok, BoxIcon::Error);
}

// Rounds up, so one byte shows as 1 MB and 1048577 bytes as 2 MB; only zero shows as 0 MB.
std::string Megabytes(uint64_t bytes) {
  return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB";
}

// Containers are sparse: the host gives a drive's clusters room only when
// they are first written, and refuses them once it is full.
void WarnIfHostShort(wxWindow* owner, const SecureDriveRecord& record, int32_t drive) {
  struct stat st {};
  // The check makes sense only for a regular file; a device has no unwritten part that the host
  // must still supply.
  if (::stat(record.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // st_blocks counts units of 512 bytes, whatever block size the file system uses.
  const uint64_t stored = uint64_t(st.st_blocks) * 512;
  // The allocation is rounded up to whole blocks and can exceed the size: a 1000-byte file holding
  // 8 blocks has 4096 bytes stored. Without the comparison the unsigned difference would wrap to a
  // huge number.
  const uint64_t unwritten = uint64_t(st.st_size) > stored ? uint64_t(st.st_size) - stored : 0;
  const uint64_t free = GetFreeSpaceOfVolume(record.path);
  if (free >= unwritten) return;
  std::string text = drive_text::kHostShort;
  // Each find takes the first mark still left, so the order of these replacements must follow the
  // text. The path is added afterwards, which keeps a "%s" in a file name from being replaced.
  text.replace(text.find("%c"), 2, 1, char('A' + drive));
  text.replace(text.find("%s"), 2, Megabytes(free));
  text.replace(text.find("%s"), 2, Megabytes(unwritten));
  DriveBox(owner, text + record.path, drive_text::kHostShortCaption, BoxButtons::Ok, BoxIcon::Warning);
}

}  // namespace

// Keeps the requested letter when it is free, else takes the highest free one, searching from the
// end of the range. Returns false with drive unchanged when no letter is free or the user refuses
// the substitute. With quiet set, the substitute is taken without a box, for a primary drive too.
bool ChooseDriveLetter(wxWindow* owner, int32_t& drive, bool quiet, bool primary) {
  const uint32_t used = LettersInUse();
  if (drive >= 0 && drive < kDriveLetterCount && !(used & Bit(drive))) return true;
  int32_t chosen = -1;
  for (int32_t d = kDriveLetterCount - 1; d >= 0; --d)
    if (!(used & Bit(d))) {
      chosen = d;
      break;
    }
  if (chosen < 0) return false;
  if (!quiet) {
    // A request outside the letter range has no letter to show, so the text gets a question mark.
    const char requested = drive >= 0 && drive < kDriveLetterCount ? char('A' + drive) : '?';
    if (primary) {
      // Only the primary drive gets a choice, because folders secured within it may depend on its
      // letter. Other drives are just told of the new letter.
      if (DriveBox(owner, Format2(drive_text::kPrimaryLetterInUse, requested, char('A' + chosen)),
                   drive_text::kLetterInUseCaption, BoxButtons::YesNo, BoxIcon::Warning) != BoxAnswer::Yes)
        return false;
    } else {
      DriveBox(owner, Format2(drive_text::kLetterInUse, requested, char('A' + chosen)),
               drive_text::kLetterInUseCaption, BoxButtons::Ok, BoxIcon::Warning);
    }
  }
  drive = chosen;
  return true;
}

// Tells the format by the first four bytes of the key set, read as a little-endian number.
bool IsLegacyKeySet(const KeySet& keySet) {
  const uint32_t magic = LoadLe32(keySet.data());
  return magic >= kLegacyMagicFirst && magic <= kLegacyMagicLast;
}

namespace {

// The deployment's initial value and key input; false when they cannot be
// read.
bool ReadSecretPair(SecretValue<std::array<uint8_t, 16>>& iv, SecretBuffer& keyInput) {
  SecretBuffer ivBytes;
  // Both settings must be present; the sizes asked for are 16 and 32 bytes, and the copy below
  // relies on the first.
  if (settings::ReadBytes(kDriveSecretIvSetting, 16, ivBytes) != ERROR_SUCCESS ||
      settings::ReadBytes(kDriveSecretKeyInputSetting, 32, keyInput) != ERROR_SUCCESS)
    return false;
  std::memcpy(iv.get().data(), ivBytes.data(), 16);
  return true;
}

}  // namespace

// Has the token turn the wrapped secret inside the key set into plain bytes in out.
// kUnlockEmptyFile is a signal here and not a statement about the file: GetDrivePassword takes it
// as the cue for OldVersionRoad. Unreadable settings are reported as kTokenNotFound.
int UnwrapDriveSecret(NrUsbToken& token, const KeySet& keySet, SecretBuffer& out) {
  if (IsLegacyKeySet(keySet)) return kUnlockEmptyFile;  // 100: the old version's blob
  SecretValue<std::array<uint8_t, 16>> iv;
  SecretBuffer keyInput;
  if (!ReadSecretPair(iv, keyInput)) return kTokenNotFound;
  out.Resize(kDriveSecretSize);
  return token.CipherWithKeySet(keySet, false, keySet.data() + kKeySetSecretOffset, out.data(), kDriveSecretSize,
                                &iv.get(), &keyInput);
}

// The reverse of UnwrapDriveSecret, with the same settings and the direction flag set. The result
// lands in the caller's key set in memory; storing it in the container is the caller's job.
int WrapDriveSecret(NrUsbToken& token, KeySet& keySet, const SecretBuffer& secret) {
  SecretValue<std::array<uint8_t, 16>> iv;
  SecretBuffer keyInput;
  // The token call reads kDriveSecretSize bytes from the secret, so a buffer of another size is
  // refused first.
  if (secret.size() != kDriveSecretSize) return kTokenWrongData;
  if (!ReadSecretPair(iv, keyInput)) return kTokenNotFound;
  return token.CipherWithKeySet(keySet, true, secret.data(), keySet.data() + kKeySetSecretOffset, kDriveSecretSize,
                                &iv.get(), &keyInput);
}

// Derives the password from the secret alone, one character for each byte: 200 gives 200 % 60 =
// 20, and '0' + 20 is 'D'. The mapping must stay as it is, since a different password would not
// open the headers of existing containers.
void FillHeaderPassword(const SecretBuffer& secret, HeaderPassword& password) {
  std::memset(&password, 0, sizeof password);
  password.length = int32_t(kDriveSecretSize);
  for (size_t i = 0; i < kDriveSecretSize && i < secret.size(); ++i)
    password.text[i] = uint8_t('0' + secret[i] % kSecretModulus);
}

// Goes from the container's key set through the token to the header password. The key set is read
// before the token is asked for, so a missing or locked file costs the user no PIN prompt. A false
// return means the unlock is over; the user has been told or has left a prompt.
bool GetDrivePassword(wxWindow* owner, SecureDriveRecord& record, HeaderPasswordBlock& password) {
  if (record.path.empty()) {
    DriveBox(owner, drive_text::kInvalidFile, drive_text::kFileNotFoundCaption, BoxButtons::Ok, BoxIcon::Error);
    return false;
  }
  SecretValue<KeySet> keySet;
  if (uint32_t error = ReadKeySet(record.path, keySet.get()); error != ERROR_SUCCESS) {
    ShowOpenFailure(owner, record, error);
    return false;
  }
  // The display must be out of the way before the token prompt. It is started again here only on
  // success.
  const bool resume = HideDriveProgress();
  SecretBuffer secret(kDriveSecretSize);
  if (EnsureDriveTokenFor(owner, keySet.get()) != 0) return false;
  int result = UnwrapDriveSecret(TheNorvaneGui().Token(), keySet.get(), secret);
  if (result == kUnlockEmptyFile) result = OldVersionRoad(owner, record, keySet.get(), secret);
  // Leaving a question or prompt is the user's own choice and gets no error box.
  if (result == kTokenCancelled) return false;
  // Every other failure ends in the same message, whether the token refused the key set or the
  // settings could not be read.
  if (result != kTokenOk) {
    DriveBox(owner, drive_text::kNotAuthorized + record.path, drive_text::kDriveUnlockFailedCaption, BoxButtons::Ok,
             BoxIcon::Warning);
    return false;
  }
  FillHeaderPassword(secret, password.record());
  // The password now holds all that the mount needs, so the secret is dropped before anything else
  // runs.
  secret.Clear();
  if (resume) StartDriveProgress();
  return true;
}

// Wraps the same secret in a new key set and overwrites only that area of the container. The
// header password comes from the secret, so it stays the same and the rest of the file needs no
// change.
int UpgradeLegacyDrive(wxWindow* owner, const SecureDriveRecord& record, const SecretBuffer& secret) {
  // The token the unlock used stays current, with its verified PIN.
  NrUsbToken& token = TheNorvaneGui().Token();
  // Connecting is left to the case where the bound token no longer answers.
  if (!CurrentTokenPresent(token))
    if (TokenResult r = token.Connect(kTokenTypeAny); r != kTokenOk) return r;
  if (DriveBox(owner, drive_text::kUpgradeQuestion, drive_text::kUpgradeCaption, BoxButtons::YesNo,
               BoxIcon::Warning) != BoxAnswer::Yes)
    return kUpgradeDeclined;
  // Comes after the question, so a user who declines is not asked for a token or PIN.
  if (int r = EnsureDriveToken(owner); r != 0) return r;
  SecretValue<KeySet> keySet;
  // The new key set is completed in memory first; if either token step fails, the container has
  // not been touched.
  TokenResult r = token.CreateKeySet(keySet.get(), nullptr);
  if (r == kTokenOk) r = WrapDriveSecret(token, keySet.get(), secret);
  if (r != kTokenOk) {
    DriveBox(owner, drive_text::kUpgradeTokenFailed, drive_text::kUpgradeErrorCaption, BoxButtons::Ok, BoxIcon::Error);
    return r;
  }
  SharedFile file;
  // Share mode 0 asks for the file alone, so the open fails while another program has it open.
  if (SharedFile::Open(record.path, FileAccess::ReadWrite, 0, file) != ERROR_SUCCESS ||
      !file.WriteAt(kKeySetOffset, keySet.get().data(), keySet.get().size())) {
    DriveBox(owner, drive_text::kUpgradeNotWritten, drive_text::kUpgradeErrorCaption, BoxButtons::Ok, BoxIcon::Error);
    return kUpgradeNotWritable;
  }
  // Closed before the box, which can stay open for long and would otherwise keep the container
  // held exclusively.
  file.Close();
  DriveBox(owner, drive_text::kUpgradeDone, drive_text::kUpgradeDoneCaption, BoxButtons::Ok, BoxIcon::Information);
  return kUpgradeOk;
}

// Mounts one container and fills in its record. The checks that need no user come first, then the
// letter, then the token, and only then the driver request. firstMount asks for a new volume
// label, and for a primary drive it leads to a second mount.
int UnlockDrive(wxWindow* owner, SecureDriveRecord& record, bool firstMount) {
  SecretBuffer request(m::kSize);
  // The mounted paths below are compared as exact strings, so the path has to be resolved first.
  record.path = ResolveFileArgument(record.path);

  // The mounted state; a driver that cannot answer ends the unlock before
  // anything is asked (it has said so itself).
  uint32_t mask = 0;
  MountedPaths paths;
  if (QueryMountedVolumes(owner, mask, &paths) != kQueryMountedOk) return kUnlockDriverRefused;
  // A container that is already mounted counts as success without a token; the record takes over
  // its real letter.
  for (int d = 0; d < kDriveLetterCount; ++d)
    if (!record.path.empty() && paths[size_t(d)] == record.path) {
      record.mounted = true;
      record.driveNumber = d;
      return kUnlockOk;
    }

  struct stat st{};
  const bool exists = !record.path.empty() && stat(record.path.c_str(), &st) == 0;
  // An empty file has no key set to read; the caller gets the code without a box.
  if (exists && S_ISREG(st.st_mode) && st.st_size == 0) return kUnlockEmptyFile;

  // The driver must find the container under a name of the path map, in
  // the request's path field; told before any token use.
  auto requestPath = MountRequestPath(record.path, LoadPathMap());
  // A file that does not exist passes on, so that GetDrivePassword can report it with the proper
  // text and drop its record.
  if (exists && !requestPath) {
    DriveBox(owner, drive_text::kMountFailed + record.path, drive_text::kDriveUnlockFailedCaption, BoxButtons::Ok,
             BoxIcon::Error);
    return kUnlockMountFailed;
  }

  // Worked on as a copy, so the record keeps its own letter if the unlock fails further down.
  int32_t drive = record.driveNumber;
  if (!ChooseDriveLetter(owner, drive, false, record.primaryDrive)) return kUnlockNoLetter;

  HeaderPasswordBlock password;
  if (!GetDrivePassword(owner, record, password)) return kUnlockNoPassword;
  if (!requestPath) {  // the file came into being meanwhile
    DriveBox(owner, drive_text::kMountFailed + record.path, drive_text::kDriveUnlockFailedCaption, BoxButtons::Ok,
             BoxIcon::Error);
    return kUnlockMountFailed;
  }
  if (ReadDriveDetails(owner, record) != kReadDriveDetailsOk) {
    FailureBox(owner, drive_text::kUnlockFailed);
    return kUnlockNotRead;
  }

  uint8_t* r = request.data();
  driver::WritePathField({r + m::kPath, driver::kPathBytes}, *requestPath);
  WritePassword(r + m::kPassword, password.record());
  StoreLe32(r + m::kDriveNumber, uint32_t(drive));
  uint32_t readOnly = 0;
  HostVolumeInfo host;
  if (QueryHostVolume(record.path, host)) {
    uint32_t bytesPerSector = host.bytesPerSector;
    // A sector size of 0 is reported but does not end the unlock; the request goes on with 512.
    if (bytesPerSector == 0) {
      DriveBox(owner, drive_text::kSectorSize + record.path, drive_text::kSectorSizeCaption, BoxButtons::Ok,
               BoxIcon::Warning);
      bytesPerSector = 512;
    }
    StoreLe32(r + m::kBytesPerSector, bytesPerSector);
    readOnly = host.readOnly ? 1 : 0;
  }
  // The record can add read-only but cannot lift it from a host volume that is itself read-only.
  if (record.unlockReadOnly) readOnly = 1;
  StoreLe32(r + m::kReadOnly, readOnly);
  // Only a primary drive past its first mount is mounted as fixed; all others are removable.
  StoreLe32(r + m::kRemovable, record.primaryDrive && !firstMount ? 0 : 1);
  StoreLe32(r + m::kExclusive, 1);
  StoreLe32(r + m::kMountManager, 1);
  StoreLe32(r + m::kCallerContext, 1);
  StoreLe32(r + m::kKeepTimestamps, 0);

  if (!DriverControl(owner, driver::IOCTL_MOUNT_VOLUME, r, m::kSize)) {
    // The second try gives up exclusive access and writing, which can succeed where another
    // program holds the file. It follows only a failed driver call; a refusal in the result field
    // is final.
    StoreLe32(r + m::kExclusive, 0);
    StoreLe32(r + m::kReadOnly, 1);
    if (!DriverControl(owner, driver::IOCTL_MOUNT_VOLUME, r, m::kSize)) {
      FailureBox(owner, drive_text::kUnlockFailed);
      return kUnlockDriverRefused;
    }
  }
  // Must wait until here, because the second try sends the same buffer with the same password.
  std::memset(r + m::kPassword, 0, hp::kSize);
  // The driver answers inside the request buffer, so a call that went through can still carry a
  // failed mount.
  if (int32_t result = int32_t(LoadLe32(r + m::kResult)); result != driver::kResultSuccess) {
    const char* text = result == driver::kResultHeaderNotOpened ? drive_text::kHeaderNotOpened : drive_text::kMountFailed;
    DriveBox(owner, text + record.path, drive_text::kDriveUnlockFailedCaption, BoxButtons::Ok, BoxIcon::Error);
    return kUnlockMountFailed;
  }

  record.mounted = true;
  record.driveNumber = drive;
  if (firstMount) (void)SetVolumeLabel(drive, record.shortName);
  // The label on the volume wins over the name in the record, so a rename made on the drive is
  // taken over. It is cut to 128 UTF-16 units.
  std::u16string label;
  if (ReadVolumeLabel(drive, label)) record.shortName = label.substr(0, 128);
  (void)ReadDriveDetails(owner, record);
  (void)SaveDriveRecord(record, true, owner);
  StartVolumeBroadcast(DBT_DEVICEARRIVAL, drive);

  if (record.primaryDrive && firstMount) {
    // Mounted removable so that its label could be set; again as fixed.
    (void)LockDrive(owner, true, record.path);
    // With firstMount now false the call cannot repeat itself again. It runs the whole unlock
    // anew, token included. If the lock did not succeed, the check at the top finds the drive
    // mounted and returns kUnlockOk.
    return UnlockDrive(owner, record, false);
  }
  // Taken from the request and not from readOnly, since the second try may have set it to 1. A
  // read-only drive writes no new clusters and needs no room on the host.
  if (LoadLe32(r + m::kReadOnly) == 0) WarnIfHostShort(owner, record, drive);
  if (record.primaryDrive) RefreshJunctionIcons(owner, record);
  return kUnlockOk;
}

// Unlocks by path alone. A saved record brings its own letter and flags; without one, a fresh
// record with the default letter is used.
int UnlockContainerFile(wxWindow* owner, const std::string& path) {
  const std::string resolved = ResolveFileArgument(path);
  std::vector<SecureDriveRecord> list;
  if (auto name = DriveRegistryName(resolved); name && LoadDriveRecord(list, *name) == kLoadDriveRecordOk)
    return UnlockDrive(owner, list.back(), false);
  SecureDriveRecord record;
  record.path = resolved;
  record.driveNumber = kDefaultDriveNumber;
  record.preferredDriveNumber = kDefaultDriveNumber;
  // Settles the letter quietly in advance, so UnlockDrive normally finds it free and shows no box
  // about a letter the user never asked for.
  if (!ChooseDriveLetter(owner, record.driveNumber, true, false)) return kUnlockNoLetter;
  return UnlockDrive(owner, record, false);
}

// Gives the first primary drive in the list, unlocking it unless noUnlock is set. A failed unlock
// still returns the record, so callers must look at mounted. An empty record means there is no
// primary drive or the list could not be read.
void GetPrimaryDrive(wxWindow* owner, SecureDriveRecord& out, bool noUnlock) {
  std::vector<SecureDriveRecord> list;
  if (RefreshDriveList(owner, list) == kRefreshDriveListOk) {
    for (SecureDriveRecord& record : list) {
      if (!record.primaryDrive) continue;
      // The wait applies only to a drive unlocked just now; one that was already mounted is
      // returned at once.
      if (!noUnlock && !record.mounted && UnlockDrive(owner, record, false) == kUnlockOk)
        std::this_thread::sleep_for(std::chrono::milliseconds(kPrimarySettleMs));
      out = record;
      return;
    }
  }
  out = SecureDriveRecord{};
}

int OpenDriveInExplorer(wxWindow* owner, const std::string& path) {
  const std::string resolved = ResolveFileArgument(path);
  int drive = -1;
  if (!IsContainerMounted(owner, resolved, &drive)) {
    if (int result = UnlockContainerFile(owner, resolved); result != kUnlockOk) return result;
    // Asked again because UnlockContainerFile returns only a code, and the letter is needed to
    // open the folder.
    if (!IsContainerMounted(owner, resolved, &drive)) return kUnlockDriverRefused;
  }
  if (owner) owner->Raise();
  const PathMap map = LoadPathMap();
  const uint32_t opened = OpenDriveFolder(char16_t(u'A' + drive), map);
  // A path that is not found passes without a box, and neither case changes the result: the unlock
  // itself succeeded.
  if (opened != ERROR_SUCCESS && opened != ERROR_PATH_NOT_FOUND) {
    // The drive is unlocked all the same; the user is told where it is.
    const auto folder = map.DriveFolder(char16_t(u'A' + drive));
    DriveBox(owner, drive_text::kNoFileManager + (folder ? *folder : std::string()),
             drive_text::kNoFileManagerCaption, BoxButtons::Ok, BoxIcon::Warning);
  }
  return kUnlockOk;
}

}  // namespace Norvane
