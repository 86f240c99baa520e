#include "explorer/list_drop.h"

namespace Norvane {

DropEffect ChooseDropEffect(const DragState& s) {
  if (!s.accepted || !s.folderShown) return DropEffect::None;
  if (s.control && s.copyAllowed) return DropEffect::Copy;
  if (s.moveAllowed && (s.shift || s.vaultSource)) return DropEffect::Move;
  if (s.copyAllowed) return DropEffect::Copy;
  return s.moveAllowed ? DropEffect::Move : DropEffect::None;
}

}  // namespace Norvane
