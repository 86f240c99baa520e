// Locking: dismount requests with their retries and the question before
// force, and the announcements around them.
#include <wx/window.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/secure_drive/drive_engine.h"
#include "client/secure_drive/drive_texts.h"
#include "client/secure_drive/engine_services.h"
#include "client/secure_drive/secure_drive_results.h"
#include "driver/interface/control_interface.h"
#include "platform/byte_order.h"
#include "platform/volume_broadcast.h"
#include "ui/frame/private_messages.h"

namespace Norvane {
namespace {

namespace dr = driver::dismount_request;

// A dismount that keeps meeting open files takes three requests and 900 ms of pauses, because the
// last try is followed by a pause too. LockDrive and LockAllDrives may go through this twice, once
// without and once with force.
constexpr int kDismountTries = 3;
constexpr auto kDismountPause = std::chrono::milliseconds(300);

// One dismount request; false when the request itself failed.
bool SendDismount(wxWindow* owner, uint32_t code, int32_t drive, bool force, int32_t& result) {
  // The driver answers in the buffer it was asked with, so the result is read from the same bytes
  // after the call. When the request fails, `result` keeps its old value and must not be used.
  uint8_t request[dr::kSize] = {};
  StoreLe32(request + dr::kDriveNumber, uint32_t(drive));
  StoreLe32(request + dr::kForce, force ? 1 : 0);
  if (!DriverControl(owner, code, request, dr::kSize)) return false;
  result = int32_t(LoadLe32(request + dr::kResult));
  return true;
}

// Up to three tries while files are open, 300 ms after each such result.
bool DismountWithRetries(wxWindow* owner, uint32_t code, int32_t drive, bool force, int32_t& result) {
  for (int i = 0; i < kDismountTries; ++i) {
    if (!SendDismount(owner, code, drive, force, result)) return false;
    // Only open files are worth another try; success, lost writes and other results go back to the
    // caller at once.
    if (result != driver::kResultFilesOpen) return true;
    std::this_thread::sleep_for(kDismountPause);
  }
  return true;
}

// Announces the drives of `oldMask` that the driver no longer lists.
bool AnnounceGone(wxWindow* owner, uint32_t oldMask) {
  uint32_t mask = 0;
  // A failed query sets the mask to 0, which would read as every drive gone, so it ends here
  // without an announcement.
  if (QueryMountedVolumes(owner, mask, nullptr) != kQueryMountedOk) return false;
  // With D and E mounted before (0x18) and only E left (0x10), 0x18 & ~0x10 announces 0x08, which
  // is D.
  if (mask != oldMask) StartVolumeBroadcast(DBT_DEVICEREMOVECOMPLETE, 0, oldMask & ~mask);
  return true;
}

// Bit 0 is A, so 0x0C gives "C:, D:".
std::string Letters(uint32_t mask) {
  std::string letters;
  for (int32_t d = 0; d < kDriveLetterCount; ++d)
    if (mask & (uint32_t{1} << d)) letters += std::string(letters.empty() ? "" : ", ") + char('A' + d) + ":";
  return letters;
}

// Told whether or not anyone waits: what was written is gone.
void TellWritesLost(wxWindow* owner, const std::string& text) {
  DriveBox(owner, text, drive_text::kWritesLostCaption, BoxButtons::Ok, BoxIcon::Error);
}

void AnnouncePending(uint32_t mask) {
  StartVolumeBroadcast(DBT_DEVICEREMOVEPENDING, 0, mask);
  for (int32_t d = 0; d < kDriveLetterCount; ++d)
    if (mask & (uint32_t{1} << d)) CloseExplorerWindowsOnDrive(d);
}

// The workers under way, so that tests and the end of the process can wait.
std::mutex g_broadcastMutex;
std::condition_variable g_broadcastDone;
int g_broadcasts = 0;

std::mutex g_explorerMutex;
std::vector<int32_t> g_closedExplorerDrives;

}  // namespace

// Locks one container: pending announcement, polite tries, a question if files are open, then
// force. The removal is announced only once the driver has let the drive go. A container that is
// not mounted counts as locked.
int LockDrive(wxWindow* owner, bool unattended, const std::string& path) {
  int drive = -1;
  if (!IsContainerMounted(owner, path, &drive)) return kLockOk;
  StartVolumeBroadcast(DBT_DEVICEREMOVEPENDING, drive);
  CloseExplorerWindowsOnDrive(drive);
  int32_t result = 0;
  if (!DismountWithRetries(owner, driver::IOCTL_DISMOUNT_VOLUME, drive, false, result)) return kLockRequestFailed;
  // Only open files bring up the question. An unattended lock, or a result other than open files,
  // goes on to force without asking.
  if (result == driver::kResultFilesOpen && !unattended &&
      DriveBox(owner, drive_text::kForceLockOne, drive_text::kNotLockingCaption, BoxButtons::YesNo,
               BoxIcon::Question) != BoxAnswer::Yes)
    return kLockDeclined;
  // After a Yes the result is still kResultFilesOpen, which leads into the forced round. Lost
  // writes mean the drive is already dismounted, so they need no force.
  if (result != driver::kResultSuccess && result != driver::kResultWritesLost) {
    if (!DismountWithRetries(owner, driver::IOCTL_DISMOUNT_VOLUME, drive, true, result)) return kLockRequestFailed;
    if (result != driver::kResultSuccess && result != driver::kResultWritesLost) return kLockFailed;
  }
  StartVolumeBroadcast(DBT_DEVICEREMOVECOMPLETE, drive);
  if (result == driver::kResultWritesLost) {
    std::string text = drive_text::kWritesLostOne;
    // The text must contain "%c": without it find returns npos and replace throws. The two
    // characters become one letter, such as E for drive 4.
    text.replace(text.find("%c"), 2, 1, char('A' + drive));
    TellWritesLost(owner, text + path);
    return kLockWritesLost;
  }
  return kLockOk;
}

// Works like LockDrive on all mounted drives with a single request, but compares the masks before
// and after, since some drives may go while others stay. Lost writes still return kLockOk here,
// where LockDrive returns kLockWritesLost.
int LockAllDrives(wxWindow* owner, bool unattended, bool lockStatus) {
  uint32_t oldMask = 0;
  if (QueryMountedVolumes(owner, oldMask, nullptr) != kQueryMountedOk) return kLockFailed;
  if (oldMask == 0) return kLockOk;
  AnnouncePending(oldMask);
  int32_t result = 0;
  if (!DismountWithRetries(owner, driver::IOCTL_DISMOUNT_ALL, 0, false, result)) return kLockRequestFailed;
  if (result == driver::kResultFilesOpen) {
    if (!unattended) {
      // On a No, the drives that did go during the polite round still have to be announced.
      if (DriveBox(owner, drive_text::kForceLockAll, drive_text::kNotLockingCaption, BoxButtons::YesNo,
                   BoxIcon::Question) != BoxAnswer::Yes)
        return AnnounceGone(owner, oldMask) ? kLockDeclined : kLockRequestFailed;
    } else if (lockStatus) {
      if (!AnnounceGone(owner, oldMask)) return kLockRequestFailed;
      // The owner's lock-status dialog decides. Without a window that
      // answers, the drives stay mounted: that is no success.
      auto* target = dynamic_cast<PrivateMessageTarget*>(owner);
      // The cast gives null both for a null owner and for a window that takes no private messages.
      return target ? int(target->AnswerPrivateMessage(WMU_SHOW_LOCK_STATUS, 1, 0)) : kLockFailed;
    }
  }
  if (result != driver::kResultSuccess && result != driver::kResultWritesLost &&
      !DismountWithRetries(owner, driver::IOCTL_DISMOUNT_ALL, 0, true, result))
    return kLockRequestFailed;
  if (!AnnounceGone(owner, oldMask)) return kLockRequestFailed;
  // Locked all the same: the flows that wait for the lock go on.
  if (result == driver::kResultWritesLost) TellWritesLost(owner, drive_text::kWritesLostSome + Letters(oldMask));
  return result == driver::kResultSuccess || result == driver::kResultWritesLost ? kLockOk : kLockFailed;
}

// Makes one request without pauses, question or force, so it does not hold up the calling thread
// as the retries would. Open files come back as kLockDeclined, after the drives that did go have
// been announced.
int LockAllDrivesQuiet(wxWindow* owner) {
  uint32_t oldMask = 0;
  if (QueryMountedVolumes(owner, oldMask, nullptr) != kQueryMountedOk) return kLockFailed;
  if (oldMask == 0) return kLockOk;
  StartVolumeBroadcast(DBT_DEVICEREMOVEPENDING, 0, oldMask);
  int32_t result = 0;
  if (!SendDismount(owner, driver::IOCTL_DISMOUNT_ALL, 0, false, result)) return kLockRequestFailed;
  if (!AnnounceGone(owner, oldMask)) return kLockRequestFailed;
  if (result == driver::kResultFilesOpen) return kLockDeclined;
  if (result == driver::kResultWritesLost) TellWritesLost(owner, drive_text::kWritesLostSome + Letters(oldMask));
  return result == driver::kResultSuccess || result == driver::kResultWritesLost ? kLockOk : kLockFailed;
}

void BroadcastVolumeChange(std::unique_ptr<VolumeBroadcast> record) {
  if (!record) return;
  uint32_t mask = record->unitMask;
  // A mask of 0 stands for the single drive number, so drive 4 becomes 0x10. A number outside 0 to
  // 25 leaves the mask at 0.
  if (mask == 0 && record->driveNumber >= 0 && record->driveNumber < kDriveLetterCount)
    mask = uint32_t{1} << record->driveNumber;
  (void)BroadcastVolumeMessage({record->event, mask});
}

void StartVolumeBroadcast(uint32_t event, int32_t driveNumber, uint32_t unitMask) {
  auto record = std::make_unique<VolumeBroadcast>(VolumeBroadcast{event, driveNumber, unitMask});
  {
    std::lock_guard lock(g_broadcastMutex);
    // Counted before the thread starts, so that a wait begun right after this call cannot see 0
    // and return too early.
    ++g_broadcasts;
  }
  std::thread([record = std::move(record)]() mutable {
    BroadcastVolumeChange(std::move(record));
    // Taken only after the broadcast, so a slow receiver holds up neither new workers nor their
    // count.
    std::lock_guard lock(g_broadcastMutex);
    if (--g_broadcasts == 0) g_broadcastDone.notify_all();
  }).detach();
}

void WaitForVolumeBroadcasts() {
  std::unique_lock lock(g_broadcastMutex);
  g_broadcastDone.wait(lock, [] { return g_broadcasts == 0; });
}

void CloseExplorerWindowsOnDrive(int32_t driveNumber) {
  std::lock_guard lock(g_explorerMutex);
  g_closedExplorerDrives.push_back(driveNumber);
}

// Hands over the recorded drives and empties the list in one step under the lock, so each request
// is returned once.
std::vector<int32_t> TakeClosedExplorerDrives() {
  std::lock_guard lock(g_explorerMutex);
  return std::exchange(g_closedExplorerDrives, {});
}

}  // namespace Norvane
