#include "platform/secret_buffer.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

namespace Norvane {

namespace detail {
void (*g_secretReleaseHook)(const uint8_t*, size_t) = nullptr;
}

namespace {

// mlock works on whole pages and does not stack, while buffers share pages:
// each page counts the buffers on it and is unlocked (and may be dumped
// again) only when the last one goes. Never destroyed, so buffers that
// outlive static destruction still find it.
struct PageLocks {
  std::mutex mutex;
  std::unordered_map<uintptr_t, size_t> counts;
  const uintptr_t pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
};

// The system calls themselves: sanitizer runtimes replace mlock and munlock
// with calls that do nothing.
int LockPage(uintptr_t page, uintptr_t size) {
  return static_cast<int>(syscall(SYS_mlock, page, size));
}
void UnlockPage(uintptr_t page, uintptr_t size) { (void)syscall(SYS_munlock, page, size); }

PageLocks& Locks() {
  static PageLocks* locks = new PageLocks;
  return *locks;
}

// The pages of [p, p + n).
std::pair<uintptr_t, uintptr_t> PageRange(const void* p, size_t n, uintptr_t pageSize) {
  const auto start = reinterpret_cast<uintptr_t>(p);
  return {start & ~(pageSize - 1), (start + n + pageSize - 1) & ~(pageSize - 1)};
}

void ReleasePages(PageLocks& l, uintptr_t first, uintptr_t end) {
  for (uintptr_t page = first; page < end; page += l.pageSize) {
    auto it = l.counts.find(page);
    if (it == l.counts.end() || --it->second > 0) continue;
    l.counts.erase(it);
    UnlockPage(page, l.pageSize);
    madvise(reinterpret_cast<void*>(page), l.pageSize, MADV_DODUMP);
  }
}

// Locks the pages and keeps them out of core dumps; false (and nothing
// held) when the system refuses the lock.
bool HoldPages(const void* p, size_t n) {
  PageLocks& l = Locks();
  const auto [first, end] = PageRange(p, n, l.pageSize);
  std::lock_guard lock(l.mutex);
  for (uintptr_t page = first; page < end; page += l.pageSize) {
    size_t& count = l.counts[page];
    if (count == 0) {
      if (LockPage(page, l.pageSize) != 0) {
        l.counts.erase(page);
        ReleasePages(l, first, page);
        return false;
      }
      madvise(reinterpret_cast<void*>(page), l.pageSize, MADV_DONTDUMP);
    }
    ++count;
  }
  return true;
}

void LetGoOfPages(const void* p, size_t n) {
  PageLocks& l = Locks();
  const auto [first, end] = PageRange(p, n, l.pageSize);
  std::lock_guard lock(l.mutex);
  ReleasePages(l, first, end);
}

}  // namespace

void SecureWipe(void* p, size_t len) noexcept {
  if (p != nullptr && len != 0) explicit_bzero(p, len);
}

void SecureWipe(std::vector<uint8_t>& v) noexcept {
  v.resize(v.capacity());  // within capacity: no allocation
  SecureWipe(v.data(), v.size());
  v.clear();
}

SecretBuffer::SecretBuffer(size_t size) { Resize(size); }

SecretBuffer::SecretBuffer(const void* data, size_t size) { Assign(data, size); }

SecretBuffer::~SecretBuffer() { Clear(); }

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      locked_(std::exchange(other.locked_, false)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    Clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

SecretBuffer SecretBuffer::Clone() const { return SecretBuffer(data_, size_); }

void SecretBuffer::Assign(const void* data, size_t size) {
  Resize(0);
  Resize(size);
  if (size != 0) std::memcpy(data_, data, size);
}

void SecretBuffer::Resize(size_t size) {
  if (size <= capacity_) {
    if (size < size_) SecureWipe(data_ + size, size_ - size);
    size_ = size;
    return;
  }
  auto* fresh = static_cast<uint8_t*>(std::calloc(size, 1));
  if (fresh == nullptr) throw std::bad_alloc();
  bool locked = HoldPages(fresh, size);
  if (size_ != 0) std::memcpy(fresh, data_, size_);
  Clear();
  data_ = fresh;
  size_ = size;
  capacity_ = size;
  locked_ = locked;
}

void SecretBuffer::Clear() noexcept {
  if (data_ == nullptr) return;
  SecureWipe(data_, capacity_);
  if (detail::g_secretReleaseHook != nullptr) detail::g_secretReleaseHook(data_, capacity_);
  if (locked_) LetGoOfPages(data_, capacity_);
  std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
  locked_ = false;
}

bool SecretBuffer::Equals(std::span<const uint8_t> other) const noexcept {
  if (other.size() != size_) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < size_; ++i) diff |= static_cast<uint8_t>(data_[i] ^ other[i]);
  return diff == 0;
}

}  // namespace Norvane
