// The loaded-module list, image-load notification, MDLs and the record
// that the crash-dump and hibernation drivers are initialised with. Kernel
// images are "loaded" by registering them (tests load a hibernation
// module of their own); nothing here loads code.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ntstatus.h"

namespace Norvane::kio {

inline constexpr uint16_t MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
inline constexpr uint16_t MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;

// A memory descriptor list: one mapped buffer.
struct Mdl {
  uint8_t* mappedSystemVa = nullptr;
  uint8_t* startVa = nullptr;  // page-aligned start
  uint32_t byteOffset = 0;     // from startVa
  uint32_t byteCount = 0;
  uint32_t size = 0;           // of the descriptor with its page entries
  uint16_t flags = 0;
};
// Describes `length` bytes of a non-paged buffer.
void MmBuildMdlForNonPagedPool(Mdl& mdl, uint8_t* buffer, uint32_t length);
uint32_t MdlSizeFor(const uint8_t* start, uint32_t length);

using DumpWriteRoutine = NTSTATUS (*)(int64_t* diskByteOffset, Mdl* mdl);
using DumpWritePendingRoutine = NTSTATUS (*)(int32_t action, int64_t* diskByteOffset, Mdl* mdl,
                                             void* localData);

// DUMP_INITIALIZATION_CONTEXT as far as a disk filter reads it: the write
// routines, and the dump partition's offset at byte 112.
struct DumpInitializationContext {
  uint32_t length = 0;
  uint32_t reserved = 0;
  uint8_t unused[40] = {};
  DumpWriteRoutine writeRoutine = nullptr;
  uint8_t unused2[48] = {};
  DumpWritePendingRoutine writePendingRoutine = nullptr;
  int64_t partitionOffset = 0;
};
static_assert(offsetof(DumpInitializationContext, partitionOffset) == 112);

using ModuleEntryRoutine = NTSTATUS (*)(void* driverObject, DumpInitializationContext* context);

struct LoadedModule {
  uint64_t base = 0;
  std::u16string baseName;
  ModuleEntryRoutine entryPoint = nullptr;
  LoadedModule* next = nullptr;
};

// The list's entry of a module by its base name (case-blind); null when
// none is loaded.
LoadedModule* FindLoadedModule(std::u16string_view baseName);
// The entry after `module`; null at the end of the list.
LoadedModule* NextLoadedModule(LoadedModule* module);

using LoadImageNotifyRoutine = void (*)(std::u16string_view fullName, uint64_t imageBase, bool kernelMode);
[[nodiscard]] NTSTATUS PsSetLoadImageNotifyRoutine(LoadImageNotifyRoutine routine);
NTSTATUS PsRemoveLoadImageNotifyRoutine(LoadImageNotifyRoutine routine);

// Adds a module to the list (its base must be unique) and tells the
// image-load routines about it. The module stays the caller's.
void LoadKernelModule(LoadedModule& module);
void UnloadKernelModule(LoadedModule& module);

}  // namespace Norvane::kio
