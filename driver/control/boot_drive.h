// The boot-drive filter and the in-place conversion of the boot drive.
//
// In boot-filter mode (service "Start" 0) a filter device sits above every
// disk of the simulated stack; the disk whose header salt matches the
// loader's arguments is unlocked with the loader's password and from then
// on read and written through a cipher queue in filter mode. An
// administrator may convert the drive in place, chunk by chunk; each chunk
// goes through a journal on the disk first, so that a power cut at any step
// leaves every byte readable in its right form.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "driver/cipher_queue/cipher_io_queue.h"
#include "driver/volume/volume_header.h"
#include "platform/kio/io.h"
#include "platform/kio/remove_lock.h"
#include "platform/kio/sync.h"
#include "platform/kio/system_thread.h"
#include "platform/ntstatus.h"
#include "platform/secret_buffer.h"

namespace Norvane::driver {

inline constexpr uint64_t kBootHeaderOffset = 0x7C00;
inline constexpr uint64_t kLoaderArgumentsAddress = 0x90010;
inline constexpr uint32_t kBootChunkSize = 0x140000;
// The journal: one 512-byte record, then room for one chunk.
inline constexpr uint64_t kBootJournalSize = 512 + kBootChunkSize;

// BootLoaderArguments, as the loader leaves them (little-endian).
namespace loader_arguments {
inline constexpr size_t kSize = 90;
inline constexpr size_t kSignature = 0, kVersion = 8, kKeyDataOffset = 10, kKeyDataLength = 12,
                        kSaltCrc = 14, kPassword = 18;
inline constexpr uint8_t kSignatureBytes[8] = {'N', 'R', 'V', 'L', 0x11, 0x23, 0x45, 0x66};
}  // namespace loader_arguments

struct FilterExtension {
  uint32_t isControlDevice = 0;
  uint32_t isFilterDevice = 1;
  kio::DeviceObject* device = nullptr;
  kio::DeviceObject* lowerDevice = nullptr;
  kio::DeviceObject* physicalDevice = nullptr;
  uint64_t configuredFirst = kNoArea;
  uint64_t configuredLast = kNoArea;
  uint32_t saltCrc = 0;
  // The current area lives in the queue (areaFirst, areaLast).
  CipherIoQueue queue;
  kio::RemoveLock removeLock;
  uint32_t queueStarted = 0;
  uint32_t isBootDrive = 0;
  uint32_t headerPresent = 0;
  std::atomic<uint32_t> driveMounted{0};
  CryptoContextPtr cryptoContext;
  CryptoContextPtr headerContext;
};

// What the driver knows of the boot drive and of the conversion.
struct BootDriveState {
  std::atomic<bool> filterAttached{false};
  std::atomic<bool> loaderArgumentsFound{false};
  // The loader's block; its password is wiped once no disk can use it.
  SecretBuffer loaderArguments;
  std::atomic<FilterExtension*> bootDrive{nullptr};
  uint64_t driveLength = 0;
  bool hibernationHookInstalled = false;
  std::atomic<uint32_t> hibernationRefused{0};
  // The journal's byte offset on the boot disk (service value
  // "BootJournalOffset"); kNoArea when none is configured.
  uint64_t journalOffset = kNoArea;

  std::atomic<bool> running{false};
  std::atomic<bool> abort{false};
  std::atomic<bool> waitingForIdle{false};
  uint32_t mode = 0;
  uint32_t wipeAlgorithm = 0;
  std::unique_ptr<kio::SystemThread> worker;
  std::atomic<NTSTATUS> lastEncryptionResult{STATUS_SUCCESS};
  kio::SpinLock progressLock;
  uint64_t liveEnd = kNoArea;
};
BootDriveState& BootDrive();

// Boot-filter mode: the loader's block and the drive's configuration.
[[nodiscard]] NTSTATUS ReadBootLoaderArguments();
void ReadBootDriveConfiguration(std::u16string_view serviceKey);
// Run once every disk present at start has been started.
void BootDevicesStarted(kio::DriverObject* driver);
// At unload: nothing of the loader's block stays, and the hibernation
// hook goes.
void ForgetBootLoaderArguments();

NTSTATUS BootFilterAddDevice(kio::DriverObject* driver, kio::DeviceObject* physical);
NTSTATUS BootFilterDispatch(kio::DeviceObject* device, kio::Irp* irp);
[[nodiscard]] NTSTATUS UnlockBootDrive(const uint32_t* expectedSaltCrc, FilterExtension& filter,
                                       const HeaderPassword& password);
void ReleaseBootDriveKeys(FilterExtension& filter);
bool IsBootDriveMounted();

// Handlers of the control codes; each sets the IRP's status and
// information and returns the status (none completes the IRP).
NTSTATUS ReportLoaderVersion(kio::Irp* irp);
NTSTATUS FillBootStatus(kio::Irp* irp);
NTSTATUS FillBootVolumeProperties(kio::Irp* irp);
NTSTATUS ReportBootCipherName(kio::Irp* irp);
NTSTATUS StartBootEncryption(kio::Irp* irp);
NTSTATUS AbortBootEncryption();
NTSTATUS RefreshBootHeader(kio::Irp* irp);
NTSTATUS LastBootEncryptionResult();
bool IsBootEncryptionRunning();

// The hibernation hook (hibernation_hook.cpp): installed once, when the
// boot drive is unlocked and the driver's own module entry is found;
// removed at unload.
void InstallHibernationHook();
void RemoveHibernationHook();

// Shared by the filter and the conversion (boot_encryption.cpp).
[[nodiscard]] NTSTATUS BootDiskTransfer(FilterExtension& filter, bool write, uint64_t offset, uint8_t* data,
                                        uint32_t length);
[[nodiscard]] NTSTATUS StoreBootHeaderProgress(FilterExtension& filter, bool decrypting);
// Completes a chunk that a cut left in the journal (before any request is
// served); nothing when the journal holds no whole entry.
[[nodiscard]] NTSTATUS CompleteBootJournal(FilterExtension& filter);
// Asks a running conversion to stop and waits until it has.
void StopBootEncryption();

}  // namespace Norvane::driver
