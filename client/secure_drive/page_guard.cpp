/*
 * Lets one page operation run at a time; held_ marks the guard that raised the flag, so an early
 * Release is not repeated at destruction.
 */
#include "client/secure_drive/page_guard.h"

namespace Norvane {

int g_pageBusy = 0;
int g_idleSeconds = kIdleOff;

void LowerPageBusy() {
  if (g_pageBusy > 0) --g_pageBusy;
}

PageOperation::PageOperation() {
  if (g_pageBusy != 0) return;
  g_idleSeconds = 0;
  g_pageBusy = 1;
  held_ = true;
}

PageOperation::~PageOperation() { Release(); }

void PageOperation::Release() {
  if (!held_) return;
  held_ = false;
  LowerPageBusy();
}

}  // namespace Norvane
