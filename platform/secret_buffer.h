// Memory for secrets: locked in RAM where the system allows it (the locks of
// buffers that share a page are counted), kept out of core dumps, never
// copied implicitly, and overwritten with zeros before it is released.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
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

// One fixed-size value of key material (a key record, a key, a cipher's
// state: anything copied as plain bytes) kept in a SecretBuffer: locked
// where the system allows, never copied implicitly, wiped when it goes.
template <typename T>
class SecretValue {
  static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= alignof(std::max_align_t));

 public:
  SecretValue() : buffer_(sizeof(T)) { new (buffer_.data()) T{}; }
  explicit SecretValue(const T& value) : SecretValue() { get() = value; }
  SecretValue(const SecretValue&) = delete;
  SecretValue& operator=(const SecretValue&) = delete;

  T& get() noexcept { return *std::launder(reinterpret_cast<T*>(buffer_.data())); }
  const T& get() const noexcept { return *std::launder(reinterpret_cast<const T*>(buffer_.data())); }
  T* operator->() noexcept { return &get(); }
  const T* operator->() const noexcept { return &get(); }

 private:
  SecretBuffer buffer_;
};

}  // namespace Norvane
