// The driver's pool tag and typed allocations on it.
#pragma once
#include <new>
#include <utility>

#include "platform/kio/pool.h"

namespace Norvane::driver {

// Every allocation of the driver carries this tag.
inline constexpr kio::PoolTag kPoolTag = kio::MakePoolTag("NVMM");

// A record in the driver's pool; null when memory is short.
template <typename T, typename... Args>
T* PoolNew(Args&&... args) {
  void* p = kio::AllocatePool(sizeof(T), kPoolTag);
  return p ? new (p) T(std::forward<Args>(args)...) : nullptr;
}

template <typename T>
void PoolDelete(T* record) {
  record->~T();
  kio::FreePool(record, kPoolTag);
}

}  // namespace Norvane::driver
