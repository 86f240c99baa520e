// The library's entry points in the shape a shell host calls them: the
// module use count that decides unloading, the class table with its one
// class (the namespace's root folder), the class factory, the refusal of
// the file picker's host process, and the install-time check that the
// drive's kit can work on this machine.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

#include "vault/shell/shell_object.h"

namespace Norvane {

using Clsid = std::array<uint8_t, 16>;

// The namespace folder's class identifier (setting "vault.shell_class_id").
Clsid NamespaceClassId();
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" as Windows lays it out in memory
// (first three groups little-endian); all zero for other text.
Clsid ParseClsid(std::string_view text);

void RaiseModuleUseCount();
void LowerModuleUseCount();

class CClassFactory final : public ShellObject {
 public:
  using Creator = HRESULT (*)(Iid iid, ShellObject** out);
  explicit CClassFactory(Creator creator);
  ~CClassFactory() override;
  [[nodiscard]] HRESULT CreateInstance(ShellObject* outer, Iid iid, ShellObject** out);
  [[nodiscard]] HRESULT LockServer(bool lock);

 protected:
  std::span<const Iid> Interfaces() const override;

 private:
  Creator creator_;
};

[[nodiscard]] HRESULT DllCanUnloadNow();
[[nodiscard]] HRESULT DllGetClassObject(const Clsid& clsid, Iid iid, ShellObject** out);
// The root folder for the class table.
[[nodiscard]] HRESULT CreateItemFolder(Iid iid, ShellObject** out);

// At install: S_OK when the fuse device opens for reading and writing and
// fusermount3 is found on the search path (a ':'-separated list of
// folders); E_FAIL otherwise.
[[nodiscard]] HRESULT CheckDriveKit(std::string_view fuseDevice, std::string_view searchPath);
[[nodiscard]] HRESULT DllRegisterServer();
// Nothing of the kit is installed by us, so nothing is removed.
[[nodiscard]] HRESULT DllUnregisterServer();

}  // namespace Norvane
