/*
 * Carries the file manager's vault requests to the vault process and holds both ends of their text
 * format. A question is encoded, sent through Ask to the running instance, and answered with a
 * number and a reply text. The menu request decodes that text, while the Properties request uses
 * the number alone. Decoders check the whole text and refuse what the encoders could not have
 * meant, so each change to an encoder needs the matching change in its decoder.
 */
#include "platform/vault_host.h"

#include "platform/instance_finder.h"

namespace Norvane {
namespace {

// A menu waits for the vault process no longer than this: the file
// manager's window does not answer meanwhile.
constexpr int kMenuReplyTimeoutMs = 3000;
constexpr int kPropertiesReplyTimeoutMs = 5000;
constexpr char kBackground = 'b', kSelection = 's';

// Looks the instance up anew for each request, so nothing goes stale when the vault process
// restarts. Nothing comes back both when no instance is found and when the exchange fails; callers
// cannot tell the two apart.
std::optional<std::string> Ask(VaultHostRequest request, std::string_view text, int timeoutMs, int64_t& result) {
  const std::optional<FoundInstance> found = FindInstance(kVaultHostProgram, kVaultHostTag, kVaultHostProgram);
  if (!found) return std::nullopt;
  std::string reply;
  if (!SendTextToInstance(*found, kVaultHostTag, kVaultHostProgram, static_cast<uint32_t>(request), text, timeoutMs,
                          &result, &reply))
    return std::nullopt;
  return reply;
}

// A new command must be added to this list too, or DecodeVaultMenu refuses every menu that
// contains it.
bool KnownCommand(uint8_t value) {
  for (const VaultMenuCommand c : {VaultMenuCommand::Properties, VaultMenuCommand::CopyLink, VaultMenuCommand::ResetTiles})
    if (value == static_cast<uint8_t>(c)) return true;
  return false;
}

}  // namespace

const char* VaultMenuCommandText(VaultMenuCommand command) {
  switch (command) {
    case VaultMenuCommand::Properties: return "Properties";
    case VaultMenuCommand::CopyLink: return "Copy Norvane Link";
    case VaultMenuCommand::ResetTiles: return "Reset tile images";
  }
  // Reached only for a value outside the enumerators, so callers that cast a number must expect
  // null.
  return nullptr;
}

std::string EncodeVaultMenuQuery(bool background, const std::vector<std::string>& paths) {
  std::string text(1, background ? kBackground : kSelection);
  for (const std::string& path : paths) {
    text += path;
    text += '\0';
  }
  return text;
}

// On failure the outputs may already be changed: paths can hold the entries read before the bad
// one. "s/a\0/b\0" gives a selection with "/a" and "/b".
bool DecodeVaultMenuQuery(std::string_view text, bool& background, std::vector<std::string>& paths) {
  paths.clear();
  if (text.empty() || (text[0] != kBackground && text[0] != kSelection)) return false;
  background = text[0] == kBackground;
  text.remove_prefix(1);
  while (!text.empty()) {
    const size_t end = text.find('\0');
    // Each path needs its closing NUL, and an empty path is refused.
    if (end == std::string_view::npos || end == 0) return false;
    paths.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return !paths.empty();
}

std::string EncodeVaultMenu(const VaultMenu& menu) {
  std::string text;
  for (const VaultMenuCommand c : menu.commands) text += static_cast<char>(c);
  text += '\0';
  text += menu.link;
  text += '\0';
  text += menu.tileFile;
  return text;
}

std::optional<VaultMenu> DecodeVaultMenu(std::string_view text) {
  const size_t first = text.find('\0');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = text.find('\0', first + 1);
  // Exactly two NULs are accepted, so neither link nor tile file can hold one. In "\x07\0l\0t"
  // they stand at 1 and 3, which makes the link "l" and the tile file "t".
  if (second == std::string_view::npos || text.find('\0', second + 1) != std::string_view::npos) return std::nullopt;
  VaultMenu menu;
  for (const char c : text.substr(0, first)) {
    if (!KnownCommand(static_cast<uint8_t>(c))) return std::nullopt;
    menu.commands.push_back(static_cast<VaultMenuCommand>(c));
  }
  menu.link = text.substr(first + 1, second - first - 1);
  menu.tileFile = text.substr(second + 1);
  return menu;
}

std::optional<VaultMenu> AskVaultMenu(bool background, const std::vector<std::string>& paths) {
  int64_t result = 0;
  const std::optional<std::string> reply =
      Ask(VaultHostRequest::MenuItems, EncodeVaultMenuQuery(background, paths), kMenuReplyTimeoutMs, result);
  // A nonzero result counts as no menu, even if a reply text came with it.
  if (!reply || result != 0) return std::nullopt;
  return DecodeVaultMenu(*reply);
}

std::optional<int64_t> AskVaultProperties(std::string_view path) {
  int64_t result = 0;
  if (!Ask(VaultHostRequest::Properties, path, kPropertiesReplyTimeoutMs, result)) return std::nullopt;
  return result;
}

}  // namespace Norvane
