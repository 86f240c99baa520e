/*
 * Holds the driver handle and the dialog controller as function-local statics, each built by the
 * first call of its accessor, so MakeProcessObjects must run before other code calls one.
 */
#include "client/program/process_objects.h"

#include "client/progress/progress_display.h"
#include "driver/interface/control_interface.h"
#include "ui/controller/norvane_gui.h"

namespace Norvane {

DriverHandle::~DriverHandle() { Close(); }

bool DriverHandle::Open() {
  if (!IsOpen()) handle_ = CreateFileW(driver::kControlWin32Name, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  return IsOpen();
}

void DriverHandle::Close() {
  if (IsOpen()) CloseHandle(handle_);
  // The reset makes a second Close, such as the destructor's, do nothing.
  handle_ = INVALID_HANDLE_VALUE;
}

DriverHandle& TheDriverHandle() {
  static DriverHandle handle;
  return handle;
}

NorvaneGui& TheNorvaneGui() {
  static NorvaneGui gui;
  return gui;
}

void MakeProcessObjects() {
  TheDriverHandle();
  TheNorvaneGui();
  TheProgressDisplay();
}

}  // namespace Norvane
