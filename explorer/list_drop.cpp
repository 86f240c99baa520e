/*
 * Settles what a drag may do and which links are taken, and defines the event that carries a
 * drop's sources, point and move flag.
 */
#include "explorer/list_drop.h"

#include "vault/formats/transfer_formats.h"
#include "vault/paths/shell_paths.h"
#include "vault/servers/vault_servers.h"

namespace Norvane {

wxDEFINE_EVENT(wxEVT_FILE_OPERATION, wxFileOperationEvent);
wxIMPLEMENT_DYNAMIC_CLASS(wxFileOperationEvent, wxEvent);

wxFileOperationEvent::wxFileOperationEvent() : wxEvent(0, wxEVT_FILE_OPERATION) {}

wxFileOperationEvent::wxFileOperationEvent(std::vector<std::string> list, const wxPoint& point, bool moving)
    : wxEvent(0, wxEVT_FILE_OPERATION), sources(std::move(list)), x(point.x), y(point.y), move(moving) {}

DropEffect ChooseDropEffect(const DragState& s) {
  if (!s.accepted || !s.folderShown) return DropEffect::None;
  // Control is tested first, so Control with Shift copies; where copying isn't allowed, the tests
  // below decide.
  if (s.control && s.copyAllowed) return DropEffect::Copy;
  if (s.moveAllowed && (s.shift || s.vaultSource)) return DropEffect::Move;
  if (s.copyAllowed) return DropEffect::Copy;
  // Local files without Shift still move when moving is all that is allowed.
  return s.moveAllowed ? DropEffect::Move : DropEffect::None;
}

std::vector<std::string> AcceptedVaultLinks(const std::vector<std::string>& urls) {
  const std::string mount = GetVaultMountFolder();
  std::vector<std::string> taken;
  // An empty checked path means refusal; for the others the link itself is kept, not the path.
  for (const std::string& url : urls)
    if (!CheckedDropPath(url, mount, [](std::string_view host) { return IsConfiguredVaultHost(host); }).empty())
      taken.push_back(url);
  return taken;
}

}  // namespace Norvane
