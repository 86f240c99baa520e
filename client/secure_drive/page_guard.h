// The page-operation guard that the main window's pages, tray commands,
// timers and the software-lockdown check share: at most one page operation
// at a time, and the idle count that the idle logout reads. Window thread
// only.
#pragma once

namespace Norvane {

// A page operation is under way (0 or 1).
extern int g_pageBusy;
// Seconds since the last page operation, in steps of 3; -1 while not
// counting.
inline constexpr int kIdleOff = -1;
extern int g_idleSeconds;

// Counts g_pageBusy down, never below 0.
void LowerPageBusy();

// The guard of one page command: when no operation is under way it starts
// the idle count afresh and raises g_pageBusy, which it lowers on every way
// out; otherwise it holds nothing and the command does nothing.
class PageOperation {
 public:
  PageOperation();
  ~PageOperation();
  PageOperation(const PageOperation&) = delete;
  PageOperation& operator=(const PageOperation&) = delete;

  bool Held() const { return held_; }
  // Lowers g_pageBusy now (the guard then holds nothing).
  void Release();

 private:
  bool held_ = false;
};

}  // namespace Norvane
