// The main window's rules as plain values: which menu items can be used,
// the once-per-second idle check of the server session, the view modes,
// and what a token change asks for.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/token/codec/token_id.h"

namespace Norvane {

// What the update-UI handler reads.
struct MenuConditions {
  int32_t busyCount = 0;
  int selectedRows = 0;
  int listMode = 0;  // 0 management items, 1 vault folder, 2 search results
  bool masterToken = false;
  bool textFocus = false;
  bool clipboardPastable = false;
};

// The items whose state depends on the conditions, by their plain labels,
// and whether each is enabled.
std::vector<std::pair<std::string_view, bool>> MenuEnabling(const MenuConditions& c);

// The list style of a view mode: 1 small icons, 2 list, 3 details, any
// other value large icons (mode 0).
int NormalViewMode(int mode);

// The idle sign-out: at most once a second (or at once when the clock went
// back) the session's message count is compared; 600 s without a new
// message ask for a sign-out, and the count starts again from there.
class IdleWatch {
 public:
  static constexpr int64_t kUnitsPerSecond = 10000000;  // the clock's units: 100 ns
  static constexpr int64_t kIdleSeconds = 600;

  explicit IdleWatch(int64_t now) : lastActivity_(now / kUnitsPerSecond) {}
  enum class Step { kNothing, kChecked, kSignOut };
  Step Tick(int64_t now, uint32_t messageCount);
  int64_t LastActivity() const { return lastActivity_; }

 private:
  int64_t lastCheck_ = 0;
  int64_t lastActivity_;
  uint32_t lastMessageCount_ = 0;
};

// A session signed in with a soft token (not the USB token): its TokenId
// is not null, its role byte none of 0x80-0x82 and its high four bits set.
bool IsSoftTokenSession(const TokenId& id);

}  // namespace Norvane
