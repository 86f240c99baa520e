// The client's process-wide objects, made in this order before start-up
// and, as function-local statics, destroyed in the reverse order when the
// process ends (through exit too): the driver handle, the dialog
// controller with its token session, the progress display with its text
// and caption (client/progress).
#pragma once
#include "platform/device_io/device_io.h"

namespace Norvane {

class NorvaneGui;

// The handle of the driver's control device; the drive engine opens it on
// first use. Closed when the process ends.
class DriverHandle {
 public:
  DriverHandle() = default;
  ~DriverHandle();
  DriverHandle(const DriverHandle&) = delete;
  DriverHandle& operator=(const DriverHandle&) = delete;
  bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
  // Opens the control device unless it is open (no access rights asked,
  // existing only); true when it is open.
  bool Open();
  void Close();
  HANDLE Get() const { return handle_; }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

DriverHandle& TheDriverHandle();
NorvaneGui& TheNorvaneGui();

// Makes the objects above in their order.
void MakeProcessObjects();

}  // namespace Norvane
