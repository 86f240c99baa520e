/*
 * Keeps the name space of devices and symbolic links, and carries requests (IRPs) to drivers. A
 * lookup follows links until it meets a device; the Send functions then build an IRP, pass it to
 * IoCallDriver and wait until IoCompleteRequest signals it. One mutex guards the names, the device
 * lists and the device stacks, and lookups that must end in a request let go of it before sending.
 * Reference counts keep a deleted device in memory until its last user drops it.
 */
#include "platform/kio/io.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "platform/kio/bug_check.h"

namespace Norvane::kio {
namespace {

// An entry with a null device is a link; the functions below tell the two kinds apart by that.
struct NameEntry {
  DeviceObject* device = nullptr;
  std::u16string linkTarget;  // set for links
};

// Recursive because GetDeviceObjectPointer calls ResolveName with it held, and ResolveName calls
// the provider, which may need to create a device.
std::recursive_mutex g_mutex;  // name space and device lists
std::map<std::u16string, NameEntry> g_names;  // keyed by folded name
std::atomic<DeviceProvider> g_provider{nullptr};

// Folds ASCII letters alone; others must match exactly.
char16_t Fold(char16_t c) { return (c >= u'a' && c <= u'z') ? c - u'a' + u'A' : c; }
std::u16string FoldName(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = Fold(c);
  return out;
}
bool StartsWithFolded(std::u16string_view s, std::u16string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (Fold(s[i]) != Fold(prefix[i])) return false;
  return true;
}

// Frees memory and nothing else: the device must be out of the name space and its driver's list,
// with no references left. The extension has to be released with the alignment it was allocated
// with.
void FreeDevice(DeviceObject* device) {
  if (device->deviceExtension) {
    std::memset(device->deviceExtension, 0, device->extensionSize);
    ::operator delete(device->deviceExtension, std::align_val_t{alignof(std::max_align_t)});
  }
  delete device;
}

}  // namespace

std::u16string NormalizeName(std::u16string_view name) {
  for (std::u16string_view prefix : {std::u16string_view(u"\\DosDevices\\"),
                                     std::u16string_view(u"\\GLOBAL??\\")}) {
    if (StartsWithFolded(name, prefix)) return u"\\??\\" + std::u16string(name.substr(prefix.size()));
  }
  return std::u16string(name);
}

// A device without a name is legal and is then reachable only by pointer, such as through its
// driver's list.
NTSTATUS IoCreateDevice(DriverObject* driver, size_t extensionSize, std::u16string_view name,
                        uint32_t deviceType, uint32_t characteristics, bool exclusive,
                        DeviceObject** out) {
  *out = nullptr;
  if (!driver) return STATUS_INVALID_PARAMETER;
  auto* device = new (std::nothrow) DeviceObject;
  if (!device) return STATUS_INSUFFICIENT_RESOURCES;
  if (extensionSize) {
    device->deviceExtension = ::operator new(extensionSize, std::align_val_t{alignof(std::max_align_t)},
                                             std::nothrow);
    if (!device->deviceExtension) {
      delete device;
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(device->deviceExtension, 0, extensionSize);
  }
  device->extensionSize = extensionSize;
  device->driverObject = driver;
  device->deviceType = deviceType;
  device->characteristics = characteristics;
  device->exclusive = exclusive;
  device->flags = DO_DEVICE_INITIALIZING;
  device->name = NormalizeName(name);
  std::lock_guard lock(g_mutex);
  if (!name.empty()) {
    auto key = FoldName(device->name);
    // Links live in the same map, so a link of this name collides too. The device is in no list
    // yet and can simply be freed.
    if (g_names.count(key)) {
      FreeDevice(device);
      return STATUS_OBJECT_NAME_COLLISION;
    }
    g_names[key] = NameEntry{device, {}};
  }
  // Added at the head, so FirstDevice returns the newest device.
  device->nextDevice = driver->deviceObject;
  driver->deviceObject = device;
  *out = device;
  return STATUS_SUCCESS;
}

// The name goes at once, so no new open can find the device by it; the memory goes now or with the
// last reference. The caller must not use the pointer afterwards.
void IoDeleteDevice(DeviceObject* device) {
  std::lock_guard lock(g_mutex);
  if (!device->name.empty()) {
    auto it = g_names.find(FoldName(device->name));
    if (it != g_names.end() && it->second.device == device) g_names.erase(it);
  }
  // Walks the links rather than the devices, so removing the head needs no special case.
  DeviceObject** link = &device->driverObject->deviceObject;
  while (*link && *link != device) link = &(*link)->nextDevice;
  if (*link) *link = device->nextDevice;
  device->nextDevice = nullptr;
  device->deletePending = true;
  if (device->referenceCount.load() == 0) FreeDevice(device);
}

// Attaches above the topmost device, not directly to `target`, and returns the device it landed
// on. That is the one IoDetachDevice takes. Null means that the top is being deleted.
DeviceObject* IoAttachDeviceToDeviceStack(DeviceObject* source, DeviceObject* target) {
  std::lock_guard lock(g_mutex);
  DeviceObject* top = target;
  while (top->attachedDevice) top = top->attachedDevice;
  if (top->deletePending) return nullptr;
  top->attachedDevice = source;
  return top;
}

void IoDetachDevice(DeviceObject* lower) {
  std::lock_guard lock(g_mutex);
  lower->attachedDevice = nullptr;
}

DeviceObject* IoGetAttachedDevice(DeviceObject* device) {
  std::lock_guard lock(g_mutex);
  while (device->attachedDevice) device = device->attachedDevice;
  return device;
}

// To delete while walking, fetch the next device first: IoDeleteDevice clears this pointer and may
// free the device.
DeviceObject* NextDevice(DeviceObject* device) {
  std::lock_guard lock(g_mutex);
  return device->nextDevice;
}

DeviceObject* FirstDevice(DriverObject* driver) {
  std::lock_guard lock(g_mutex);
  return driver->deviceObject;
}

// Takes no lock, so the caller must already keep the device alive, by holding g_mutex or another
// reference.
void ReferenceDevice(DeviceObject* device) { device->referenceCount.fetch_add(1); }

void DereferenceDevice(DeviceObject* device) {
  // The lock makes the count and deletePending one decision with IoDeleteDevice; otherwise both
  // could free the device.
  std::lock_guard lock(g_mutex);
  if (device->referenceCount.fetch_sub(1) == 1 && device->deletePending) FreeDevice(device);
}

// The target is not looked up, so a link may be made before its device exists.
NTSTATUS IoCreateSymbolicLink(std::u16string_view link, std::u16string_view target) {
  auto name = NormalizeName(link);
  std::lock_guard lock(g_mutex);
  auto [it, inserted] = g_names.try_emplace(FoldName(name));
  if (!inserted) return STATUS_OBJECT_NAME_COLLISION;
  it->second.linkTarget = NormalizeName(target);
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(std::u16string_view link) {
  std::lock_guard lock(g_mutex);
  auto it = g_names.find(FoldName(NormalizeName(link)));
  // The name of a device is reported as not found; IoDeleteDevice is what removes it.
  if (it == g_names.end() || it->second.device) return STATUS_OBJECT_NAME_NOT_FOUND;
  g_names.erase(it);
  return STATUS_SUCCESS;
}

NTSTATUS QuerySymbolicLink(std::u16string_view link, std::u16string& target) {
  std::lock_guard lock(g_mutex);
  auto it = g_names.find(FoldName(NormalizeName(link)));
  if (it == g_names.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (it->second.device) return STATUS_OBJECT_TYPE_MISMATCH;
  target = it->second.linkTarget;
  return STATUS_SUCCESS;
}

ResolvedName ResolveName(std::u16string_view input) {
  ResolvedName out;
  out.name = NormalizeName(input);
  std::lock_guard lock(g_mutex);
  // Links may point at links; a loop ends after a fixed number of steps.
  for (int step = 0; step < 32; ++step) {
    bool followed = false;
    // The longest prefix that ends at a component boundary and names an object.
    for (size_t end = out.name.size(); end > 0;) {
      auto it = g_names.find(FoldName(std::u16string_view(out.name).substr(0, end)));
      if (it != g_names.end()) {
        if (it->second.device) {
          out.device = it->second.device;
          out.rest = out.name.substr(end);
          return out;
        }
        out.name = it->second.linkTarget + out.name.substr(end);
        followed = true;
        break;
      }
      end = out.name.rfind(u'\\', end - 1);
      if (end == std::u16string::npos) break;
    }
    if (!followed) break;
  }
  // Asked when no registered device matched, with the links already followed and g_mutex held.
  // `rest` stays empty, so its device stands for the whole name.
  if (auto provider = g_provider.load()) {
    if (DeviceObject* device = provider(out.name)) out.device = device;
  }
  return out;
}

void SetDeviceProvider(DeviceProvider provider) { g_provider = provider; }

std::unique_ptr<Irp> IoAllocateIrp() {
  auto irp = std::unique_ptr<Irp>(new (std::nothrow) Irp);
  // Taken on the allocating thread; IoCallDriver puts it in force again around the dispatch,
  // whichever thread that runs on.
  if (irp) irp->requester = CurrentRequester();
  return irp;
}

NTSTATUS IoCallDriver(DeviceObject* device, Irp* irp) {
  irp->stack.deviceObject = device;
  DispatchRoutine routine = device->driverObject->majorFunction[irp->stack.majorFunction];
  if (!routine) {
    irp->ioStatus = {STATUS_INVALID_DEVICE_REQUEST, 0};
    // Completed here because no driver will do it; without this SendAndWait would wait for ever.
    IoCompleteRequest(irp);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  RequesterScope scope(irp->requester);
  return routine(device, irp);
}

void IoCompleteRequest(Irp* irp) {
  if (irp->completed.IsSet()) KeBugCheckEx(0x44 /* MULTIPLE_IRP_COMPLETE_REQUESTS */, 0, 0, 0, 0);
  // The routine added last runs first. Each is taken off the list before it runs, so it may change
  // the list.
  while (!irp->completionRoutines.empty()) {
    auto routine = std::move(irp->completionRoutines.back());
    irp->completionRoutines.pop_back();
    routine(irp);
  }
  // Moved out before the signal: once `completed` is set, a waiter such as SendAndWait may return
  // and its caller destroy the IRP.
  auto final = std::move(irp->finalRoutine);
  irp->completed.Set();
  if (final) final(irp);
}

namespace {
// Ignores what the dispatch routine returned, since that may only say that the request is pending.
// The result is read from ioStatus after completion.
NTSTATUS SendAndWait(DeviceObject* device, Irp* irp, uint64_t* information) {
  IoCallDriver(device, irp);
  irp->completed.Wait();
  if (information) *information = irp->ioStatus.information;
  return irp->ioStatus.status;
}
}  // namespace

NTSTATUS SendDeviceControl(DeviceObject* device, FileObject* file, uint32_t code, uint8_t* buffer,
                           uint32_t inputLength, uint32_t outputLength, uint64_t* information) {
  if (information) *information = 0;
  auto irp = IoAllocateIrp();
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  irp->stack.majorFunction = IRP_MJ_DEVICE_CONTROL;
  irp->stack.fileObject = file;
  irp->stack.deviceIoControl = {outputLength, inputLength, code};
  // One buffer serves for input and output, so it must be large enough for the longer of the two.
  irp->systemBuffer = buffer;
  return SendAndWait(device, irp.get(), information);
}

NTSTATUS SendTransfer(DeviceObject* device, FileObject* file, bool write, int64_t offset,
                      uint8_t* data, uint32_t length, uint64_t* information) {
  if (information) *information = 0;
  auto irp = IoAllocateIrp();
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  irp->stack.majorFunction = write ? IRP_MJ_WRITE : IRP_MJ_READ;
  irp->stack.fileObject = file;
  irp->stack.readWrite = {length, offset};
  // The driver gets the caller's own buffer, which stays valid because the call returns only after
  // completion.
  irp->userBuffer = data;
  return SendAndWait(device, irp.get(), information);
}

NTSTATUS SendFileSystemControl(FileObject* file, uint32_t code) {
  if (!file || !file->deviceObject) return STATUS_INVALID_PARAMETER;
  DeviceObject* target;
  {
    std::lock_guard lock(g_mutex);
    target = file->deviceObject->fileSystem;
  }
  // No file system on the device means nothing to tell, which counts as success.
  if (!target) return STATUS_SUCCESS;
  auto irp = IoAllocateIrp();
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  irp->stack.majorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
  irp->stack.minorFunction = IRP_MN_USER_FS_REQUEST;
  irp->stack.fileObject = file;
  irp->stack.deviceIoControl = {0, 0, code};
  return SendAndWait(target, irp.get(), nullptr);
}

NTSTATUS GetDeviceObjectPointer(std::u16string_view name, uint32_t access,
                                std::unique_ptr<FileObject>& file, DeviceObject** device) {
  file.reset();
  *device = nullptr;
  ResolvedName resolved;
  {
    // Lookup and reference share one hold of the lock; between them the device could otherwise be
    // deleted and freed.
    std::lock_guard lock(g_mutex);
    resolved = ResolveName(name);
    if (!resolved.device) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (!resolved.rest.empty()) return STATUS_OBJECT_PATH_NOT_FOUND;
    ReferenceDevice(resolved.device);
  }
  DeviceObject* target = resolved.device;
  // Reading such a device is open to everyone as far as this check goes; the driver can still
  // refuse the create request.
  if (target->administratorsOnly && WantsWrite(access) && !IsAdministrator(CurrentRequester())) {
    DereferenceDevice(target);
    return STATUS_ACCESS_DENIED;
  }
  auto fo = std::make_unique<FileObject>();
  fo->deviceObject = target;
  auto irp = IoAllocateIrp();
  if (!irp) {
    DereferenceDevice(target);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  irp->stack.majorFunction = IRP_MJ_CREATE;
  irp->stack.fileObject = fo.get();
  irp->stack.create = {access, FILE_SHARE_READ | FILE_SHARE_WRITE, 0};
  NTSTATUS status = SendAndWait(target, irp.get(), nullptr);
  // A refused create leaves no open behind, so no cleanup or close is sent, and the reference is
  // given back here.
  if (!NT_SUCCESS(status)) {
    DereferenceDevice(target);
    return status;
  }
  *device = target;
  // The reference now belongs to the open file; CloseFileObject drops it.
  file = std::move(fo);
  return STATUS_SUCCESS;
}

void CloseFileObject(std::unique_ptr<FileObject>& file) {
  if (!file) return;
  DeviceObject* device = file->deviceObject;
  // Cleanup goes before close, each in its own IRP, and their statuses are ignored because closing
  // cannot be refused.
  for (uint8_t major : {IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) {
    auto irp = IoAllocateIrp();
    if (!irp) continue;
    irp->stack.majorFunction = major;
    irp->stack.fileObject = file.get();
    (void)SendAndWait(device, irp.get(), nullptr);
  }
  // The file must outlive both IRPs, which point to it. The device is released last, as this may
  // free it.
  file.reset();
  DereferenceDevice(device);
}

}  // namespace Norvane::kio
