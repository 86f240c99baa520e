// The namespace's item and background menus in the shape the shell asks
// for them: the menu composed for the selection, verbs looked up by id or
// by canonical name in any case, and each command carried out through the
// functions the Linux faces call (the drive for open and delete, the item
// commands, the clipboard of the data objects).
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/net/vault_items.h"
#include "core/vault/vault_file_info.h"
#include "vault/shell/shell_object.h"

namespace Norvane {

inline constexpr uint32_t CMF_DEFAULTONLY = 0x1;
inline constexpr uint32_t CMIC_MASK_UNICODE = 0x4000;
inline constexpr uint32_t GCS_VERBA = 0, GCS_VALIDATEA = 2, GCS_HELPTEXTA = 1, GCS_VERBW = 4, GCS_VALIDATEW = 6;
inline constexpr uint32_t kVaultMenuCommands = 14;
// Identifiers a default menu keeps to itself.
inline constexpr uint32_t kDefaultMenuIds = 64;

struct MenuItem {
  uint32_t id = 0;
  std::u16string text;
  bool separator = false;
  bool isDefault = false;
  bool disabled = false;
  bool operator==(const MenuItem&) const = default;
};
using ShellMenu = std::vector<MenuItem>;

// CMINVOKECOMMANDINFOEX: a numeric verb, or a narrow or wide text verb.
struct InvokeInfo {
  uintptr_t window = 0;
  uint32_t mask = 0;
  std::optional<uint32_t> numericVerb;
  std::string verbA;
  std::u16string verbW;
};

class ContextMenu : public ShellObject {
 public:
  [[nodiscard]] virtual HRESULT QueryContextMenu(ShellMenu& menu, uint32_t index, uint32_t first, uint32_t last,
                                                 uint32_t flags) = 0;
  [[nodiscard]] virtual HRESULT InvokeCommand(const InvokeInfo& info) = 0;
  [[nodiscard]] virtual HRESULT GetCommandString(uint32_t id, uint32_t type, std::u16string& out) = 0;
};

// The system's default menu of a folder background: the shell's own,
// which a host provides; none here unless one is set (tests set one).
using DefaultMenuFactory = std::function<Ref<ContextMenu>()>;
void SetDefaultContextMenuFactory(DefaultMenuFactory factory);

class NamespaceFolder;

class CFolderViewImplContextMenu final : public ContextMenu {
 public:
  HRESULT QueryContextMenu(ShellMenu& menu, uint32_t index, uint32_t first, uint32_t last, uint32_t flags) override;
  HRESULT InvokeCommand(const InvokeInfo& info) override;
  HRESULT GetCommandString(uint32_t id, uint32_t type, std::u16string& out) override;
  [[nodiscard]] HRESULT QueryInterface(Iid iid, ShellObject** out) override;

  // Filled by the creator.
  std::string url;
  VaultItem item;
  VaultFileInfo first;
  std::vector<VaultFileInfo> entries;
  uintptr_t owner = 0;
  IdList idList;
  Ref<ContextMenu> defaultMenu;
  uint32_t offset = 0;
  bool background = false;
  bool readOnly = false;

 protected:
  std::span<const Iid> Interfaces() const override;

 private:
  void Run(uint32_t id);
};

// The verb table: canonical verb of each command id.
std::string_view CommandVerb(uint32_t id);

}  // namespace Norvane
