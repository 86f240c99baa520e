// Memory for secrets: locked in RAM where the system allows it, never copied
// implicitly, and overwritten with zeros before it is released.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace Norvane {

// Overwrites len bytes with zeros in a way the compiler may not drop.
void SecureWipe(void* p, size_t len) noexcept;
// Zeros a vector's whole capacity (what earlier contents may have left
// there too) and empties it.
void SecureWipe(std::vector<uint8_t>& v) noexcept;

// Command and reply bytes that may carry secrets: wiped when they go.
struct WipedBytes {
  std::vector<uint8_t> v;
  ~WipedBytes() { SecureWipe(v); }
};

namespace detail {
// Called with the memory of a buffer just before it is freed (tests check
// that it is zero by then). Null in production.
extern void (*g_secretReleaseHook)(const uint8_t* p, size_t len);
}  // namespace detail

class SecretBuffer {
 public:
  SecretBuffer() noexcept = default;
  explicit SecretBuffer(size_t size);                  // zero-filled
  SecretBuffer(const void* data, size_t size);
  ~SecretBuffer();

  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  // An explicit copy, for the rare place that must keep two.
  SecretBuffer Clone() const;

  void Assign(const void* data, size_t size);
  // Changes the size, keeping the first min(old, new) bytes; new bytes are 0.
  void Resize(size_t size);
  // Zeros and releases the memory; the buffer is empty afterwards.
  void Clear() noexcept;

  uint8_t* data() noexcept { return data_; }
  const uint8_t* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  uint8_t& operator[](size_t i) noexcept { return data_[i]; }
  const uint8_t& operator[](size_t i) const noexcept { return data_[i]; }
  std::span<uint8_t> span() noexcept { return {data_, size_}; }
  std::span<const uint8_t> span() const noexcept { return {data_, size_}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }
  // Whether the pages are locked in memory (mlock can be refused by limits).
  bool locked() const noexcept { return locked_; }

  // Constant-time comparison of contents.
  bool Equals(std::span<const uint8_t> other) const noexcept;

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool locked_ = false;
};

}  // namespace Norvane
