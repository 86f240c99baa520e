/*
 * Keeps the driver's single state object and finds things in it for others: a user's password
 * cache, made on first request and kept until all caches are wiped and dropped, and the volume
 * behind a device pointer. MountedVolume checks size, kind and signature in that order, because
 * each read relies on the check before it.
 */
#include "driver/control/driver_state.h"

namespace Norvane::driver {

DriverState& Driver() {
  static DriverState state;
  return state;
}

PasswordCache& PasswordCacheOf(uid_t uid) {
  auto& slot = Driver().passwordCaches[uid];
  if (!slot) slot = std::make_unique<PasswordCache>();
  return *slot;
}

void WipeAllPasswordCaches() {
  // Clearing the map just frees the memory, so the contents are wiped first.
  for (auto& [uid, cache] : Driver().passwordCaches) WipePasswordCache(*cache);
  Driver().passwordCaches.clear();
}

VolumeExtension* MountedVolume(kio::DeviceObject* device) {
  if (!device || !device->deviceExtension || device->extensionSize < sizeof(VolumeExtension))
    return nullptr;
  const DeviceKind& kind = KindOf(device);
  if (kind.isControlDevice || kind.isFilterDevice) return nullptr;
  auto* volume = static_cast<VolumeExtension*>(device->deviceExtension);
  if (volume->signature != kVolumeSignature || volume->beingDismounted.load()) return nullptr;
  // Still being mounted.
  if (device->flags & kio::DO_DEVICE_INITIALIZING) return nullptr;
  return volume;
}

bool VolumeVisibleTo(const VolumeExtension& volume, const kio::Requester& requester) {
  return kio::IsAdministrator(requester) || volume.ownerUid == requester.uid;
}

}  // namespace Norvane::driver
