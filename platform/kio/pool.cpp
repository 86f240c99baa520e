#include "platform/kio/pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/kio/bug_check.h"
#include "platform/secret_buffer.h"

namespace Norvane::kio {
namespace detail {
void (*g_poolFreeHook)(const uint8_t* p, size_t len, PoolTag tag) = nullptr;
}

namespace {

// Each block is its own mapping, so locking and unlocking one never touches
// the pages of another. The header sits in front of the caller's bytes.
struct BlockHeader {
  uint64_t magic;
  uint64_t mappedBytes;
  uint64_t bytes;
  PoolTag tag;
  uint32_t locked;
};
constexpr uint64_t kMagic = 0x4B494F504F4F4C21ull;  // "KIOPOOL!"
constexpr size_t kHeaderSize = 64;
static_assert(sizeof(BlockHeader) <= kHeaderSize);

std::mutex g_mutex;
std::map<PoolTag, PoolUsage> g_usage;
int g_failAt = 0;
// One-page blocks (the records of every request) are kept, wiped and still
// locked, for the next allocation instead of being unmapped: unmapping in a
// process with many threads costs every core a TLB flush.
std::vector<void*> g_pageCache;
constexpr size_t kPageCacheLimit = 256;

size_t PageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

// Every request takes a block and gives it back: one turn of the lock each
// way when the page cache serves, since many threads meet here.
void* AllocatePool(size_t bytes, PoolTag tag) noexcept {
  const size_t page = PageSize();
  const size_t mapped = bytes > (size_t{1} << 40) ? 0 : (bytes + kHeaderSize + page - 1) / page * page;
  void* m = nullptr;
  bool locked = false;
  {
    std::lock_guard lock(g_mutex);
    if (g_failAt > 0 && --g_failAt == 0) return nullptr;
    if (!mapped) return nullptr;
    if (mapped == page && !g_pageCache.empty()) {
      m = g_pageCache.back();
      g_pageCache.pop_back();
      locked = static_cast<BlockHeader*>(m)->locked != 0;
      auto& usage = g_usage[tag];
      ++usage.blocks;
      usage.bytes += bytes;
    }
  }
  const bool cached = m != nullptr;
  if (!m) {
    m = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    madvise(m, mapped, MADV_DONTDUMP);
    locked = mlock(m, mapped) == 0;
  }
  auto* header = static_cast<BlockHeader*>(m);
  header->magic = kMagic;
  header->mappedBytes = mapped;
  header->bytes = bytes;
  header->tag = tag;
  header->locked = locked;
  if (!cached) {
    std::lock_guard lock(g_mutex);
    auto& usage = g_usage[tag];
    ++usage.blocks;
    usage.bytes += bytes;
  }
  return static_cast<uint8_t*>(m) + kHeaderSize;
}

void FreePool(void* p, PoolTag tag) noexcept {
  if (!p) KeBugCheckEx(BAD_POOL_CALLER, 0x46, 0, tag, 0);
  auto* base = static_cast<uint8_t*>(p) - kHeaderSize;
  auto* header = reinterpret_cast<BlockHeader*>(base);
  if (header->magic != kMagic || header->tag != tag)
    KeBugCheckEx(BAD_POOL_CALLER, 0x47, reinterpret_cast<uintptr_t>(p), tag, 0);
  size_t bytes = header->bytes, mapped = header->mappedBytes;
  bool locked = header->locked != 0;
  if (detail::g_poolFreeHook) detail::g_poolFreeHook(static_cast<uint8_t*>(p), bytes, tag);
  SecureWipe(base, mapped);
  bool cached = false;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_usage.find(tag);
    if (it == g_usage.end() || it->second.blocks == 0)
      KeBugCheckEx(BAD_POOL_CALLER, 0x48, reinterpret_cast<uintptr_t>(p), tag, 0);
    --it->second.blocks;
    it->second.bytes -= bytes;
    if (it->second.blocks == 0) g_usage.erase(it);
    if (mapped == PageSize() && g_pageCache.size() < kPageCacheLimit) {
      reinterpret_cast<BlockHeader*>(base)->locked = locked;
      g_pageCache.push_back(base);
      cached = true;
    }
  }
  if (cached) return;
  if (locked) munlock(base, mapped);
  munmap(base, mapped);
}

PoolUsage PoolUsageOf(PoolTag tag) {
  std::lock_guard lock(g_mutex);
  auto it = g_usage.find(tag);
  return it == g_usage.end() ? PoolUsage{} : it->second;
}

std::map<PoolTag, PoolUsage> PoolUsageAll() {
  std::lock_guard lock(g_mutex);
  return g_usage;
}

void FailPoolAllocationAt(int n) {
  std::lock_guard lock(g_mutex);
  g_failAt = n;
}

}  // namespace Norvane::kio
