// The menu handler in the shape Windows Explorer drives it (CNorvaneShlExt:
// IShellExtInit and IContextMenu, and the module's self-registration), as a
// thin adapter over the menu's functions. Only its table tests use it; no
// program links or installs it.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hresult.h"

namespace Norvane {

// QueryContextMenu flags.
inline constexpr uint32_t CMF_DEFAULTONLY = 0x1;
inline constexpr uint32_t CMF_VERBSONLY = 0x2;
// GetCommandString request kinds.
inline constexpr uint32_t GCS_VERBA = 0x0;
inline constexpr uint32_t GCS_HELPTEXTA = 0x1;
inline constexpr uint32_t GCS_UNICODE = 0x4;
inline constexpr uint32_t GCS_VERBW = GCS_VERBA | GCS_UNICODE;
inline constexpr uint32_t GCS_HELPTEXTW = GCS_HELPTEXTA | GCS_UNICODE;
inline constexpr int SW_SHOWNORMAL = 1;

// Explorer's buffer for one dropped path, its zero included.
inline constexpr size_t kDropPathBuffer = 520;

// The paths of a CF_HDROP block (DROPFILES: offset of the list, point,
// non-client flag, wide flag; then zero-ended names and an empty one).
// False when the block is malformed or a path does not fit the buffer.
[[nodiscard]] bool ReadDropFiles(std::span<const uint8_t> block, std::vector<std::u16string>& paths);

// One item as InsertMenu puts it into the menu.
struct MenuEntry {
  uint32_t id = 0;
  std::u16string text;
  bool operator==(const MenuEntry&) const = default;
};

// What ShellExecuteW is called with.
struct ShellExecuteCall {
  uintptr_t owner = 0;
  std::u16string verb, file, parameters;
  int show = 0;
  bool operator==(const ShellExecuteCall&) const = default;
};

class CNorvaneShlExt {
 public:
  using ShellExecute = std::function<void(const ShellExecuteCall&)>;
  explicit CNorvaneShlExt(ShellExecute execute) : execute_(std::move(execute)) {}

  // `hdrop`: the data object's CF_HDROP block; none when it has none.
  [[nodiscard]] HRESULT Initialize(const std::optional<std::vector<uint8_t>>& hdrop);
  [[nodiscard]] HRESULT QueryContextMenu(std::vector<MenuEntry>& menu, uint32_t position, uint32_t firstId,
                                         uint32_t lastId, uint32_t flags) const;
  // `verb`: a command offset, or a pointer to a text verb (high word set).
  [[nodiscard]] HRESULT InvokeCommand(uintptr_t verb, uintptr_t owner) const;
  // `buffer` holds `size` characters: wide ones with GCS_UNICODE.
  [[nodiscard]] HRESULT GetCommandString(uintptr_t offset, uint32_t kind, void* buffer, uint32_t size) const;

  const std::vector<std::u16string>& paths() const { return paths_; }

 private:
  std::vector<std::u16string> paths_;
  ShellExecute execute_;
};

// The handler's class identifier (ours; nothing else uses it).
inline constexpr std::u16string_view kShellExtClassId = u"{6F3B0D2E-9A41-4C7E-B5D8-2E61C4A9F073}";

// The registration entries in the machine hive of the registry store
// (HKEY_CLASSES_ROOT is its SOFTWARE\Classes): the class with its module,
// the handler for all file-system objects, and the approval.
[[nodiscard]] HRESULT DllRegisterServer(std::u16string_view modulePath);
[[nodiscard]] HRESULT DllUnregisterServer();

}  // namespace Norvane
