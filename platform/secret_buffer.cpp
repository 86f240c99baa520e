#include "platform/secret_buffer.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace Norvane {

namespace detail {
void (*g_secretReleaseHook)(const uint8_t*, size_t) = nullptr;
}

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
  bool locked = mlock(fresh, size) == 0;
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
  if (locked_) munlock(data_, capacity_);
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
