/*
 * Creates a container in a fixed order: size check, then token, then file, then first mount. The
 * token makes the key set and releases the drive secret, from which the header password is
 * derived. The header area is built in memory, receives the key set and description, and goes to
 * disk with the container. A failure after the place was examined runs `undo`, except when a
 * failed first unlock still leaves the container mounted.
 */
#include "client/secure_drive/create_drive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <vector>

#include "client/program/process_objects.h"
#include "client/secure_drive/container_file.h"
#include "client/secure_drive/container_layout.h"
#include "client/secure_drive/create_drive_texts.h"
#include "client/secure_drive/drive_engine.h"
#include "client/secure_drive/engine_services.h"
#include "client/secure_drive/secure_drive_results.h"
#include "core/token/codec/token_id.h"
#include "core/token/session/nr_usb_token.h"
#include "ui/controller/norvane_gui.h"

namespace Norvane {
namespace {

void CreationFailed(wxWindow* owner, const char* text) {
  DriveBox(owner, text, create_drive_text::kCreationFailedCaption, BoxButtons::Ok, BoxIcon::Error);
}

}  // namespace

bool TokenRandomSource::Fill(std::span<uint8_t> out) {
  NrUsbToken token;
  return token.Connect(kTokenTypeAny) == kTokenOk && token.GetRandom(out) == kTokenOk;
}

int CreateSecureDrive(wxWindow* owner, SecureDriveRecord& record, uint64_t size) {
  // Planned before the token or the path is touched, so a size that cannot be laid out costs no
  // key set and leaves nothing to undo.
  auto plan = PlanContainer(size);
  if (!plan) {
    DriveBox(owner, create_drive_text::kInvalidSize, create_drive_text::kInvalidSizeCaption, BoxButtons::Ok,
             BoxIcon::Error);
    return kCreateDriveInvalidSize;
  }
  std::vector<TokenId> groups;
  for (const GroupEntry& g : record.groups) {
    // Groups beyond kMaxDriveGroups are dropped silently, in the order of the record, and creation
    // goes on with the first ones.
    if (groups.size() == kMaxDriveGroups) break;
    groups.push_back(g.id);
  }

  const bool resume = HideDriveProgress();
  if (EnsureDriveToken(owner) != 0) return kCreateDriveInvalidSize;
  HeaderPasswordBlock password;
  SecretValue<KeySet> keySet;
  if (EnsureDriveToken(owner) != 0) return kCreateDriveTokenFailed;
  {
    NrUsbToken& token = TheNorvaneGui().Token();
    SecretBuffer secret(kDriveSecretSize);
    if (token.CreateKeySet(keySet.get(), &groups) != kTokenOk ||
        UnwrapDriveSecret(token, keySet.get(), secret) != kTokenOk)
      return kCreateDriveTokenFailed;
    FillHeaderPassword(secret, password.record());
  }
  if (resume) StartDriveProgress();

  // A failed creation leaves the place as it found it: no file where there
  // was none, an empty one where it was empty.
  struct stat before {};
  // lstat looks at a link itself, so even a dangling link counts as existing, and undo neither
  // removes nor truncates it. This must run before the file is written, or undo could not tell the
  // new file from an old one.
  const bool existed = ::lstat(record.path.c_str(), &before) == 0;
  auto undo = [&] {
    if (!existed) (void)::unlink(record.path.c_str());
    else if (S_ISREG(before.st_mode) && before.st_size == 0) (void)::truncate(record.path.c_str(), 0);
  };

  int result = kCreateDriveOk;
  SizeWarning warning = SizeWarning::None;
  {
    SecretBuffer area(kHeaderAreaSize);
    std::span<uint8_t, kHeaderAreaSize> span(area.data(), kHeaderAreaSize);
    VolumeWriteKeys keys;
    TokenRandomSource random;
    if (BuildHeaderArea(password, span, keys, plan->volumeSize, plan->volumeSize, random) != kHeaderBuilt) {
      result = kCreateDriveNoRandomness;
    } else {
      // These go into the same span that BuildHeaderArea filled, so they must be in place before
      // WriteContainerFile takes it.
      PutKeySetAndDescription(span, keySet.get(), record.description);
      result = WriteContainerFile(record.path, *plan, span, keys, uint32_t(std::time(nullptr)), &warning);
    }
  }
  if (result != kCreateDriveOk) {
    if (warning != SizeWarning::None)
      DriveBox(owner,
               warning == SizeWarning::FatLimit ? create_drive_text::kSizeNotSupportedFat
                                                : create_drive_text::kSizeNotSupported,
               create_drive_text::kSizeNotSupportedCaption, BoxButtons::Ok, BoxIcon::Warning);
    CreationFailed(owner, create_drive_text::kCreationFailed);
    undo();
    return result;
  }

  // The first mount sets the label, which needs a writable drive, whatever the caller's record
  // asked for.
  record.unlockReadOnly = false;
  if (UnlockDrive(owner, record, true) != kUnlockOk) {
    CreationFailed(owner, create_drive_text::kFirstUnlockFailed);
    // Only while no one has it mounted (a primary drive's second unlock).
    if (!IsContainerMounted(nullptr, record.path, nullptr)) undo();
    return kCreateDriveMountFailed;
  }
  return kCreateDriveOk;
}

}  // namespace Norvane
