// The commands of the namespace's command bar in the shape the shell asks
// for them: "Choose Server" with the known servers and "Add Server",
// "Token Management" while a Master signs in, and "Sign Out"; the
// provider, its enumerators and the command objects with their slot rules.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vault/shell/shell_object.h"

namespace Norvane {

inline constexpr uint32_t ECF_HASSUBCOMMANDS = 1;
inline constexpr uint32_t ECS_ENABLED = 0;

struct CommandRecord {
  uint32_t command = 0;  // the canonical name (one per command; shared by the server entries)
  uint32_t title = 0;    // string id; 0: a record without content
  uint32_t tooltip = 0;
  std::u16string icon;
  std::u16string text;   // a server entry's name
  uint32_t flags = 0;
  HRESULT (*handler)(const CommandRecord& record, uintptr_t owner) = nullptr;
};

// The command-bar strings by id; empty for an id the table lacks.
std::u16string CommandString(uint32_t id);

class CFolderViewCommand final : public ShellObject {
 public:
  CFolderViewCommand(uintptr_t owner, CommandRecord record) : owner_(owner), record_(std::move(record)) {}
  [[nodiscard]] HRESULT GetTitle(std::u16string& out) const;
  [[nodiscard]] HRESULT GetIcon(std::u16string& out) const;
  [[nodiscard]] HRESULT GetToolTip(std::u16string& out) const;
  [[nodiscard]] HRESULT GetCanonicalName(uint32_t& out) const {
    out = record_.command;
    return S_OK;
  }
  [[nodiscard]] HRESULT GetState(uint32_t& out) const {
    out = ECS_ENABLED;
    return S_OK;
  }
  [[nodiscard]] HRESULT GetFlags(uint32_t& out) const {
    out = record_.flags;
    return S_OK;
  }
  [[nodiscard]] HRESULT Invoke();
  [[nodiscard]] HRESULT EnumSubCommands(ShellObject** out) const;

 protected:
  std::span<const Iid> Interfaces() const override;

 private:
  uintptr_t owner_;
  CommandRecord record_;
};

class CFolderViewCommandEnumerator final : public ShellObject {
 public:
  CFolderViewCommandEnumerator(uintptr_t owner, std::vector<CommandRecord> records)
      : owner_(owner), records_(std::move(records)) {}
  [[nodiscard]] HRESULT Next(uint32_t count, std::vector<Ref<CFolderViewCommand>>& out, uint32_t* fetched);
  [[nodiscard]] HRESULT Skip(uint32_t n);
  [[nodiscard]] HRESULT Reset() {
    position_ = 0;
    return S_OK;
  }
  [[nodiscard]] HRESULT Clone(ShellObject** out) {
    *out = nullptr;
    return E_NOTIMPL;
  }

 protected:
  std::span<const Iid> Interfaces() const override;

 private:
  uintptr_t owner_;
  std::vector<CommandRecord> records_;
  size_t position_ = 0;
};

class CFolderViewCommandProvider final : public ShellObject {
 public:
  CFolderViewCommandProvider(uintptr_t owner, bool root) : owner_(owner), root_(root) {}
  [[nodiscard]] HRESULT GetCommands(Iid iid, ShellObject** out) const;
  [[nodiscard]] HRESULT GetCommand(ShellObject** out) const {
    *out = nullptr;
    return E_NOTIMPL;
  }

 protected:
  std::span<const Iid> Interfaces() const override;

 private:
  uintptr_t owner_;
  bool root_;
};

// The drop-down of "Choose Server": the default host, the listed servers
// (one spelled exactly like the default host left out), the primary one
// with the icon, then "Add Server".
std::vector<CommandRecord> ServerEntries();

}  // namespace Norvane
