// The tagged pool: every allocation of the driver code carries a four-letter
// tag, sits in memory locked against swapping where the system allows it,
// and is counted per tag so that tests can check that every tag is back to
// zero. Freed memory is overwritten with zeros.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>

namespace Norvane::kio {

using PoolTag = uint32_t;

// The tag as it reads in a memory dump: "NVMM" -> 'N','V','M','M' in order.
constexpr PoolTag MakePoolTag(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

// Zero-filled memory, or null when none can be had. Non-paged: every block
// is locked where the memory-lock limit allows.
void* AllocatePool(size_t bytes, PoolTag tag) noexcept;
// Frees a block of AllocatePool; a wrong tag or a foreign pointer is an
// internal inconsistency (bug check).
void FreePool(void* p, PoolTag tag) noexcept;

struct PoolUsage {
  size_t blocks = 0;
  size_t bytes = 0;
};
PoolUsage PoolUsageOf(PoolTag tag);
// Every tag with blocks in use.
std::map<PoolTag, PoolUsage> PoolUsageAll();

// Fault injection for tests: the n-th allocation from now fails (1 = the
// next one); 0 turns it off.
void FailPoolAllocationAt(int n);

namespace detail {
// Called with a block just before the pool wipes and frees it (tests check
// that key records were wiped by their owner). Null in production.
extern void (*g_poolFreeHook)(const uint8_t* p, size_t len, PoolTag tag);
}  // namespace detail

// Owner of one pool block.
class PoolBlock {
 public:
  PoolBlock() noexcept = default;
  PoolBlock(size_t bytes, PoolTag tag) noexcept
      : p_(static_cast<uint8_t*>(AllocatePool(bytes, tag))), size_(p_ ? bytes : 0), tag_(tag) {}
  ~PoolBlock() { Reset(); }
  PoolBlock(PoolBlock&& o) noexcept : p_(o.p_), size_(o.size_), tag_(o.tag_) { o.p_ = nullptr; o.size_ = 0; }
  PoolBlock& operator=(PoolBlock&& o) noexcept {
    if (this != &o) {
      Reset();
      p_ = o.p_; size_ = o.size_; tag_ = o.tag_;
      o.p_ = nullptr; o.size_ = 0;
    }
    return *this;
  }
  PoolBlock(const PoolBlock&) = delete;
  PoolBlock& operator=(const PoolBlock&) = delete;

  void Reset() noexcept {
    if (p_) FreePool(p_, tag_);
    p_ = nullptr;
    size_ = 0;
  }
  uint8_t* data() const noexcept { return p_; }
  size_t size() const noexcept { return size_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  uint8_t* p_ = nullptr;
  size_t size_ = 0;
  PoolTag tag_ = 0;
};

}  // namespace Norvane::kio
