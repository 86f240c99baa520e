/*
 * Keeps a linked list of module records owned by their callers and a list of image-load callbacks,
 * both guarded by one mutex. Loading appends a record at the tail and then calls the callbacks
 * registered at that moment; unloading unlinks the record and calls none of them. The two MDL
 * functions stand apart from this state and fill a descriptor from a buffer's address and length
 * by arithmetic alone.
 */
#include "platform/kio/modules.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace Norvane::kio {
namespace {

std::mutex g_mutex;
LoadedModule* g_head = nullptr;
std::vector<LoadImageNotifyRoutine> g_routines;

bool SameName(std::u16string_view a, std::u16string_view b) {
  auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char16_t x, char16_t y) { return fold(x) == fold(y); });
}

}  // namespace

// Counts the pages touched, not the bytes: a start at address 4090 with length 10 ends at 4099, so
// first is 0 and last is 1, giving two page entries. A zero length still counts one page.
uint32_t MdlSizeFor(const uint8_t* start, uint32_t length) {
  constexpr uintptr_t kPage = 4096;
  uintptr_t first = reinterpret_cast<uintptr_t>(start) / kPage;
  uintptr_t last = (reinterpret_cast<uintptr_t>(start) + (length ? length - 1 : 0)) / kPage;
  return uint32_t(sizeof(Mdl) + (last - first + 1) * sizeof(uintptr_t));
}

void MmBuildMdlForNonPagedPool(Mdl& mdl, uint8_t* buffer, uint32_t length) {
  constexpr uintptr_t kPage = 4096;
  uintptr_t address = reinterpret_cast<uintptr_t>(buffer);
  mdl.startVa = reinterpret_cast<uint8_t*>(address / kPage * kPage);
  mdl.byteOffset = uint32_t(address % kPage);
  mdl.byteCount = length;
  mdl.mappedSystemVa = buffer;
  mdl.size = MdlSizeFor(buffer, length);
  mdl.flags = MDL_SOURCE_IS_NONPAGED_POOL;
}

LoadedModule* FindLoadedModule(std::u16string_view baseName) {
  std::lock_guard lock(g_mutex);
  for (LoadedModule* m = g_head; m; m = m->next)
    if (SameName(m->baseName, baseName)) return m;
  return nullptr;
}

LoadedModule* NextLoadedModule(LoadedModule* module) {
  std::lock_guard lock(g_mutex);
  return module ? module->next : nullptr;
}

NTSTATUS PsSetLoadImageNotifyRoutine(LoadImageNotifyRoutine routine) {
  std::lock_guard lock(g_mutex);
  g_routines.push_back(routine);
  return STATUS_SUCCESS;
}

NTSTATUS PsRemoveLoadImageNotifyRoutine(LoadImageNotifyRoutine routine) {
  std::lock_guard lock(g_mutex);
  auto it = std::find(g_routines.begin(), g_routines.end(), routine);
  if (it == g_routines.end()) return STATUS_INVALID_PARAMETER;
  g_routines.erase(it);
  return STATUS_SUCCESS;
}

void LoadKernelModule(LoadedModule& module) {
  std::vector<LoadImageNotifyRoutine> routines;
  {
    std::lock_guard lock(g_mutex);
    LoadedModule** tail = &g_head;
    while (*tail) tail = &(*tail)->next;
    module.next = nullptr;
    *tail = &module;
    // Callbacks run from a copy after the lock is released, because g_mutex is not recursive: a
    // callback that looks up a module or removes itself would otherwise deadlock.
    routines = g_routines;
  }
  for (auto routine : routines) routine(u"\\SystemRoot\\System32\\Drivers\\" + module.baseName, module.base, true);
}

void UnloadKernelModule(LoadedModule& module) {
  std::lock_guard lock(g_mutex);
  for (LoadedModule** link = &g_head; *link; link = &(*link)->next) {
    if (*link == &module) {
      *link = module.next;
      module.next = nullptr;
      return;
    }
  }
}

}  // namespace Norvane::kio
