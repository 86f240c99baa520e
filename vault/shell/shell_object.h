// The object model of the namespace's Windows-shaped adapter: reference
// counted objects that answer QueryInterface from a table of interface
// names, and item ID lists as bytes. Nothing here is registered or
// installed; the table tests drive it as a shell host would.
#pragma once
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "platform/hresult.h"

namespace Norvane {

enum class Iid {
  kUnknown,
  kClassFactory,
  kShellFolder,
  kShellFolder2,
  kPersist,
  kPersistFolder,
  kPersistFolder2,
  kShellFolderViewCB,
  kEnumIdList,
  kShellView,
  kContextMenu,
  kExplorerCommandProvider,
  kEnumExplorerCommand,
  kExplorerCommand,
  kDropTarget,
  kDataObject,
  kDataObjectAsyncCapability,
  kStream,
  kShellLinkW,
  kExtractIconA,
  kExtractIconW,
  kExtractImage,
  kQueryAssociations,
};

// One reference count, starting at 1; the last Release deletes.
class ShellObject {
 public:
  virtual ~ShellObject() = default;
  uint32_t AddRef() { return ++references_; }
  uint32_t Release() {
    const uint32_t left = --references_;
    if (left == 0) delete this;
    return left;
  }
  // The object itself, referenced once more, for an interface of its
  // table; E_NOINTERFACE and null otherwise.
  [[nodiscard]] virtual HRESULT QueryInterface(Iid iid, ShellObject** out);

 protected:
  virtual std::span<const Iid> Interfaces() const = 0;

 private:
  std::atomic<uint32_t> references_{1};
};

// Holds one reference.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* adopt) : p_(adopt) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~Ref() { reset(); }
  void reset(T* adopt = nullptr) {
    if (p_) p_->Release();
    p_ = adopt;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// The object behind an interface pointer that a QueryInterface handed out.
template <typename T>
T* As(ShellObject* object) { return dynamic_cast<T*>(object); }

// An ID list: items that each start with their 16-bit byte count, then a
// 16-bit zero. Empty bytes stand for a null list.
using IdList = std::vector<uint8_t>;

// The items of a list, each a view from its start to the end of the list
// (so the item readers see the rest). Stops at the terminator, or at an
// item whose count is below 2 or reaches past the bytes.
std::vector<std::span<const uint8_t>> IdListItems(std::span<const uint8_t> list);
// The last item (empty for a list without items).
std::span<const uint8_t> LastId(std::span<const uint8_t> list);
// The first item's own bytes plus a terminator.
IdList CloneFirst(std::span<const uint8_t> list);
// The items of a, then those of b, then a terminator.
IdList Combine(std::span<const uint8_t> a, std::span<const uint8_t> b);
// Bytes the list takes, its terminator included (ILGetSize).
size_t IdListSize(std::span<const uint8_t> list);

}  // namespace Norvane
