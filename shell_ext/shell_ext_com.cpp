/*
 * Lets Windows Explorer show the commands in its context menu and start the client, and writes or
 * removes the registry entries that make Explorer load the handler. Initialize must come first: it
 * turns the dropped-files block into the stored paths, which the menu query uses to choose
 * commands and the invocation puts on the client's command line. A command's own number serves as
 * its menu id offset throughout, so the offset Explorer hands back names the command directly,
 * whichever items were shown.
 */
#include "shell_ext/shell_ext_com.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/registry.h"
#include "platform/utf8.h"
#include "platform/win32_errors.h"
#include "shell_ext/context_menu.h"

namespace Norvane {
namespace {

using registry::Access;
using registry::Hive;
using registry::RegKey;

constexpr size_t kDropFilesHeader = 20;  // pFiles, pt.x, pt.y, fNC, fWide
// Ends with a backslash so that the class id can be appended as it stands.
constexpr std::u16string_view kClassesClsid = u"SOFTWARE\\Classes\\CLSID\\";
constexpr std::u16string_view kHandlerKey =
    u"SOFTWARE\\Classes\\AllFilesystemObjects\\ShellEx\\ContextMenuHandlers\\NorvaneShlExt";
constexpr std::u16string_view kApprovedKey =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
constexpr std::u16string_view kClassName = u"NorvaneShlExt Class";
constexpr std::u16string_view kApprovedName = u"NorvaneShlExt extension";

std::u16string Wide(std::string_view s) { return Utf8ToUtf16(s); }

std::string Narrow(const std::u16string& s) { return Utf16ToUtf8(s); }

}  // namespace

// Reads names ended by a zero, the list itself ended by an empty name. A wide block of 26 bytes
// with offset 20 holding 'a', 0, 0 gives one path; cut to 24 bytes it fails, as the list is never
// closed. An empty list returns true with no paths. After a failure `paths` may hold the names
// read so far, so callers must not use it.
bool ReadDropFiles(std::span<const uint8_t> block, std::vector<std::u16string>& paths) {
  paths.clear();
  if (block.size() < kDropFilesHeader) return false;
  const size_t offset = LoadLe32(block.data());
  // fWide follows pFiles (4 bytes), the point (8) and fNC (4), hence byte 16.
  const bool wide = LoadLe32(block.data() + 16) != 0;
  // An offset below 20 would read header fields as names. One equal to the block size passes here
  // but fails at the first read.
  if (offset < kDropFilesHeader || offset > block.size()) return false;
  const size_t unit = wide ? 2 : 1;
  size_t at = offset;
  for (;;) {
    std::u16string path;
    for (;; at += unit) {
      if (at + unit > block.size()) return false;  // a name or the list left open
      const char16_t c = wide ? char16_t(LoadLe16(block.data() + at)) : char16_t(block[at]);
      if (c == 0) break;
      path.push_back(c);
    }
    // Steps over the terminator, to the next name or to the empty one that closes the list.
    at += unit;
    if (path.empty()) break;
    // A path cut to the buffer would name another file.
    if (path.size() >= kDropPathBuffer) return false;
    paths.push_back(std::move(path));
  }
  return true;
}

HRESULT CNorvaneShlExt::Initialize(const std::optional<std::vector<uint8_t>>& hdrop) {
  if (!hdrop) return E_INVALIDARG;
  // Parsed into a local first, so a refused block leaves the earlier selection in place.
  std::vector<std::u16string> paths;
  if (!ReadDropFiles(*hdrop, paths) || paths.empty()) return E_INVALIDARG;
  paths_ = std::move(paths);
  return S_OK;
}

HRESULT CNorvaneShlExt::QueryContextMenu(std::vector<MenuEntry>& menu, uint32_t position, uint32_t firstId,
                                         uint32_t, uint32_t flags) const {
  // Explorer wants only the default action here, as on a double click; nothing is added and no ids
  // are claimed.
  if (flags & CMF_DEFAULTONLY) return SuccessWithCode(0);
  std::vector<std::string> paths;
  // The command choice works on UTF-8 paths, while the stored ones are UTF-16.
  for (const auto& p : paths_) paths.push_back(Narrow(p));
  const MenuKind kind = flags & CMF_VERBSONLY ? MenuKind::VerbsOnly : MenuKind::Full;
  const auto commands = ChooseMenuCommands(paths, kind);
  // Each item goes in at the position, the later above the earlier: the
  // list is top to bottom, so the bottom one first.
  const size_t at = std::min<size_t>(position, menu.size());
  // With Decrypt and Unlock at position 2, Unlock goes in at 2, then Decrypt at 2 pushes it to 3.
  // Ids come from the command's number, not from its place in the menu.
  for (auto c = commands.rbegin(); c != commands.rend(); ++c)
    menu.insert(menu.begin() + ptrdiff_t(at), MenuEntry{firstId + uint32_t(*c), Wide(InfoOf(*c).text)});
  // Explorer expects the largest id offset used plus one. As offsets are command numbers, the full
  // count is returned even when fewer items were inserted; a count of the inserted items could
  // leave a used id outside the claimed range.
  return SuccessWithCode(uint16_t(kMenuCommandCount));
}

HRESULT CNorvaneShlExt::InvokeCommand(uintptr_t verb, uintptr_t owner) const {
  // A value with high bits set is a pointer to a verb's name; only numeric offsets are accepted.
  if ((verb >> 16) != 0) return E_INVALIDARG;
  if (verb >= kMenuCommandCount) return E_INVALIDARG;
  const MenuCommand command = MenuCommand(verb);
  // Unlock with one path gives: /SU "C:\my files\a.nrv". Each path is quoted so that spaces don't
  // split it.
  std::u16string parameters = u"/S";
  parameters += char16_t(InfoOf(command).letter);
  for (const auto& p : paths_) parameters += u" \"" + p + u"\"";
  // With no `execute_` set nothing is started, yet the call still succeeds.
  if (execute_) execute_({owner, u"open", Wide(ClientProgram()), parameters, SW_SHOWNORMAL});
  return S_OK;
}

HRESULT CNorvaneShlExt::GetCommandString(uintptr_t offset, uint32_t kind, void* buffer, uint32_t size) const {
  if (offset >= kMenuCommandCount || !(kind & (GCS_HELPTEXTA | GCS_UNICODE))) return E_INVALIDARG;
  const std::string_view help = InfoOf(MenuCommand(offset)).help;
  // Having nowhere to write counts as success, and it keeps `size - 1` below from wrapping at
  // zero.
  if (size == 0 || buffer == nullptr) return S_OK;
  // The text always ends within the buffer.
  const size_t n = std::min<size_t>(help.size(), size - 1);
  // `size` counts characters, not bytes, so the wide branch clears `size` 16-bit units.
  if (kind & GCS_UNICODE) {
    auto* out = static_cast<char16_t*>(buffer);
    // The cut is made in UTF-8 bytes. Text never needs more UTF-16 units than UTF-8 bytes, so n
    // bytes fit in front of the terminator: size 5 leaves room for 4.
    const std::u16string text = Wide(help.substr(0, n));
    // Zeroing the whole buffer first supplies the terminator.
    std::fill(out, out + size, u'\0');
    std::copy(text.begin(), text.end(), out);
  } else {
    auto* out = static_cast<char*>(buffer);
    std::memset(out, 0, size);
    std::memcpy(out, help.data(), n);
  }
  return S_OK;
}

// Every registry failure is returned as E_ACCESSDENIED, whatever its cause. The approval value
// comes first and its key is opened, not created, so without that key no class entry is touched.
HRESULT DllRegisterServer(std::u16string_view modulePath) {
  RegKey approved;
  if (RegKey::Open(Hive::LocalMachine, kApprovedKey, Access::Write, approved) != ERROR_SUCCESS ||
      approved.SetString(kShellExtClassId, kApprovedName) != ERROR_SUCCESS)
    return E_ACCESSDENIED;
  const std::u16string classKey = std::u16string(kClassesClsid) + std::u16string(kShellExtClassId);
  RegKey root, cls, server, handler;
  // The empty path opens the hive itself, which lets the deletions below take full key paths.
  // Their results are ignored, since a first registration has nothing to delete.
  if (RegKey::Open(Hive::LocalMachine, u"", Access::Write, root) != ERROR_SUCCESS) return E_ACCESSDENIED;
  // The class and handler entries are removed and written anew.
  (void)root.DeleteTree(classKey);
  (void)root.DeleteTree(kHandlerKey);
  // The chain stops at the first failure. The handler entry is written last, so Explorer is
  // pointed at the class only once its server path and threading model are in place.
  if (RegKey::Create(Hive::LocalMachine, classKey, Access::Write, cls) != ERROR_SUCCESS ||
      cls.SetString(u"", kClassName) != ERROR_SUCCESS ||
      cls.CreateSubKey(u"InprocServer32", Access::Write, server) != ERROR_SUCCESS ||
      server.SetString(u"", modulePath) != ERROR_SUCCESS ||
      server.SetString(u"ThreadingModel", u"Apartment") != ERROR_SUCCESS ||
      RegKey::Create(Hive::LocalMachine, kHandlerKey, Access::Write, handler) != ERROR_SUCCESS ||
      handler.SetString(u"", kShellExtClassId) != ERROR_SUCCESS)
    return E_ACCESSDENIED;
  return S_OK;
}

// Removes what it can and reports success even when entries or keys are absent, so it can be run
// repeatedly.
HRESULT DllUnregisterServer() {
  RegKey approved;
  if (RegKey::Open(Hive::LocalMachine, kApprovedKey, Access::Write, approved) == ERROR_SUCCESS)
    (void)approved.DeleteValue(kShellExtClassId);
  // Opened apart from the approval key, so that failing to open one doesn't keep the other's
  // entries from being removed.
  RegKey root;
  if (RegKey::Open(Hive::LocalMachine, u"", Access::Write, root) == ERROR_SUCCESS) {
    // The keys above the handler's stay.
    (void)root.DeleteTree(std::u16string(kClassesClsid) + std::u16string(kShellExtClassId));
    (void)root.DeleteTree(kHandlerKey);
  }
  return S_OK;
}

}  // namespace Norvane
