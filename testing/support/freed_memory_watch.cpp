/*
 * Replaces the global operator new and delete with malloc and free, and searches blocks on their
 * way to free for byte strings held in a static table. The watch's constructor fills the table and
 * then publishes its count; Search reads that count first and does nothing while it is zero.
 * Table, flags and tally are shared globals, so only one watch may live at a time.
 */
#include "testing/support/freed_memory_watch.h"

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

constexpr size_t kMaxSecrets = 4;
constexpr size_t kMaxSecretSize = 64;

// Static storage: a thread still searching when a watch ends reads stale
// bytes, never freed ones.
struct Secret {
  size_t size = 0;
  unsigned char bytes[kMaxSecretSize] = {};
};
Secret g_secrets[kMaxSecrets];
std::atomic<size_t> g_count{0};
std::atomic<bool> g_allThreads{false};
std::atomic<bool (*)()> g_ignore{nullptr};
std::atomic<int> g_found{0};
thread_local bool t_watched = false;

void Search(void* block) {
  const size_t count = g_count.load(std::memory_order_acquire);
  if (block == nullptr || count == 0) return;
  if (!t_watched && !g_allThreads.load(std::memory_order_relaxed)) return;
  if (bool (*ignore)() = g_ignore.load(std::memory_order_relaxed); ignore && ignore()) return;
  // The usable size can exceed the size asked for, so slack bytes are searched too. It needs a
  // malloc block, hence the matching operator new below.
  const size_t size = malloc_usable_size(block);
  for (size_t i = 0; i < count; ++i) {
    const Secret& s = g_secrets[i];
    // Counts per secret: a block holding two of them adds 2.
    if (size >= s.size && memmem(block, size, s.bytes, s.size) != nullptr) g_found.fetch_add(1);
  }
}

}  // namespace

void operator delete(void* p) noexcept {
  Search(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void* operator new(size_t n) {
  // malloc(0) may return null, which would read as out of memory here.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }

namespace Norvane::test {

FreedMemoryWatch::FreedMemoryWatch(const std::vector<std::string_view>& secrets, Threads threads, bool (*ignore)()) {
  size_t count = 0;
  for (std::string_view secret : secrets) {
    // An empty secret would match every block.
    if (count == kMaxSecrets || secret.empty() || secret.size() > kMaxSecretSize) std::abort();
    g_secrets[count].size = secret.size();
    memcpy(g_secrets[count].bytes, secret.data(), secret.size());
    ++count;
  }
  g_found = 0;
  g_ignore = ignore;
  g_allThreads = threads == Threads::kAll;
  t_watched = true;
  // Stored last with release, so a thread that acquires the count also sees the bytes and flags.
  g_count.store(count, std::memory_order_release);
}

FreedMemoryWatch::~FreedMemoryWatch() {
  // Zeroed first, so new searches stop before the filters are reset.
  g_count.store(0, std::memory_order_release);
  t_watched = false;
  g_allThreads = false;
  g_ignore = nullptr;
}

int FreedMemoryWatch::Found() const { return g_found.load(); }

}  // namespace Norvane::test
