#include "client/secure_drive/drive_engine.h"

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "client/program/process_objects.h"
#include "client/secure_drive/drive_texts.h"
#include "client/secure_drive/engine_services.h"
#include "client/secure_drive/secure_drive_results.h"
#include "driver/interface/control_interface.h"
#include "platform/byte_order.h"
#include "platform/device_io/control_channel.h"
#include "platform/device_io/device_io.h"
#include "platform/settings.h"
#include "platform/win32_errors.h"
#include "ui/frame/message_box.h"
#include "ui/texts/string_table.h"

namespace Norvane {
namespace {

// The string table's download link is built around this address.
constexpr uint32_t kDownloadPageEntry = 3175;
constexpr std::u16string_view kObjectPrefix = u"\\??\\";
constexpr std::u16string_view kUncPrefix = u"UNC\\";

// Whether the box was shown since the device last opened.
bool g_missingBoxShown = false;

std::string DownloadPage() {
  std::string address;
  for (const auto& entry : kAddressEntries)
    if (entry.entry == kDownloadPageEntry && settings::ReadPublicText(entry.setting, address) != ERROR_SUCCESS)
      address.clear();
  return address;
}

void ShowDriverMissing(wxWindow* owner) {
  if (!owner || g_missingBoxShown) return;
  g_missingBoxShown = true;
  // The driver is the daemon here: a missing one is most often one not
  // started, which reinstalling would not mend.
  wxString text = wxString::FromUTF8(DaemonNotRunningText());
  if (const std::string page = DownloadPage(); !page.empty())
    text += wxString::FromUTF8("\n\n" + std::string(drive_text::kDriverMissing) + page);
  (void)ShowMessageBox(owner, text, wxString::FromUTF8(drive_text::kDriverMissingCaption), BoxButtons::Ok,
                       BoxIcon::Error);
}

// The drives the daemon listed last, and those it took along when the
// connection broke under a request (it ended or was killed): told once, by
// the next request that has an owner.
std::mutex g_lostMutex;
uint32_t g_lastMask = 0;
MountedPaths g_lastPaths;
uint32_t g_lostMask = 0;
MountedPaths g_lostPaths;

void RememberMounted(uint32_t mask, const MountedPaths& paths) {
  std::lock_guard lock(g_lostMutex);
  g_lastMask = mask;
  g_lastPaths = paths;
}

void DaemonWentAway() {
  std::lock_guard lock(g_lostMutex);
  for (int d = 0; d < kDriveLetterCount; ++d)
    if (g_lastMask & (uint32_t{1} << d)) g_lostPaths[size_t(d)] = g_lastPaths[size_t(d)];
  g_lostMask |= g_lastMask;
  g_lastMask = 0;
}

void TellLostDrives(wxWindow* owner) {
  if (!owner) return;
  std::string list;
  {
    std::lock_guard lock(g_lostMutex);
    for (int d = 0; d < kDriveLetterCount; ++d)
      if (g_lostMask & (uint32_t{1} << d)) list += std::string(1, char('A' + d)) + ":  " + g_lostPaths[size_t(d)] + "\n";
    g_lostMask = 0;
  }
  if (!list.empty())
    (void)DriveBox(owner, drive_text::kDrivesLost + list + drive_text::kDrivesLostAfter, drive_text::kDrivesLostCaption,
             BoxButtons::Ok, BoxIcon::Error);
}

}  // namespace

std::string DaemonNotRunningText() {
  return "The Norvane volume daemon norvaned is not running (no control socket at " +
         control_channel::ControlSocketPath() + "), so no Secure Drive can be unlocked or locked.\n\n" +
         "Start it as root with: norvaned";
}

bool DriverControl(wxWindow* owner, uint32_t code, uint8_t* buffer, uint32_t size) {
  DriverHandle& driver = TheDriverHandle();
  if (!driver.IsOpen()) {
    if (!driver.Open()) {
      ShowDriverMissing(owner);
      return false;
    }
    g_missingBoxShown = false;
  }
  uint32_t returned = 0;
  if (!DeviceIoControl(driver.Get(), code, buffer, size, buffer, size, &returned, nullptr)) {
    // A broken connection (the daemon stopped or restarted) is opened anew
    // by the next request.
    if (GetLastError() == ERROR_GEN_FAILURE) {
      DaemonWentAway();
      driver.Close();
    }
    return false;
  }
  return returned == size;
}

std::string NativePathOfStoredPath(std::u16string_view stored, const PathMap& map) {
  // The driver keeps its hosts' names behind the object-manager prefix; a
  // name without it is taken as it stands. A network host is "UNC\...".
  if (stored.substr(0, kObjectPrefix.size()) == kObjectPrefix) stored.remove_prefix(kObjectPrefix.size());
  std::optional<std::string> native;
  if (stored.substr(0, kUncPrefix.size()) == kUncPrefix)
    native = map.ToNative(u"\\\\" + std::u16string(stored.substr(kUncPrefix.size())));
  else
    native = map.ToNative(stored);
  return native ? *native : std::string();
}

std::optional<std::u16string> MountRequestPath(const std::string& path, const PathMap& map) {
  std::optional<std::u16string> out;
  if (auto share = map.ToWin32Share(path))
    out = std::u16string(kUncPrefix) + share->substr(2);
  else
    out = map.ToWin32Drive(path);
  if (out && out->size() >= driver::kPathChars) return std::nullopt;
  return out;
}

PathMap LoadPathMap() {
  PathMap map;
  (void)PathMap::Load(PathMap::DefaultFile(), map);
  // The daemon publishes the letters of each user's mounted volumes beside
  // its socket.
  (void)map.AddFile(control_channel::RunDirectory() + "/drive-maps/" + std::to_string(getuid()) + ".conf");
  return map;
}

int QueryMountedVolumes(wxWindow* owner, uint32_t& mask, MountedPaths* paths) {
  namespace l = driver::mounted_volume_list;
  mask = 0;
  std::vector<uint8_t> list(l::kSize, 0);
  if (!DriverControl(owner, driver::IOCTL_LIST_MOUNTED, list.data(), uint32_t(list.size()))) {
    TellLostDrives(owner);
    return kQueryMountedFailed;
  }
  mask = LoadLe32(&list[l::kMask]);
  // Always with their paths: they name the drives should the daemon go.
  MountedPaths own;
  if (!paths) paths = &own;
  const PathMap map = LoadPathMap();
  for (int d = 0; d < kDriveLetterCount; ++d) {
    std::string& entry = (*paths)[size_t(d)];
    entry.clear();
    std::u16string stored;
    if (!driver::ReadPathField({&list[l::kPaths + size_t(d) * driver::kPathBytes], driver::kPathBytes}, stored) ||
        stored.empty())
      continue;
    entry = NativePathOfStoredPath(stored, map);
  }
  RememberMounted(mask, *paths);
  TellLostDrives(owner);
  return kQueryMountedOk;
}

bool IsContainerMounted(wxWindow* owner, const std::string& path, int* drive) {
  uint32_t mask = 0;
  MountedPaths paths;
  if (QueryMountedVolumes(owner, mask, &paths) != kQueryMountedOk || path.empty()) return false;
  for (int d = 0; d < kDriveLetterCount; ++d) {
    if (paths[size_t(d)] != path) continue;
    if (drive) *drive = d;
    return true;
  }
  return false;
}

}  // namespace Norvane
