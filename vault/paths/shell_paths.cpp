/*
 * Turns vault links into the two forms the desktop uses, a path below the mount folder and a shell
 * path, and splits paths into parent and name. Both conversions first rebuild the link from its
 * parsed parts and give an empty string if a part is refused. The splitting helpers work on plain
 * text and check nothing.
 */
#include "vault/paths/shell_paths.h"

#include <cstdlib>
#include <mutex>

#include "core/token/codec/text.h"
#include "core/vault/vault_url.h"
#include "platform/settings.h"

namespace Norvane {
namespace {

constexpr std::string_view kMountFolderName = "nrv";
constexpr std::string_view kShellClassIdSetting = "vault.shell_class_id";
constexpr std::string_view kScheme = "nrv://";

// Only absolute values count: HOME=/home/u gives /home/u/.local/share/nrv. Empty when neither
// variable serves.
std::string MakeMountFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return std::string(data) + "/" + std::string(kMountFolderName);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share/" + std::string(kMountFolderName);
  return {};
}

// A name that would step out of the folder it is joined to.
bool LeadsOut(std::string_view component) {
  // A NUL is refused because C file calls would end the path there.
  return component == "." || component == ".." || component.find('\0') != std::string_view::npos;
}

// The parsed link rebuilt without port and query; false for a link whose
// host, vault or a path component is refused.
bool SafeLinkText(std::string_view text, std::string& out) {
  const VaultUrl url = ParseVaultUrl(text);
  if (LeadsOut(url.host) || LeadsOut(url.vault)) return false;
  size_t start = 0;
  // The <= lets the empty piece after a trailing slash through the check too, and ends the loop.
  while (start <= url.path.size()) {
    const size_t slash = url.path.find('/', start);
    const size_t end = slash == std::string::npos ? url.path.size() : slash;
    if (LeadsOut(std::string_view(url.path).substr(start, end - start))) return false;
    start = end + 1;
  }
  out = VaultUrlToText(url);
  return true;
}

}  // namespace

std::string GetVaultMountFolder() {
  static std::mutex mutex;
  static std::string folder;
  std::lock_guard lock(mutex);
  // An empty result is not kept, so the next call looks at the environment again.
  if (folder.empty()) folder = MakeMountFolder();
  return folder.empty() ? std::string("/") : folder;
}

std::string VaultUrlToText(const VaultUrl& url) {
  std::string out(kScheme);
  out += url.host;
  if (url.type == VAULT_URL_PATH) out += "/" + url.vault;
  // Added as it stands, so the path must bring its own leading slash.
  out += url.path;
  return out;
}

std::string VaultUrlToDrivePath(std::string_view url) {
  std::string text;
  if (!SafeLinkText(url, text)) return {};
  std::string folder = GetVaultMountFolder();
  // Keeps the "/" fallback from producing "//host".
  if (folder.ends_with('/')) folder.pop_back();
  return folder + text.substr(kScheme.size() - 1);
}

std::u16string VaultUrlToShellPath(std::string_view url) {
  std::string text;
  if (!SafeLinkText(url, text)) return {};
  text.erase(0, kScheme.size());
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  const size_t first = text.find('\\');
  // Drops the host: h\v\a leaves \v\a, and a bare host leaves nothing.
  text.erase(0, first == std::string::npos ? text.size() : first);
  std::string classId;
  [[maybe_unused]] const uint32_t ignored = settings::ReadPublicText(kShellClassIdSetting, classId);
  return Utf8ToWide("shell:::{" + classId + "}" + text);
}

std::string LastPathComponent(std::string_view text) {
  std::string work(text);
  for (char& c : work) {
    if (c == '\\') c = '/';
  }
  size_t slash = work.rfind('/');
  if (slash != std::string::npos && slash + 1 == work.size()) {
    work.pop_back();
    slash = work.rfind('/');
  }
  // Text without a separator gives an empty name here, whereas SplitParentPath returns it whole.
  return slash == std::string::npos ? std::string() : work.substr(slash + 1);
}

std::string SplitParentPath(std::string_view text, std::string* name) {
  std::string work(text);
  for (char& c : work) {
    if (c == '\\') c = '/';
  }
  // Only one trailing separator goes: /a/b/ splits into /a and b.
  if (work.ends_with('/')) work.pop_back();
  const size_t slash = work.rfind('/');
  if (slash == std::string::npos) {
    if (name != nullptr) *name = work;
    return {};
  }
  if (name != nullptr) *name = work.substr(slash + 1);
  return work.substr(0, slash);
}

}  // namespace Norvane
