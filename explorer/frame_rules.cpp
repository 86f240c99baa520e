/*
 * Turns plain arguments into the main window's decisions, so no window or session is needed to
 * evaluate them. Only IdleWatch keeps state: a tick is judged against the time, activity second
 * and message count left by earlier ticks.
 */
#include "explorer/frame_rules.h"

namespace Norvane {

std::vector<std::pair<std::string_view, bool>> MenuEnabling(const MenuConditions& c) {
  const bool busy = c.busyCount > 0;
  // Work in progress turns off the list's items, but not the master-token ones, nor Delete, Cut
  // and Copy while textFocus is set.
  const bool selection = !busy && c.selectedRows > 0;
  const bool files = !busy && c.listMode != 0;
  const bool master = c.masterToken;
  const bool text = c.textFocus;
  return {
      {"Open", selection},
      {"Rename", selection},
      {"Folder", files},
      {"Import files", files},
      {"Find...", files},
      {"Management policy", master},
      {"Remote Management Session", master},
      {"Remote Management Logs", master},
      {"Export selected", selection && files},
      {"Delete", selection || text},
      {"Cut", text || (selection && files)},
      {"Copy", text || (selection && files)},
      {"Paste", text || (files && c.clipboardPastable)},
  };
}

int NormalViewMode(int mode) { return mode >= 1 && mode <= 3 ? mode : 0; }

IdleWatch::Step IdleWatch::Tick(int64_t now, uint32_t messageCount) {
  // Without the second test, a clock that went back would stop the checks until it reached the old
  // time again.
  if (now - lastCheck_ < kUnitsPerSecond && now >= lastCheck_) return Step::kNothing;
  lastCheck_ = now;
  const int64_t seconds = now / kUnitsPerSecond;
  // A clock set back would otherwise put the sign-out off by as much.
  if (seconds < lastActivity_) lastActivity_ = seconds;
  // Strictly greater: 600 s idle still passes, 601 s signs out.
  if (seconds - lastActivity_ > kIdleSeconds) {
    lastActivity_ = seconds;
    return Step::kSignOut;
  }
  if (messageCount != lastMessageCount_) {
    lastMessageCount_ = messageCount;
    lastActivity_ = seconds;
  }
  return Step::kChecked;
}

bool IsSoftTokenSession(const TokenId& id) {
  if (IsNullTokenId(id)) return false;
  const uint8_t role = id[0];
  // 0xF1 masks to 0xF0 and passes; 0x41 masks to 0x40 and fails.
  return role != 0x80 && role != 0x81 && role != 0x82 && (role & 0xF0) == 0xF0;
}

}  // namespace Norvane
