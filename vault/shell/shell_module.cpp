/*
 * Lets a shell host reach the namespace's root folder as a COM-style class. DllGetClassObject
 * checks the host process and the requested class identifier, then returns a factory whose creator
 * function builds the folder. A use count in the shared vault state, raised for a new factory or a
 * lock and lowered when either goes, decides whether DllCanUnloadNow agrees. Registration only
 * tests the machine for FUSE support.
 */
#include "vault/shell/shell_module.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/settings.h"
#include "platform/unique_fd.h"
#include "vault/process/process_image.h"
#include "vault/shell/shell_folders.h"
#include "vault/state/vault_module_state.h"

namespace Norvane {
namespace {

constexpr std::string_view kClassIdSetting = "vault.shell_class_id";
constexpr std::string_view kPickerHost = "PickerHost.exe";
constexpr std::string_view kFuseMount = "fusermount3";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Clsid ParseClsid(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  Clsid out{};
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return out;
  std::array<uint8_t, 16> bytes{};
  size_t k = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '-') continue;
    // A dash or the end of the text in the low position gives -1, so a digit pair split by a dash
    // is rejected.
    const int hi = HexDigit(text[i]), lo = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
    if (hi < 0 || lo < 0 || k >= 16) return Clsid{};
    bytes[k++] = uint8_t(hi * 16 + lo);
    ++i;
  }
  // Data1, Data2 and Data3 are little-endian in memory.
  out = bytes;
  // The text 0D9F1A2B is read as 0D 9F 1A 2B and becomes 2B 1A 9F 0D.
  std::swap(out[0], out[3]);
  std::swap(out[1], out[2]);
  std::swap(out[4], out[5]);
  std::swap(out[6], out[7]);
  return out;
}

Clsid NamespaceClassId() {
  std::string text;
  (void)settings::ReadPublicText(kClassIdSetting, text);
  return ParseClsid(text);
}

void RaiseModuleUseCount() { ++VaultState().useCount; }
void LowerModuleUseCount() { --VaultState().useCount; }

CClassFactory::CClassFactory(Creator creator) : creator_(creator) {}
// The constructor leaves the count alone, so whoever creates a factory must raise it, as
// DllGetClassObject does.
CClassFactory::~CClassFactory() { LowerModuleUseCount(); }

std::span<const Iid> CClassFactory::Interfaces() const {
  static constexpr Iid kTable[] = {Iid::kClassFactory};
  return kTable;
}

HRESULT CClassFactory::CreateInstance(ShellObject* outer, Iid iid, ShellObject** out) {
  *out = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  return creator_(iid, out);
}

HRESULT CClassFactory::LockServer(bool lock) {
  if (lock) RaiseModuleUseCount();
  else LowerModuleUseCount();
  return S_OK;
}

HRESULT DllCanUnloadNow() { return VaultState().useCount.load() == 0 ? S_OK : S_FALSE; }

HRESULT DllGetClassObject(const Clsid& clsid, Iid iid, ShellObject** out) {
  if (!IsExplorerProcess() && ProcessImageContains(kPickerHost)) return E_NOTIMPL;
  *out = nullptr;
  const Clsid ours = NamespaceClassId();
  // An unparsable setting gives the zero identifier, which is refused even if the host asks for
  // zero.
  if (ours == Clsid{} || clsid != ours) return CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new CClassFactory(&CreateItemFolder);
  // Raised before Release, because a failed QueryInterface leaves one reference and Release then
  // runs the destructor, which lowers the count.
  RaiseModuleUseCount();
  const HRESULT r = factory->QueryInterface(iid, out);
  factory->Release();
  return r;
}

HRESULT CreateItemFolder(Iid iid, ShellObject** out) {
  *out = nullptr;
  auto* folder = new CItemFolder();
  const HRESULT r = folder->QueryInterface(iid, out);
  folder->Release();
  return r;
}

HRESULT CheckDriveKit(std::string_view fuseDevice, std::string_view searchPath) {
  const UniqueFd fd(::open(std::string(fuseDevice).c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return E_FAIL;
  size_t start = 0;
  // The comparison includes the end: the last folder puts colon at size(), and start becomes
  // size() + 1, which ends the loop.
  while (start <= searchPath.size()) {
    const size_t colon = std::min(searchPath.find(':', start), searchPath.size());
    const std::string_view folder = searchPath.substr(start, colon - start);
    if (!folder.empty()) {
      const std::string tool = std::string(folder) + "/" + std::string(kFuseMount);
      if (::access(tool.c_str(), X_OK) == 0) return S_OK;
    }
    start = colon + 1;
  }
  return E_FAIL;
}

HRESULT DllRegisterServer() {
  const char* path = std::getenv("PATH");
  return CheckDriveKit("/dev/fuse", path ? path : "/usr/bin:/bin");
}

HRESULT DllUnregisterServer() { return S_OK; }

}  // namespace Norvane
