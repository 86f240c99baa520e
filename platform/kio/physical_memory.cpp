/*
 * Maps stretches of a backing file, shared and writable, so that stores through the returned
 * pointer reach the file. A table from returned pointer to real mapping lets the unmap call undo
 * the page rounding.
 */
#include "platform/kio/physical_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace Norvane::kio {
namespace {

std::mutex g_mutex;
std::string g_file;
// Mapped address -> (mapping start, mapping length).
std::map<uint8_t*, std::pair<void*, size_t>> g_maps;

}  // namespace

void SetPhysicalMemoryFile(std::string path) {
  std::lock_guard lock(g_mutex);
  g_file = std::move(path);
}

uint8_t* MmMapIoSpace(uint64_t address, size_t length) {
  std::lock_guard lock(g_mutex);
  if (g_file.empty() || length == 0 || address < kPhysicalMemoryBase) return nullptr;
  int fd = open(g_file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  uint64_t offset = address - kPhysicalMemoryBase;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || offset + length > uint64_t(st.st_size)) {
    close(fd);
    return nullptr;
  }
  uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  // mmap needs a page-aligned file offset. With 4096-byte pages, address 0x91010 and length 0x20,
  // offset is 0x1010, start is 0x1000, span is 0x30 and the caller gets a pointer 0x10 into the
  // mapping.
  uint64_t start = offset / page * page;
  size_t span = size_t(offset - start + length);
  void* map = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(start));
  // The mapping outlives the descriptor.
  close(fd);
  if (map == MAP_FAILED) return nullptr;
  uint8_t* mapped = static_cast<uint8_t*>(map) + (offset - start);
  g_maps[mapped] = {map, span};
  return mapped;
}

void MmUnmapIoSpace(uint8_t* mapped, size_t) {
  std::lock_guard lock(g_mutex);
  auto it = g_maps.find(mapped);
  // Only the exact pointer handed out is found; others are ignored.
  if (it == g_maps.end()) return;
  msync(it->second.first, it->second.second, MS_SYNC);
  munmap(it->second.first, it->second.second);
  g_maps.erase(it);
}

}  // namespace Norvane::kio
