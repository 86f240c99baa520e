// The driver's own state: its object, control device, mutex, flags and the
// password caches, and the extensions of its device kinds.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "driver/cipher_queue/driver_pool.h"
#include "driver/volume/volume_header.h"
#include "platform/kio/io.h"
#include "platform/kio/pool.h"
#include "platform/kio/sync.h"

namespace Norvane::driver {

inline constexpr uint32_t kVolumeSignature = 0xABFEACDE;

// Every extension begins with these two words, read before anything else.
struct DeviceKind {
  uint32_t isControlDevice;
  uint32_t isFilterDevice;
};
inline const DeviceKind& KindOf(const kio::DeviceObject* device) {
  return *static_cast<const DeviceKind*>(device->deviceExtension);
}

// The part of a volume device's extension that the control interface reads
// (list, properties, dismount). The volume's mount fills it.
struct VolumeWorker;

struct VolumeExtension {
  uint32_t isControlDevice;  // 0
  uint32_t isFilterDevice;   // 0
  uint32_t signature;        // kVolumeSignature once set up
  int32_t mountSequence;
  int32_t driveNumber;
  std::atomic<uint32_t> beingDismounted;
  uid_t ownerUid;  // who mounted it: only he and administrators see it
  gid_t ownerGid;
  uint64_t volumeSize;
  uint32_t readOnly;
  CryptoContextPtr cryptoContext;
  std::u16string storedPath;
  std::atomic<uint64_t> bytesRead;
  std::atomic<uint64_t> bytesWritten;
  uint32_t removable;
  uint32_t hostIsDevice;
  uint32_t mountManager;
  // The worker thread, its request list and the host (volume_mount.cpp).
  VolumeWorker* worker;
};

// Told when a volume becomes visible and before its device goes (the
// daemon's volume files). Called under driverMutex.
struct VolumeObserver {
  virtual ~VolumeObserver() = default;
  virtual void VolumeMounted(kio::DeviceObject* device, const VolumeExtension& volume) = 0;
  virtual void VolumeRemoved(kio::DeviceObject* device) = 0;
};

struct DriverState {
  VolumeObserver* volumeObserver = nullptr;
  kio::DriverObject* driverObject = nullptr;
  kio::DeviceObject* controlDevice = nullptr;
  kio::KMutex driverMutex;
  bool bootFilterMode = false;
  std::atomic<bool> shutdown{false};
  std::atomic<uint32_t> administratorFlag{0};
  std::atomic<uint32_t> staleDeleteFlag{0};
  int32_t mountSequence = 0;
  // One cache per user, so that a zero-length password tries only what the
  // same user gave. Under driverMutex.
  std::map<uid_t, std::unique_ptr<PasswordCache>> passwordCaches;
};

DriverState& Driver();

// The user's cache, made when first asked for (under driverMutex).
PasswordCache& PasswordCacheOf(uid_t uid);
void WipeAllPasswordCaches();

// A volume device of this driver that is set up and not being dismounted;
// null for anything else.
VolumeExtension* MountedVolume(kio::DeviceObject* device);
// Whether the requester may see and touch the volume.
bool VolumeVisibleTo(const VolumeExtension& volume, const kio::Requester& requester);

}  // namespace Norvane::driver
