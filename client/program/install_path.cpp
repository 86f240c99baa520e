#include "client/program/install_path.h"

#include "platform/registry.h"
#include "platform/utf8.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {
// The installer's value is read into 520 characters, its zero included.
constexpr size_t kInstallPathLimit = 520;
}  // namespace

std::string ReadInstallPath() {
  using registry::RegKey;
  std::string fallback(kDefaultInstallPath);
  RegKey key;
  if (RegKey::Open(registry::Hive::LocalMachine, kInstallKey, registry::Access::Read, key) != ERROR_SUCCESS)
    return fallback;
  std::u16string value;
  if (key.GetString(kInstallPathValue, value) != ERROR_SUCCESS || value.empty() || value.size() >= kInstallPathLimit)
    return fallback;
  std::string path = Utf16ToUtf8(value);
  // Programs start from an absolute folder only.
  if (path.empty() || path[0] != '/') return fallback;
  if (path.back() != '/') path += '/';
  return path;
}

}  // namespace Norvane
