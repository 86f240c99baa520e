// Hibernation and crash-dump writes bypass the disk stack: the hibernation
// driver's entry is hooked as it loads, and its write routines are wrapped
// so that what lands in the boot drive's encrypted area is encrypted. Each
// of three slots has its own routines, since the hibernation driver calls
// plain function pointers.
#include <cstring>

#include "driver/cipher_queue/driver_pool.h"
#include "driver/control/boot_drive.h"
#include "platform/kio/bug_check.h"
#include "platform/kio/modules.h"
#include "platform/kio/pool.h"

namespace Norvane::driver {
namespace {

constexpr uint32_t kHookBufferSize = 0x20000;
constexpr int kSlots = 3;
constexpr char16_t kOwnModule[] = u"norvane.sys";
// Bug-check sites (first parameter of bug check 0x29).
constexpr uint64_t kSiteHibernationWhileConverting = 0x401;
constexpr uint64_t kSiteHibernationWrite = 0x402;

struct HookSlot {
  kio::ModuleEntryRoutine entry = nullptr;
  kio::DumpWriteRoutine write = nullptr;
  kio::DumpWritePendingRoutine writePending = nullptr;
};

// One buffer and one MDL serve all three slots, so what EncryptedTransfer hands back holds only
// until its next call. An image notification fills a slot's entry; the write routines are saved
// later, when that entry runs.
struct HookState {
  kio::LoadedModule* own = nullptr;
  kio::PoolBlock buffer;
  kio::Mdl mdl;
  HookSlot slots[kSlots];
  int nextSlot = 0;
  int64_t dumpPartitionOffset = 0;
};

HookState& Hook() {
  static HookState state;
  return state;
}

// The MDL to hand on: the given one, or the prepared one over the buffer
// with the part inside the current area encrypted.
kio::Mdl* EncryptedTransfer(int64_t* offset, kio::Mdl* mdl) {
  HookState& hook = Hook();
  FilterExtension* boot = BootDrive().bootDrive.load();
  if (!offset || !mdl || !boot || !boot->driveMounted.load() || !boot->cryptoContext || !mdl->mappedSystemVa ||
      mdl->byteCount == 0)
    return mdl;
  // The caller's offset counts from the start of the dump partition, while the encrypted area is
  // kept in whole-disk offsets, so the partition's start is added before the two are compared.
  uint64_t disk = uint64_t(*offset + hook.dumpPartitionOffset);
  uint32_t count = mdl->byteCount;
  // A transfer larger than the buffer or not made of whole data units cannot be encrypted here,
  // and passing it on would put plain text on the disk, so the system is stopped instead.
  if (count > kHookBufferSize || count % kDataUnitSize || disk % kDataUnitSize)
    kio::KeBugCheckEx(kio::SECURITY_SYSTEM, kSiteHibernationWrite, disk, count, 0);
  uint64_t areaFirst = boot->queue.areaFirst.load(), areaLast = boot->queue.areaLast.load();
  if (areaFirst == kNoArea) return mdl;
  // Both ends are inclusive. For a write of units 100 to 107 and an area that starts at unit 104,
  // first is the start of unit 104: the whole write is copied, then four units are encrypted from
  // four units into the buffer, numbered from 104 by their place on the disk.
  uint64_t first = std::max(disk, areaFirst), last = std::min(disk + count - 1, areaLast);
  if (first > last) return mdl;
  uint8_t* buffer = hook.buffer.data();
  std::memcpy(buffer, mdl->mappedSystemVa, count);
  EncryptSectors(buffer + (first - disk), first / kDataUnitSize, (last - first + 1) / kDataUnitSize,
                 *boot->cryptoContext);
  kio::MmBuildMdlForNonPagedPool(hook.mdl, buffer, count);
  hook.mdl.flags = mdl->flags;
  return &hook.mdl;
}

template <int S>
NTSTATUS WriteHook(int64_t* offset, kio::Mdl* mdl) {
  return Hook().slots[S].write(offset, EncryptedTransfer(offset, mdl));
}

// The action is not looked at: any call with a usable offset and MDL gets the encrypted copy, and
// one without them passes through unchanged.
template <int S>
NTSTATUS WritePendingHook(int32_t action, int64_t* offset, kio::Mdl* mdl, void* localData) {
  return Hook().slots[S].writePending(action, offset, EncryptedTransfer(offset, mdl), localData);
}

template <int S>
NTSTATUS EntryHook(void* driverObject, kio::DumpInitializationContext* context) {
  HookState& hook = Hook();
  // The real entry runs first because it fills in the write routines that are saved and replaced
  // below.
  NTSTATUS status = hook.slots[S].entry(driverObject, context);
  if (!NT_SUCCESS(status) || !context) return status;
  if (IsBootEncryptionRunning())
    kio::KeBugCheckEx(kio::SECURITY_SYSTEM, kSiteHibernationWhileConverting, S, 0, 0);
  bool replaced = false;
  if (context->writeRoutine) {
    hook.slots[S].write = context->writeRoutine;
    context->writeRoutine = WriteHook<S>;
    replaced = true;
  }
  if (context->writePendingRoutine) {
    hook.slots[S].writePending = context->writePendingRoutine;
    context->writePendingRoutine = WritePendingHook<S>;
    replaced = true;
  }
  // A context that gives no partition offset leaves the earlier one in force.
  if (replaced && context->partitionOffset != 0) hook.dumpPartitionOffset = context->partitionOffset;
  return STATUS_SUCCESS;
}

constexpr kio::ModuleEntryRoutine kEntryHooks[kSlots] = {EntryHook<0>, EntryHook<1>, EntryHook<2>};

// "hiber_storport.sys" is accepted, while "hiber_dumpfve.sys" is turned away by its first 13
// characters.
bool IsHibernationModule(std::u16string_view name) {
  if (name.size() < 6) return false;
  std::u16string_view head = name.substr(0, 6);
  if (head != u"hiber_" && head != u"Hiber_" && head != u"HIBER_") return false;
  return name.substr(0, 13) != u"hiber_dumpfve";
}

void HibernationImageNotify(std::u16string_view, uint64_t imageBase, bool kernelMode) {
  HookState& hook = Hook();
  if (!kernelMode || !hook.own) return;
  for (kio::LoadedModule* m = hook.own; m; m = kio::NextLoadedModule(m)) {
    if (m->base != imageBase) continue;
    if (!IsHibernationModule(m->baseName)) return;
    int slot = hook.nextSlot;
    // Slots are used in turn, 0, 1, 2 and then 0 again, so a fourth module takes over the first
    // one's slot.
    hook.nextSlot = (slot + 1) % kSlots;
    // Storing this slot's hook as its own original would make EntryHook call itself without end.
    if (m->entryPoint == kEntryHooks[slot]) return;
    hook.slots[slot].entry = m->entryPoint;
    m->entryPoint = kEntryHooks[slot];
    return;
  }
}

}  // namespace

void InstallHibernationHook() {
  HookState& hook = Hook();
  BootDriveState& boot = BootDrive();
  if (boot.hibernationHookInstalled) return;
  hook.own = kio::FindLoadedModule(kOwnModule);
  if (!hook.own) return;
  hook.buffer = kio::PoolBlock(kHookBufferSize, kPoolTag);
  if (!hook.buffer) return;
  kio::MmBuildMdlForNonPagedPool(hook.mdl, hook.buffer.data(), kHookBufferSize);
  // Notifications may arrive as soon as the routine is registered, so the module, buffer and MDL
  // are ready before this call.
  if (!NT_SUCCESS(kio::PsSetLoadImageNotifyRoutine(HibernationImageNotify))) {
    hook.buffer.Reset();
    return;
  }
  boot.hibernationHookInstalled = true;
}

// Notifications are stopped before the state is cleared, so that no slot is filled in the
// meantime. Without an installed hook this does nothing.
void RemoveHibernationHook() {
  HookState& hook = Hook();
  if (!BootDrive().hibernationHookInstalled) return;
  (void)kio::PsRemoveLoadImageNotifyRoutine(HibernationImageNotify);
  hook.buffer.Reset();
  hook.own = nullptr;
  for (auto& slot : hook.slots) slot = HookSlot{};
  hook.nextSlot = 0;
  hook.dumpPartitionOffset = 0;
  BootDrive().hibernationHookInstalled = false;
}

}  // namespace Norvane::driver
